// nuvro-helper over the real transport, as the system runs it: the service manager starts it on
// demand for com.nuvro.helper (registered from the app bundle, the listening socket handed
// over); the authorization service answers the rights with its agent allowing from a setting;
// the clients are the test client signed as the app, signed by another team, or unsigned, run as
// the console user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "Helper/NuvroHelperXPC.h"
#include "Platform/Authorization/authorization.h"
#include "Platform/Launchd/embedded_info_plist.h"
#include "authority_fixture.h"
#include "helper_system_fixture.h"

namespace nv::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nv::helper::test;
using nv::test::ChildProcess;

using HelperTransportTest = HelperSystemRoot;

const std::string kPing = kPingReply;
const std::string kUnauthorized = kUnauthorizedReply;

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
  EXPECT_NE(
      log.find(
          "nuvro-helper: admin right com.nuvro.helper.manage-system registered status=0 sound=1"),
      std::string::npos)
      << log;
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
  // The helper's own rule: grants last 300 s on the authorization service's clock, which this
  // test moves (it stands at 1000 s from the start).
  EXPECT_EQ(ask(app, "authorize"), "status 0");
  EXPECT_EQ(ask(app, "remove /nowhere/Nuvro.app"), "false");  // authorized, but not a bundle
  nv::authorization::test::AuthorityService::setTime(1299.9);
  EXPECT_EQ(ask(app, "prepare"), R"({"code":"ok","gui_app_path":"/Applications/Nuvro.app"})");
  nv::authorization::test::AuthorityService::setTime(1300);
  EXPECT_EQ(ask(app, "prepare"), kUnauthorized);
}

TEST_F(HelperTransportTest, IdleExitAndStartAgainOnDemand) {
  registerHelper("1");
  {
    ChildProcess& first = client(kApp);
    EXPECT_EQ(ask(first, "ping"), kPing);
  }
  ASSERT_TRUE(nv::test::eventually(
      [&] {
        return helperLog().find(
                   "nuvro-helper: idle for 1 s, exiting (launchd restarts on demand)") !=
               std::string::npos;
      },
      15s))
      << helperLog();
  ChildProcess& second = client(kApp);
  EXPECT_EQ(ask(second, "ping"), kPing);
  EXPECT_EQ(count(helperLog(), "XPC listener up on com.nuvro.helper"), 2u) << helperLog();
}

}  // namespace
}  // namespace nv::helper

namespace nv::helper {
namespace {

// A helper whose listening socket cannot be had reports that, not "listener up", and exits with
// a failure for launchd to see.
TEST_F(HelperTransportTest, AListenerThatCannotBeMadeIsLoggedAndEndsTheHelper) {
  // Its standard input stands in for a handed-over socket that is no listening socket.
  ::setenv("NUVRO_XPC_SOCKETS", "com.nuvro.helper=0", 1);
  nv::test::ChildProcess helper(path(kBundle) / "Contents/MacOS/nuvro-helper", {},
                                nv::test::ChildProcess::Options{0, 0, true});
  ::unsetenv("NUVRO_XPC_SOCKETS");
  const std::optional<int> status = helper.waitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the helper keeps running without a listener";
  EXPECT_NE(*status, 0);
  EXPECT_EQ(helper.countStderr("nuvro-helper: XPC listener on com.nuvro.helper could not be "
                               "created: NUVRO_XPC_SOCKETS names no listening socket"),
            1u);
  EXPECT_EQ(helper.countStderr("listener up"), 0u);
}

}  // namespace
}  // namespace nv::helper

namespace nv::helper {
namespace {

// The helper carries its own information property list, which the service manager reads when
// the app registers it (and the registrations of the tests above pass that check).
TEST(HelperInfoPlist, TheExecutableCarriesItsIdentifierNameAndVersions) {
  const std::optional<nv::plist::Dictionary> info = nv::launchd::embeddedInfoPlist(NV_HELPER_PATH);
  ASSERT_TRUE(info.has_value()) << "no .nv_info_plist section in " << NV_HELPER_PATH;
  std::map<std::string, std::string> keys;
  for (const auto& [key, value] : *info) {
    const std::string* text = value.get<std::string>();
    keys[key] = text != nullptr ? *text : "(not text)";
  }
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"CFBundleIdentifier", "com.nuvro.helper"},
                                                      {"CFBundleInfoDictionaryVersion", "6.0"},
                                                      {"CFBundleName", "nuvro-helper"},
                                                      {"CFBundleShortVersionString", "1.0"},
                                                      {"CFBundleVersion", "1"}}));
}

}  // namespace
}  // namespace nv::helper
