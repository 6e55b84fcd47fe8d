#include "broker_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "Broker/active_record.h"
#include "Broker/broker_rings.h"
#include "Broker/runfiles.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/Console/console_user.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;

Account accountFor(const std::string& name) {
  const passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) return Account{};
  return Account{pw->pw_uid, pw->pw_gid};
}

}  // namespace

std::string consoleTestUserName() {
  const char* name = std::getenv("NUVRO_TEST_USER");
  return name != nullptr && *name != '\0' ? name : "nuvrotest";
}

Account consoleTestAccount() { return accountFor(consoleTestUserName()); }
Account coreaudioAccount() { return accountFor("_coreaudiod"); }

bool shmExists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::optional<RingNames> activeRingNames() {
  std::ifstream in(nv::sysroot::resolve(kNVActiveFilePath));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  uint32_t abi = 0;
  char cap[kNVShmNameSize];
  char out[kNVShmNameSize];
  if (nv_active_json_parse(s.data(), s.size(), &abi, cap, sizeof cap, out, sizeof out) != 0)
    return std::nullopt;
  return RingNames{cap, out};
}

RingNames leaveCrashedRun() {
  char suffix[kNVSuffixChars + 1];
  EXPECT_EQ(gen_suffix(suffix, sizeof suffix), 0);
  char cap[kNVShmNameSize];
  char out[kNVShmNameSize];
  EXPECT_EQ(nv_shm_names_format(suffix, cap, out), 0);
  for (const char* name : {cap, out}) {
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << name;
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(runfiles_ensure_dir(), 0);
  EXPECT_EQ(runfiles_publish(kNVRingAbi, cap, out), 0);
  return RingNames{cap, out};
}

namespace {

// Calls fn(pid, fd number, link target) for every descriptor of every process /proc shows.
template <typename F>
void forEachDescriptor(F fn) {
  std::error_code ec;
  for (const fs::directory_entry& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pidText = proc.path().filename().string();
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code inner;
    for (const fs::directory_entry& fd : fs::directory_iterator(proc.path() / "fd", inner)) {
      std::error_code linkError;
      const fs::path target = fs::read_symlink(fd.path(), linkError);
      if (!linkError) fn(pid_t(std::stoi(pidText)), fd.path(), target.string());
    }
  }
}

std::string memfdTarget(const std::string& name) {
  return "/memfd:" + (name.empty() || name[0] != '/' ? name : name.substr(1)) + " (deleted)";
}

}  // namespace

std::vector<pid_t> ringHolders(const std::string& name) {
  std::vector<pid_t> pids;
  const std::string want = memfdTarget(name);
  forEachDescriptor([&](pid_t pid, const fs::path&, const std::string& target) {
    if (target == want && (pids.empty() || pids.back() != pid)) pids.push_back(pid);
  });
  return pids;
}

int openHeldRing(pid_t pid, const std::string& name, int flags) {
  const std::string want = memfdTarget(name);
  int opened = -1;
  std::error_code ec;
  for (const fs::directory_entry& fd :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(fd.path(), linkError).string() != want || linkError) continue;
    opened = open(fd.path().c_str(), flags | O_CLOEXEC);
    if (opened >= 0) break;
  }
  return opened;
}

void unlinkNames(const RingNames& names) {
  shm_unlink(names.cap.c_str());
  shm_unlink(names.out.c_str());
}

Peer::Peer(const fs::path& exe, const std::string& service, Account account)
    : Peer(exe, std::vector<std::string>{service}, account) {}

Peer::Peer(const fs::path& exe, const std::vector<std::string>& args, Account account)
    : process_(exe, args, ChildProcess::Options{account.uid, account.gid, false}) {
  const std::optional<std::string> line = process_.readLine(std::chrono::seconds(20));
  const nlohmann::json j =
      line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json(nullptr);
  ready_ = j.is_object() && j.value("ready", false);
  if (ready_) pid_ = j.value("pid", pid_t(-1));
}

std::unique_ptr<Peer> Peer::throughPipes(const fs::path& in, const fs::path& out) {
  // The relay copies the test's lines into `in` and the peer's answers out of `out`; it ends
  // when the test closes its input, and the peer then reads the end of its own.
  // (A background command's input is /dev/null unless given: the test's pipe goes by fd 3.)
  const std::string script = "exec 3<&0; cat <&3 > '" + in.string() + "' & exec 3<&-; exec cat < '" +
                             out.string() + "'";
  return std::unique_ptr<Peer>(new Peer("/bin/sh", {"-c", script}, Account{}));
}

nlohmann::json Peer::ask(const std::string& command) {
  if (!process_.writeLine(command)) return nullptr;
  for (;;) {
    const std::optional<std::string> line = process_.readLine();
    if (!line) return nullptr;
    nlohmann::json j = nlohmann::json::parse(*line, nullptr, false);
    if (j.contains("event")) {
      events_.push_back(j["event"].get<std::string>());
      continue;
    }
    return j;
  }
}

bool Peer::waitEvent(const std::string& event, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const std::string& e : events_) {
      if (e == event) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const std::optional<std::string> line = process_.readLine(left);
    if (!line) return false;
    nlohmann::json j = nlohmann::json::parse(*line, nullptr, false);
    if (j.contains("event")) events_.push_back(j["event"].get<std::string>());
  }
}

void Peer::quit() {
  process_.writeLine("quit");
  process_.waitExit();
}

void BrokerSysRoot::SetUp() {
  // Peers run as other users: they must reach the copies and the service sockets in the root.
  for (const fs::path& p : {sys.base(), sys.root(), sys.home()}) chmod(p.c_str(), 0755);
  for (const char* v :
       {"NUVRO_TEAM_ID", "NUVRO_DAEMON_REQUIREMENT", "NUVRO_AUDIO_SERVER_REQUIREMENT"})
    unsetenv(v);
  ASSERT_NE(consoleTestAccount().uid, 0u)
      << "the console test user is missing; run tools/bootstrap.sh";
  ASSERT_NE(coreaudioAccount().uid, 0u)
      << "the _coreaudiod account is missing; run tools/bootstrap.sh";
  pki.trust();

  const nv::codesign::Identity developer = pki.developer();
  const nv::codesign::Identity platform = pki.platform();
  struct Install {
    const char* systemPath;
    const nv::codesign::Identity* identity;
    const char* identifier;
  };
  for (const Install& i : {Install{kDaemonPeer, &developer, "com.nuvro.daemon"},
                           Install{kHostPeer, &platform, "com.apple.audio.coreaudiod"},
                           Install{kStrangerPeer, nullptr, ""}}) {
    const fs::path dest = path(i.systemPath);
    fs::create_directories(dest.parent_path());
    fs::copy_file(NV_BROKER_PEER_PATH, dest, fs::copy_options::overwrite_existing);
    if (i.identity != nullptr) {
      std::string error;
      ASSERT_TRUE(nv::codesign::signFile(dest, i.identifier, *i.identity, &error)) << error;
    }
  }
  // As installed: root's and unreadable by others, so the daemon is never dumpable, not even
  // stopped at its exec.
  ASSERT_EQ(chmod(path(kDaemonPeer).c_str(), 0711), 0);
  setConsole(consoleTestUserName());
}

fs::path BrokerSysRoot::path(const char* systemPath) const {
  return nv::sysroot::resolve(systemPath);
}

void BrokerSysRoot::setConsole(const std::string& name) {
  ASSERT_TRUE(nv::console::setConsoleUser(name));
}

std::unique_ptr<Peer> BrokerSysRoot::peer(const char* systemPath, Account account,
                                          const std::string& service) {
  auto p = std::make_unique<Peer>(path(systemPath), service, account);
  EXPECT_TRUE(p->started()) << systemPath;
  return p;
}

}  // namespace nv::test
