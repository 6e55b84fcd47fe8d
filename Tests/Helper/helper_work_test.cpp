// The process's wiring: the administrator-right gate, and installs, uninstalls and bundle
// removals arriving on several connections at once running one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Helper/AdminRight.h"
#include "Helper/HelperWork.h"
#include "helper_fakes.h"
#include "temp_sysroot.h"

namespace nv::helper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each case changes one key of the sound definition, so a wrong verdict points at that key.
TEST(AdminRight, SoundnessTable) {
  using nv::plist::Dictionary;
  // A value replaces or adds the key; nullopt removes it, which the table treats as a case of its
  // own.
  auto with = [](const char* key, std::optional<nv::plist::Value> value) {
    Dictionary d = nuvroAdminRightDefinition();
    if (value) {
      d[key] = *value;
    } else {
      d.erase(key);
    }
    return d;
  };
  EXPECT_TRUE(nuvroAdminRightIsSound(nuvroAdminRightDefinition()));
  struct Case {
    Dictionary rule;
    bool sound;
    const char* what;
  };
  // Type counts as well as value: "true" as text does not satisfy authenticate-user, and the
  // number 0 does not pass for false in shared. allow-root must be present, while session-owner
  // spoils the rule just when it is a real true; missing or as text it is accepted.
  const Case cases[] = {
      {with("class", "allow"), false, "class allow"},
      {with("class", std::nullopt), false, "class missing"},
      {with("group", "staff"), false, "group staff"},
      {with("authenticate-user", false), false, "no authentication"},
      {with("authenticate-user", "true"), false, "authenticate-user as text"},
      {with("allow-root", std::nullopt), false, "allow-root missing"},
      {with("allow-root", true), false, "allow-root"},
      {with("shared", true), false, "shared"},
      {with("shared", int64_t{0}), false, "shared as a number"},
      {with("session-owner", true), false, "session-owner"},
      {with("session-owner", std::nullopt), true, "session-owner missing"},
      {with("session-owner", "yes"), true, "session-owner not a truth value"},
      {with("timeout", std::nullopt), true, "timeout not looked at"},
      {with("comment", "added by the database"), true, "other keys"},
  };
  for (const Case& c : cases) EXPECT_EQ(nuvroAdminRightIsSound(c.rule), c.sound) << c.what;
}

// Accepts a form by its length alone, 32 bytes, and records the calls and the last user, so a test
// can tell a refusal by the gate from one by the authorizer.
class FakeAuthorizer final : public AdminAuthorizer {
 public:
  bool isAuthorized(const std::vector<uint8_t>& form, uid_t uid) override {
    ++calls;
    lastUid = uid;
    return form.size() == 32;
  }
  int calls = 0;
  uid_t lastUid = 0;
};

class HelperWorkTest : public nv::test::SysRootTest {
 protected:
  // Both runners are the same fake, so commands from either role land in one list. The closures
  // capture the fixture, so the work built from them must not outlive it.
  HelperDependencies deps() {
    HelperDependencies d;
    d.runner = runner;
    d.installerRunner = runner;
    d.makeFS = [] { return std::make_shared<RealPrivilegedFS>(); };
    d.audio = std::make_shared<test::FakeAudio>();
    d.authorizer = authorizer;
    d.rightSound = true;
    d.teamID = "Q3ZL8T5MXR";
    d.anchors = {std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};
    d.installedDriverVersion = [] { return std::optional<std::string>(); };
    d.packageManifest = [](const std::string&) { return std::optional<std::string>("{}"); };
    d.unregisterHelper = [] { return std::string(); };
    // Keeps the work instead of running it. A second request would replace the first in scheduled,
    // while delays records both.
    d.later = [this](double s, std::function<void()> w) {
      delays.push_back(s);
      scheduled = std::move(w);
    };
    // Sets a flag, since really exiting would end the test program.
    d.exitProcess = [this] { exited = true; };
    d.installLog = d.uninstallLog = d.systemLog = [](const std::string&) {};
    return d;
  }
  std::shared_ptr<test::FakeRunner> runner = std::make_shared<test::FakeRunner>();
  std::shared_ptr<FakeAuthorizer> authorizer = std::make_shared<FakeAuthorizer>();
  std::vector<double> delays;
  std::function<void()> scheduled;
  bool exited = false;
};

TEST_F(HelperWorkTest, TheGateIsShutWhileTheRuleIsNotSoundAndBindsThePeersUser) {
  HelperDependencies d = deps();
  d.rightSound = false;
  HelperWork shut(d);
  // The fake would accept these 32 bytes, so the refusal together with zero calls shows that the
  // gate decides before asking it.
  EXPECT_FALSE(shut.authorizeAdmin(std::vector<uint8_t>(32), 501));
  EXPECT_EQ(authorizer->calls, 0);

  HelperWork open(deps());
  // The peer's user is fixed when the handlers are made; authorize takes just the form, so a
  // caller cannot name another user.
  auto f = open.handlerFunctions(502, nullptr);
  EXPECT_TRUE(f.authorize(std::vector<uint8_t>(32)));
  EXPECT_EQ(authorizer->lastUid, 502u);
  EXPECT_FALSE(f.authorize(std::vector<uint8_t>(31)));
}

TEST_F(HelperWorkTest, FinalizeIsScheduledAndThenRemovesTheHelper) {
  HelperWork work(deps());
  work.finalizeRemoval();
  EXPECT_EQ(delays, std::vector<double>{0.3});
  EXPECT_FALSE(exited);
  EXPECT_TRUE(runner->commands().empty());
  // Runs the stored work by hand; until then neither the exit nor launchctl may have happened.
  scheduled();
  EXPECT_TRUE(exited);
  EXPECT_EQ(runner->commands(), std::vector<std::string>{"/bin/launchctl bootout system/com.nuvro.helper"});
}

TEST_F(HelperWorkTest, ChangesFromSeveralConnectionsRunOneAtATime) {
  std::atomic<int> inside{0}, most{0};
  // Counts the commands running at the same moment and keeps the highest count. A failed exchange
  // reloads seen, so the loop stops once another thread has stored a value at least as high.
  auto slow = [&](const std::vector<std::string>&) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The pause holds the command open long enough for eight unserialized threads to overlap.
    std::this_thread::sleep_for(50ms);
    --inside;
    return RunResult{0, ""};
  };
  // Every install gets as far as pkgutil (which refuses it), every uninstall to killall.
  runner->on("/usr/sbin/pkgutil", slow);
  runner->on("/usr/bin/killall", slow);
  std::ofstream(sys.root() / "pkg") << "bytes";
  fs::create_directories(sys.root() / "Applications/Nuvro.app/Contents/MacOS");
  HelperWork work(deps());
  std::vector<std::thread> connections;
  std::vector<InstallResult> results(4);
  for (int i = 0; i < 4; ++i) {
    // Each thread writes its own element of a vector sized beforehand, so the results need no
    // lock; i is copied because the loop goes on changing it.
    connections.emplace_back([&, i] { results[size_t(i)] = work.runInstall("/pkg", "{}", true); });
    connections.emplace_back([&] { work.runUninstall(true); });
  }
  for (auto& t : connections) t.join();
  // Exactly 1 also proves that the slow commands ran; 0 would mean nothing was measured.
  EXPECT_EQ(most.load(), 1);
  for (const auto& r : results) {
    EXPECT_EQ(r, InstallResult::untrustedPackage(NuvroPkgDistrust::unreadable));
  }
}

}  // namespace
}  // namespace nv::helper
