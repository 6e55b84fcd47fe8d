// nuvro-helper over the real transport, as the system runs it: the service manager starts it on
// demand for com.nuvro.helper (registered from the app bundle, the listening socket handed
// over); the authorization service answers the rights with its agent allowing from a setting;
// the clients are the test client signed as the app, signed by another team, or unsigned, run as
// the console user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Helper/NuvroHelperXPC.h"
#include "Platform/Authorization/authorization.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/Launchd/AppService.h"
#include "Platform/Preferences/plist_value.h"
#include "Platform/Xpc/service_path.h"
#include "broker_fixture.h"

namespace nv::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nv::test::ChildProcess;

constexpr const char* kBundle = "/Applications/Nuvro.app";
constexpr const char* kApp = "/Applications/Nuvro.app/Contents/MacOS/nuvro-app";
constexpr const char* kOtherTeamApp = "/Applications/Copy.app/Contents/MacOS/nuvro-app";
constexpr const char* kUnsignedApp = "/usr/local/bin/nuvro-app";

class HelperTransportTest : public nv::test::BrokerSysRoot {
 protected:
  void SetUp() override {
    BrokerSysRoot::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(path("/var/log"));
    // The console user is an administrator; the agent lets it authenticate.
    std::ifstream machineGroups("/etc/group");
    std::string groups((std::istreambuf_iterator<char>(machineGroups)), {});
    sys.writeSystemFile("/etc/group", groups + "admin:x:80:" + nv::test::consoleTestUserName() + "\n");
    sys.writeSystemFile("/etc/nuvro-authorization/agent.json",
                        R"({"result":"allow","user":")" + nv::test::consoleTestUserName() + "\"}");
    chmod(path("/etc/nuvro-authorization/agent.json").c_str(), 0644);

    // The helper inside the app bundle; the clients.
    const fs::path helper = path(kBundle) / "Contents/MacOS/nuvro-helper";
    fs::create_directories(helper.parent_path());
    fs::copy_file(NV_HELPER_PATH, helper);
    std::string error;
    ASSERT_TRUE(codesign::signFile(helper, "com.nuvro.helper", pki.developer(), &error)) << error;
    installClient(kApp, &pki, "Q3ZL8T5MXR");
    installClient(kOtherTeamApp, &pki, "ABCDE12345");
    installClient(kUnsignedApp, nullptr, "");

    authd_ = std::make_unique<ChildProcess>(NV_AUTHD_PATH, std::vector<std::string>{},
                                            ChildProcess::Options{0, 0, true});
    ASSERT_TRUE(authd_->waitForStderr("listening on com.apple.authd"));
    manager_ = std::make_unique<ChildProcess>(NV_LAUNCHD_PATH, std::vector<std::string>{},
                                              ChildProcess::Options{0, 0, true});
  }
  void TearDown() override {
    clients_.clear();
    if (manager_) manager_->terminate();
    if (authd_) authd_->terminate();
  }

  void installClient(const char* systemPath, const nv::codesign::test::TestPki* signer,
                     const std::string& team) {
    const fs::path p = path(systemPath);
    fs::create_directories(p.parent_path());
    fs::copy_file(NV_HELPER_CLIENT_PATH, p, fs::copy_options::overwrite_existing);
    if (signer != nullptr) {
      std::string error;
      ASSERT_TRUE(codesign::signFile(p, "com.nuvro.app", signer->developer(team), &error)) << error;
    }
  }

  // Writes the helper's plist (with the idle time the test wants) and registers it as the app
  // does, once the service manager answers.
  void registerHelper(const std::string& idleSeconds = "") {
    nv::plist::Dictionary d{{"Label", "com.nuvro.helper"},
                            {"BundleProgram", "Contents/MacOS/nuvro-helper"},
                            {"MachServices", nv::plist::Dictionary{{"com.nuvro.helper", true}}},
                            {"StandardErrorPath", "/var/log/nuvro-helper.log"}};
    if (!idleSeconds.empty()) {
      d["EnvironmentVariables"] = nv::plist::Dictionary{{"NUVRO_HELPER_IDLE_SECONDS", idleSeconds}};
    }
    const fs::path plist = path(kBundle) / "Contents/Library/LaunchDaemons/com.nuvro.helper.plist";
    fs::create_directories(plist.parent_path());
    ASSERT_TRUE(nv::plist::writeFileAtomic(plist, nv::plist::Value(d), 0644));
    const auto service = nv::launchd::AppService::daemon("com.nuvro.helper.plist", path(kBundle));
    nv::launchd::SMError e;
    ASSERT_TRUE(nv::test::eventually([&] {
      e = service.registerService();
      return !e;
    })) << e.code << " " << e.description;
  }

  ChildProcess& client(const char* systemPath, uid_t uid = nv::test::consoleTestAccount().uid,
                       gid_t gid = nv::test::consoleTestAccount().gid) {
    clients_.push_back(std::make_unique<ChildProcess>(path(systemPath), std::vector<std::string>{},
                                                      ChildProcess::Options{uid, gid, false}));
    EXPECT_EQ(clients_.back()->readLine(), "ready");
    return *clients_.back();
  }
  static std::string ask(ChildProcess& c, const std::string& command) {
    c.writeLine(command);
    return c.readLine(60s).value_or("(no answer)");
  }
  std::string helperLog() const {
    std::ifstream in(path("/var/log/nuvro-helper.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t count(const std::string& text, const std::string& what) const {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<ChildProcess> authd_;
  std::unique_ptr<ChildProcess> manager_;
  std::vector<std::unique_ptr<ChildProcess>> clients_;
};

const std::string kPing = R"({"ok":true,"helper_version":6,"build_abi":1})";
const std::string kUnauthorized = R"({"code":"unauthorized"})";

TEST_F(HelperTransportTest, OnlyTheAppSignedByTheTeamIsServed) {
  registerHelper();
  struct Case {
    const char* app;
    bool served;
  };
  for (const Case& c : {Case{kUnsignedApp, false}, Case{kOtherTeamApp, false}, Case{kApp, true}}) {
    ChildProcess& app = client(c.app);
    const std::string answer = ask(app, "ping");
    if (c.served) {
      EXPECT_EQ(answer, kPing) << c.app;
    } else {
      EXPECT_EQ(answer.rfind("error: ", 0), 0u) << c.app << ": " << answer;
      EXPECT_TRUE(nv::test::eventually([&] {
        return helperLog().find("rejected unauthorized client pid=" + std::to_string(app.pid())) !=
               std::string::npos;
      })) << helperLog();
    }
  }
  const std::string log = helperLog();
  EXPECT_NE(log.find("nuvro-helper: admin right com.nuvro.helper.manage-system registered status=0 sound=1"),
            std::string::npos) << log;
  EXPECT_NE(log.find("nuvro-helper: XPC listener up on com.nuvro.helper (v6)"), std::string::npos);
}

TEST_F(HelperTransportTest, AuthorizedCallsNeedALiveRightOfTheCallingUser) {
  registerHelper();
  ChildProcess& app = client(kApp);
  EXPECT_EQ(ask(app, "legacy-prepare"), kUnauthorized);
  EXPECT_EQ(ask(app, "unauthorized"), "status 0");
  EXPECT_EQ(ask(app, "prepare"), kUnauthorized);
  EXPECT_EQ(ask(app, "remove /Applications/Nuvro.app"), "false");
  EXPECT_EQ(ask(app, "form " + std::string(64, 'a')), "ok");
  EXPECT_EQ(ask(app, "prepare"), kUnauthorized);
  EXPECT_EQ(ask(app, "form " + std::string(62, 'a')), "ok");  // 31 bytes
  EXPECT_EQ(ask(app, "prepare"), kUnauthorized);
  EXPECT_TRUE(fs::exists(path(kApp)));

  EXPECT_EQ(ask(app, "authorize"), "status 0");
  EXPECT_EQ(ask(app, "prepare"), R"({"code":"ok","gui_app_path":"/Applications/Nuvro.app"})");
  // The same form works again: each check leaves the client's authorization intact.
  EXPECT_EQ(ask(app, "prepare"), R"({"code":"ok","gui_app_path":"/Applications/Nuvro.app"})");
  const std::string form = ask(app, "showform");

  // Another user (root here) holding a copy of the form is refused: it is bound to its maker.
  ChildProcess& thief = client(kApp, 0, 0);
  EXPECT_EQ(ask(thief, "form " + form), "ok");
  EXPECT_EQ(ask(thief, "prepare"), kUnauthorized);

  // The user was asked once, by the app's request; the helper never prompts.
  std::ifstream agentLog(path("/var/log/nuvro-authorization-agent.log"));
  std::string agent((std::istreambuf_iterator<char>(agentLog)), {});
  EXPECT_EQ(count(agent, "\n"), 1u) << agent;
}

TEST_F(HelperTransportTest, AnExpiredRightIsRefused) {
  registerHelper();
  ChildProcess& app = client(kApp);
  ASSERT_EQ(ask(app, "ping"), kPing);  // the helper has written its rule
  // The rule as the helper wrote it, but with grants lasting one second.
  nv::authorization::Rule rule;
  ASSERT_EQ(nv::authorization::rightGet(kNuvroAdminRight, &rule), 0);
  rule["timeout"] = int64_t{1};
  ASSERT_EQ(nv::authorization::rightSet(kNuvroAdminRight, rule, "test"), 0);

  EXPECT_EQ(ask(app, "authorize"), "status 0");
  EXPECT_EQ(ask(app, "remove /nowhere/Nuvro.app"), "false");  // authorized, but not a bundle
  EXPECT_EQ(ask(app, "prepare"), R"({"code":"ok","gui_app_path":"/Applications/Nuvro.app"})");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(ask(app, "prepare"), kUnauthorized);
}

TEST_F(HelperTransportTest, IdleExitAndStartAgainOnDemand) {
  registerHelper("1");
  {
    ChildProcess& first = client(kApp);
    EXPECT_EQ(ask(first, "ping"), kPing);
  }
  ASSERT_TRUE(nv::test::eventually(
      [&] { return helperLog().find("nuvro-helper: idle for 1 s, exiting (launchd restarts on demand)") !=
                   std::string::npos; },
      15s))
      << helperLog();
  ChildProcess& second = client(kApp);
  EXPECT_EQ(ask(second, "ping"), kPing);
  EXPECT_EQ(count(helperLog(), "XPC listener up on com.nuvro.helper"), 2u) << helperLog();
}

}  // namespace
}  // namespace nv::helper
