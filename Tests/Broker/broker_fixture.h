// A system root in which the broker's peers are real: a test PKI trusted as the platform anchor,
// copies of the test peer installed as the daemon (signed by the maker's team), as the audio
// server (signed by the platform) and as a stranger (unsigned), accounts for the console user and
// the audio server, and a console user file. Peers run as child processes under those accounts.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "temp_sysroot.h"
#include "test_pki.h"

namespace nv::test {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The console test user (NUVRO_TEST_USER, default "nuvrotest") and the audio server account.
Account consoleTestAccount();
Account coreaudioAccount();
std::string consoleTestUserName();

// A test peer (broker_test_peer) talking to a broker service.
class Peer {
 public:
  Peer(const std::filesystem::path& exe, const std::string& service, Account account);
  // A peer that something else started (a job of the service manager) with its standard input
  // and output on the named pipes `in` and `out`: the test talks to it through a relay of its own.
  static std::unique_ptr<Peer> throughPipes(const std::filesystem::path& in,
                                            const std::filesystem::path& out);
  bool started() const { return ready_; }
  // The peer's own pid, as it reports it when ready.
  pid_t pid() const { return pid_; }
  // Sends a command, returns its answer line (skipping event lines, which are remembered).
  nlohmann::json ask(const std::string& command);
  // Waits for the connection event ("invalid" or "interrupted").
  bool waitEvent(const std::string& event,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void quit();
  ChildProcess& process() { return process_; }

 private:
  Peer(const std::filesystem::path& exe, const std::vector<std::string>& args, Account account);

  ChildProcess process_;
  bool ready_ = false;
  pid_t pid_ = -1;
  std::vector<std::string> events_;
};

class BrokerSysRoot : public SysRootTest {
 protected:
  void SetUp() override;

  // System paths of the installed peers.
  static constexpr const char* kDaemonPeer = "/Applications/Nuvro.app/Contents/MacOS/nuvro-daemon";
  static constexpr const char* kHostPeer = "/usr/sbin/coreaudiod";
  static constexpr const char* kStrangerPeer = "/usr/local/bin/stranger";

  std::filesystem::path path(const char* systemPath) const;
  void setConsole(const std::string& name);
  std::unique_ptr<Peer> peer(const char* systemPath, Account account, const std::string& service);

  nv::codesign::test::TestPki pki;
};

// Whether a shared-memory object exists under name (the namespace a broker from before sealed
// rings used).
bool shmExists(const std::string& name);

// The processes that hold a ring of this name ("/nuvro-out-<suffix>"): a ring is a memory file
// labelled with its name, alive exactly as long as some process holds it. Needs root to look into
// other users' processes.
std::vector<pid_t> ringHolders(const std::string& name);

// A new descriptor of the ring `name` held by process pid (root only, through /proc), opened with
// flags; -1 when pid holds no such ring. Tests that play the daemon write the rings through it.
int openHeldRing(pid_t pid, const std::string& name, int flags);

// The ring names the active file of the system root holds, if it parses.
struct RingNames {
  std::string cap;
  std::string out;
  bool operator==(const RingNames&) const = default;
};
std::optional<RingNames> activeRingNames();

// What a crashed run of a broker from before sealed rings leaves behind: two named shared-memory
// objects and the active file naming them. The caller removes the names at the end (unlinkNames)
// in case the code under test did not.
RingNames leaveCrashedRun();
void unlinkNames(const RingNames& names);

}  // namespace nv::test
