// The service manager's control channel: a SOCK_SEQPACKET socket at
// <sysroot>/var/run/nuvro-launchd.sock, open to every local user. One request per connection: the
// client sends a JSON object {"argv": [...]} holding a launchctl command line (without the program
// name) and receives {"status": n, "out": "...", "err": "..."}. The manager learns who asks from
// SO_PEERCRED, never from the message.
#pragma once

#include <chrono>
#include <cstdint>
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
inline constexpr int kStatusTimedOut = 60;   // the manager took the connection but did not answer
                                             // within the caller's deadline

// The largest request or reply message.
inline constexpr size_t kMaxMessage = 256 * 1024;

struct Reply {
  int status = kStatusNoManager;
  std::string out;  // for standard output
  std::string err;  // for standard error
  // The account of the process listening on the control socket (SO_PEERCRED), also when its
  // answer failed; -1 when nothing could be connected to.
  int64_t managerUid = -1;
};

// <sysroot>/var/run/nuvro-launchd.sock. Any thread.
std::filesystem::path controlSocketPath();

// Sends one command line and waits for the reply (no time limit: a bootout waits for the job to
// end). status kStatusNoManager with err set when the manager cannot be reached or the reply is
// malformed. Any thread; blocks.
Reply sendRequest(const std::vector<std::string>& argv);

// The same with a deadline for connecting, sending and the reply together: status kStatusTimedOut
// when it passes, so that a caller serving others is never held up by a stalled manager. For
// queries that the manager answers at once (print), never for a bootout. Any thread; blocks at
// most about `deadline`.
Reply sendRequest(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

// Message coding, shared by both ends. Decoders return nullopt on malformed input.
std::string encodeRequest(const std::vector<std::string>& argv);
std::optional<std::vector<std::string>> decodeRequest(std::string_view bytes);
std::string encodeReply(const Reply& reply);
std::optional<Reply> decodeReply(std::string_view bytes);

}  // namespace nv::launchd
