// The microphone permission stand-in: the per-user store and its types, and the service that
// knows the asking application by its signature and asks the consent agent once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "Platform/CodeSign/signature.h"
#include "Platform/Log/log.h"
#include "Platform/Preferences/plist_value.h"
#include "Platform/Privacy/PermissionService.h"
#include "Platform/Privacy/permission_client.h"
#include "Platform/Privacy/privacy_pane_address.h"
#include "Platform/Xpc/service_path.h"
#include "broker_fixture.h"
#include "in_process_service.h"

namespace nv::privacy {
namespace {

namespace fs = std::filesystem;
using nv::test::ChildProcess;

TEST(PermissionStoreTest, StatusPerUserAndApplicationWithTypesKeptApart) {
  nv::test::TempSysRoot sys;
  EXPECT_EQ(microphoneStatus("com.nuvro.app", 501), MicrophoneStatus::notDetermined);
  ASSERT_TRUE(setMicrophoneStatus("com.nuvro.app", 501, MicrophoneStatus::authorized));
  ASSERT_TRUE(setMicrophoneStatus("com.other", 501, MicrophoneStatus::denied));
  EXPECT_EQ(microphoneStatus("com.nuvro.app", 501), MicrophoneStatus::authorized);
  EXPECT_EQ(microphoneStatus("com.other", 501), MicrophoneStatus::denied);
  EXPECT_EQ(microphoneStatus("com.nuvro.app", 502), MicrophoneStatus::notDetermined);

  // Root's alone: no user reads another's decisions (its own it asks the service for).
  struct stat st {};
  ASSERT_EQ(::stat(storePath(501).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(storeDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Case {
    const char* name;
    plist::Value entry;
  };
  const Case malformed[] = {{"text", plist::Value("3")},
                            {"out of range", plist::Value(7)},
                            {"negative", plist::Value(-1)},
                            {"boolean", plist::Value(true)}};
  for (const Case& c : malformed) {
    plist::Dictionary apps{{"com.nuvro.app", c.entry}};
    ASSERT_TRUE(plist::writeFileAtomic(storePath(503), plist::Dictionary{{"microphone", apps}}));
    EXPECT_EQ(microphoneStatus("com.nuvro.app", 503), MicrophoneStatus::notDetermined) << c.name;
  }
  std::ofstream(storePath(504)) << "not a plist";
  EXPECT_EQ(microphoneStatus("com.nuvro.app", 504), MicrophoneStatus::notDetermined);
}

class CountingAgent final : public ConsentAgent {
 public:
  bool answer = true;
  int asked = 0;
  bool ask(uid_t, const std::string&) override {
    ++asked;
    return answer;
  }
};

TEST(PermissionServiceTest, AsksOnceAndKeepsTheAnswer) {
  nv::test::TempSysRoot sys;
  auto agent = std::make_shared<CountingAgent>();
  auto service = std::make_shared<PermissionService>(agent);
  agent->answer = false;
  EXPECT_EQ(service->answer(501, "com.nuvro.app"), MicrophoneStatus::denied);
  agent->answer = true;
  EXPECT_EQ(service->answer(501, "com.nuvro.app"), MicrophoneStatus::denied)
      << "decided stays decided";
  EXPECT_EQ(agent->asked, 1);
  EXPECT_EQ(service->answer(502, "com.nuvro.app"), MicrophoneStatus::authorized);
  EXPECT_EQ(agent->asked, 2);
}

// A store spoilt by random bytes: the service keeps it aside, says so in the log, and asks again
// instead of reading every answer as undecided without a word.
TEST(PermissionServiceTest, ADamagedStoreIsKeptAsideLoggedAndAskedAgain) {
  nv::test::TempSysRoot sys;
  ASSERT_TRUE(setMicrophoneStatus("com.nuvro.app", 501, MicrophoneStatus::denied));
  std::mt19937 random(700);
  std::string damaged(700, '\0');
  for (char& c : damaged) c = static_cast<char>(random());
  std::ofstream(storePath(501), std::ios::binary | std::ios::trunc) << damaged;

  log::MemorySink sink(true);
  auto agent = std::make_shared<CountingAgent>();
  auto service = std::make_shared<PermissionService>(agent);
  EXPECT_EQ(service->answer(501, "com.nuvro.app"), MicrophoneStatus::authorized);
  EXPECT_EQ(agent->asked, 1);
  EXPECT_EQ(microphoneStatus("com.nuvro.app", 501), MicrophoneStatus::authorized);

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(storeDirectory()))
    if (e.path().filename().string().starts_with("501.plist.damaged-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            damaged);
  EXPECT_EQ(sink.count(aside[0].string()), 1u) << "one line names it";
}

// A reader that may not write the store's folder (the daemon, the app) reads it as undecided,
// leaves it in place for the service, and says so once, not at every read.
TEST(PermissionStoreTest, AReaderOfADamagedStoreLogsItOnceAndLeavesItInPlace) {
  nv::test::TempSysRoot sys;
  ASSERT_TRUE(setMicrophoneStatus("com.nuvro.app", 501, MicrophoneStatus::authorized));
  std::ofstream(storePath(501), std::ios::binary | std::ios::trunc) << "\x01\x02 not a store";
  // The temporary root is private to this test's account, and the store root's alone: open the
  // way to it, as for a reader the store let in.
  fs::permissions(storePath(501), fs::perms::others_read, std::filesystem::perm_options::add);
  for (fs::path p = storeDirectory(); p != sys.base().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const auto user = nv::test::consoleTestAccount();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(10);
    log::MemorySink sink(true);
    for (int i = 0; i < 3; ++i)
      if (microphoneStatus("com.nuvro.app", 501) != MicrophoneStatus::notDetermined) _exit(11);
    if (sink.count(storePath(501).string() + " is damaged") != 1) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no test account, 11: status, 12: not logged once";
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(storeDirectory()))
    aside += e.path().filename().string().starts_with("501.plist.damaged-") ? 1 : 0;
  EXPECT_EQ(aside, 0u);
}

// The asking application signed as the app, and a stranger: the same program unsigned.
class SignedProbes : public nv::test::BrokerSysRoot {
 protected:
  void SetUp() override {
    BrokerSysRoot::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    for (const char* p : {kApp, kStranger}) {
      fs::create_directories(path(p).parent_path());
      fs::copy_file(NV_PRIVACY_PROBE, path(p), fs::copy_options::overwrite_existing);
    }
    ASSERT_TRUE(codesign::signFile(path(kApp), "com.nuvro.app", pki.developer(), &error)) << error;
  }
  int ask(const char* program, std::vector<std::string> args = {}) {
    const auto user = nv::test::consoleTestAccount();
    ChildProcess probe(path(program), args, ChildProcess::Options{user.uid, user.gid, false});
    const std::optional<std::string> line = probe.readLine();
    probe.waitExit();
    return line ? std::stoi(*line) : -1;
  }
  void consent(const char* word) { sys.writeSystemFile("/etc/nuvro-privacy/consent", word); }

  static constexpr const char* kApp = "/Applications/Nuvro.app/Contents/MacOS/nuvro-app";
  static constexpr const char* kStranger = "/usr/local/bin/probe";
};

// The service in this process, listening in the system domain.
class PermissionRequestTest : public SignedProbes {
 protected:
  void SetUp() override {
    SignedProbes::SetUp();
    if (HasFatalFailure()) return;
    listener_ = test::servePermissionsInProcess();
    ASSERT_TRUE(listener_);
  }
  void TearDown() override {
    if (listener_) listener_->invalidate();
  }
  std::shared_ptr<xpc::ObjectListener> listener_;
};

class InstalledPermissionServiceTest : public SignedProbes {};

TEST_F(PermissionRequestTest, SignedApplicationGetsTheAgentsAnswerStoredUnderItsIdentity) {
  const uid_t user = nv::test::consoleTestAccount().uid;
  consent("allow");
  EXPECT_EQ(ask(kApp), 3);
  EXPECT_EQ(microphoneStatus("com.nuvro.app", user), MicrophoneStatus::authorized);
  consent("deny");
  EXPECT_EQ(ask(kApp), 3) << "asked once; the stored answer holds";
}

TEST_F(PermissionRequestTest, AUserReadsOnlyItsOwnDecisionsAndOnlyThroughTheService) {
  const nv::test::Account user = nv::test::consoleTestAccount();
  ASSERT_TRUE(setMicrophoneStatus("com.nuvro.app", user.uid, MicrophoneStatus::authorized));
  ASSERT_TRUE(setMicrophoneStatus("com.other", user.uid + 1, MicrophoneStatus::denied));
  // The user's own programs cannot open the store's files, its own or another's.
  for (uid_t owner : {user.uid, user.uid + 1}) {
    ChildProcess reader("/bin/cat", {storePath(owner).string()},
                        ChildProcess::Options{user.uid, user.gid, false});
    EXPECT_NE(reader.waitExit(), 0) << owner;
  }
  // Through the service, a signed program learns its user's decisions; another user's are not
  // its user's, and an unsigned program learns nothing.
  EXPECT_EQ(ask(kApp, {"status", "com.nuvro.app"}), 3);
  EXPECT_EQ(ask(kApp, {"status", "com.other"}), 0);
  EXPECT_EQ(ask(kStranger, {"status", "com.nuvro.app"}), 0);
}

TEST_F(PermissionRequestTest, UnsignedCallerIsRefusedAndNothingIsStored) {
  consent("allow");
  EXPECT_EQ(ask(kStranger), 2);
  EXPECT_FALSE(fs::exists(storePath(nv::test::consoleTestAccount().uid)));
}

TEST_F(InstalledPermissionServiceTest, StartsOnTheFirstRequest) {
  fs::create_directories(path("/usr/libexec"));
  fs::copy_file(NV_PRIVACYD, path("/usr/libexec/nuvro-privacyd"));
  fs::create_directories(path("/Library/LaunchDaemons"));
  fs::copy_file(NV_PRIVACYD_PLIST, path("/Library/LaunchDaemons/com.nuvro.privacyd.plist"));
  consent("allow");
  ChildProcess manager(NV_LAUNCHD, {}, ChildProcess::Options{0, 0, true});
  // The manager holds the service's socket from its start and launches the job on demand.
  const fs::path socket = xpc::servicePath(kPermissionService, xpc::Domain::system());
  for (int i = 0; i < 500 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(socket)) << "the manager did not take the service";
  EXPECT_EQ(ask(kApp), 3);
  manager.terminate();
}

TEST_F(PermissionRequestTest, NoAgentAnswerMeansDenied) {
  EXPECT_EQ(ask(kApp), 2);
  EXPECT_EQ(microphoneStatus("com.nuvro.app", nv::test::consoleTestAccount().uid),
            MicrophoneStatus::denied);
}

// The privacy pane installed with the stand-in, beside the service in this process.
class PrivacyPaneTest : public PermissionRequestTest {
 protected:
  void SetUp() override {
    PermissionRequestTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(path("/usr/libexec"));
    fs::copy_file(NV_PRIVACY_PANE, path(kPrivacyPaneProgram));
  }
  // Runs a pane program with `--set <assignment>` as `account`; its exit status.
  int setWith(const fs::path& program, const std::string& assignment, nv::test::Account account,
              std::vector<std::string> before = {}) {
    before.insert(before.end(), {"--set", assignment});
    ChildProcess pane(program, before, ChildProcess::Options{account.uid, account.gid, false});
    return pane.waitExit(std::chrono::seconds(30)).value_or(-1);
  }
  static constexpr const char* kSettingsAddress =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
};

TEST_F(PrivacyPaneTest, DeniedAppIsAllowedFromThePaneOpenedByTheSettingsAddress) {
  const auto user = nv::test::consoleTestAccount();
  consent("deny");
  ASSERT_EQ(ask(kApp), 2);

  // The address the app opens names the installed pane; the user switches the app on there.
  const std::optional<std::vector<std::string>> command = privacyPaneCommand(kSettingsAddress);
  ASSERT_TRUE(command);
  ASSERT_EQ(command->size(), 2u);
  EXPECT_EQ(command->at(1), kSettingsAddress);
  EXPECT_EQ(setWith(path(command->at(0).c_str()), "com.nuvro.app=allow", user, {command->at(1)}),
            0);

  EXPECT_EQ(microphoneStatus("com.nuvro.app", user.uid), MicrophoneStatus::authorized);
  EXPECT_EQ(ask(kApp), 3) << "the app's next look sees the switch";
  EXPECT_EQ(setWith(path(kPrivacyPaneProgram), "com.nuvro.app=deny", user), 0);
  EXPECT_EQ(microphoneStatus("com.nuvro.app", user.uid), MicrophoneStatus::denied);
}

TEST_F(PrivacyPaneTest, OnlyTheSettingsAddressWithThePaneInstalledOpensThePane) {
  EXPECT_FALSE(privacyPaneCommand("https://nuvro.app/help"));
  EXPECT_FALSE(privacyPaneCommand("x-apple.systempreferencesX:Privacy_Microphone"));
  fs::remove(path(kPrivacyPaneProgram));
  EXPECT_FALSE(privacyPaneCommand(kSettingsAddress)) << "not installed: the desktop's opener";
}

// A decision is taken from root or from the console user's own process running the installed
// pane, which only root may change; every other caller is refused and the store keeps its value.
TEST_F(PrivacyPaneTest, DecisionsFromAnyoneButThePaneOrRootAreRefused) {
  const auto user = nv::test::consoleTestAccount();
  const auto other = nv::test::coreaudioAccount();
  constexpr const char* kCopy = "/usr/local/bin/nuvro-privacy-settings";
  fs::create_directories(path(kCopy).parent_path());
  fs::copy_file(NV_PRIVACY_PANE, path(kCopy), fs::copy_options::overwrite_existing);

  struct Case {
    const char* name;
    const char* program;
    nv::test::Account account;
    std::function<void()> arrange;
    int status;
  };
  const fs::path installed = path(kPrivacyPaneProgram);
  const Case cases[] = {
      {"console user, installed pane", kPrivacyPaneProgram, user, [] {}, 0},
      {"another user, installed pane", kPrivacyPaneProgram, other, [] {}, 1},
      {"console user, the pane's bytes elsewhere", kCopy, user, [] {}, 1},
      {"console user, pane the user may rewrite", kPrivacyPaneProgram, user,
       [&] { ASSERT_EQ(::chown(installed.c_str(), user.uid, user.gid), 0); }, 1},
      {"console user, pane writable by everyone", kPrivacyPaneProgram, user,
       [&] { fs::permissions(installed, fs::perms::others_write, fs::perm_options::add); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(setMicrophoneStatus("com.nuvro.app", user.uid, MicrophoneStatus::denied));
    fs::remove(installed);
    fs::copy_file(NV_PRIVACY_PANE, installed);
    c.arrange();
    EXPECT_EQ(setWith(path(c.program), "com.nuvro.app=allow", c.account), c.status);
    EXPECT_EQ(microphoneStatus("com.nuvro.app", user.uid),
              c.status == 0 ? MicrophoneStatus::authorized : MicrophoneStatus::denied);
    EXPECT_EQ(microphoneStatus("com.nuvro.app", other.uid), MicrophoneStatus::notDetermined)
        << "only the console user's decisions are set";
  }
}

TEST_F(PrivacyPaneTest, RootSetsTheConsoleUsersDecisionButOnlyToAllowedOrDenied) {
  const uid_t user = nv::test::consoleTestAccount().uid;
  auto set = [](const char* appId, MicrophoneStatus status) {
    std::promise<bool> stored;
    setMicrophoneDecision(appId, status, [&stored](bool ok) { stored.set_value(ok); });
    return stored.get_future().get();
  };
  EXPECT_TRUE(set("com.other", MicrophoneStatus::authorized));
  EXPECT_EQ(microphoneStatus("com.other", user), MicrophoneStatus::authorized);
  EXPECT_FALSE(set("com.other", MicrophoneStatus::notDetermined));
  EXPECT_FALSE(set("com.other", MicrophoneStatus::restricted));
  EXPECT_FALSE(set("", MicrophoneStatus::denied));
  EXPECT_EQ(microphoneStatus("com.other", user), MicrophoneStatus::authorized);
}

}  // namespace
}  // namespace nv::privacy
