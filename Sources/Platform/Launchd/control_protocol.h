// The service manager's control channel: a SOCK_SEQPACKET socket at
// <sysroot>/var/run/nuvro-launchd.sock, open to every local user. One request per connection: the
// client sends a JSON object {"argv": [...]} holding a launchctl command line (without the program
// name) and receives {"status": n, "out": "...", "err": "..."}. The manager learns who asks from
// SO_PEERCRED, never from the message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nv::launchd {

// Exit statuses of launchctl, and of every request.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusNotPermitted =
    1;                                       // a user acting on the system or another user's domain
inline constexpr int kStatusNoSuchFile = 2;  // the plist path does not exist
inline constexpr int kStatusNoManager = 3;   // the service manager cannot be reached
inline constexpr int kStatusIoError = 5;     // the service is already loaded
inline constexpr int kStatusInvalid = 22;    // malformed plist, domain or service target
inline constexpr int kStatusUsage = 64;      // unknown command or wrong arguments
inline constexpr int kStatusNotFound = 113;  // no such service (or domain) loaded
inline constexpr int kStatusBadOwnership =
    122;                                     // the plist may be changed by someone it would run for
inline constexpr int kStatusNoDomain = 125;  // the GUI domain does not exist (user not logged in)

// The largest request or reply message.
inline constexpr size_t kMaxMessage = 256 * 1024;

struct Reply {
  int status = kStatusNoManager;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// <sysroot>/var/run/nuvro-launchd.sock. Any thread.
std::filesystem::path controlSocketPath();

// Sends one command line and waits for the reply (no time limit: a bootout waits for the job to
// end). status kStatusNoManager with err set when the manager cannot be reached or the reply is
// malformed. Any thread; blocks.
Reply sendRequest(const std::vector<std::string>& argv);

// Message coding, shared by both ends. Decoders return nullopt on malformed input.
std::string encodeRequest(const std::vector<std::string>& argv);
std::optional<std::vector<std::string>> decodeRequest(std::string_view bytes);
std::string encodeReply(const Reply& reply);
std::optional<Reply> decodeReply(std::string_view bytes);

}  // namespace nv::launchd
