// The app model against the whole back end: the service manager, the broker, the audio server
// with the driver and the real daemon as the console user's launch agent in a temporary system
// root; the model runs headless in a process of its own (signed as the app, as the console
// user) and reports what a view would show.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "Platform/Privacy/PermissionService.h"
#include "Platform/Privacy/permission_client.h"
#include "headless_app_stack.h"

namespace nv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nv::test::ChildProcess;

// How many of the app's polls may pass before a call application shows as Active. Sanitizer
// builds run the daemon's real-time path several times slower.
#if defined(NUVRO_SANITIZED)
constexpr int kPollsToActive = 4;
#else
constexpr int kPollsToActive = 2;
#endif

class AppSystemTest : public nv::test::HeadlessAppStack {
 protected:
  void SetUp() override {
    HeadlessAppStack::SetUp();
    if (HasFatalFailure()) return;
    startApp(NV_HEADLESS_APP);
  }
  nlohmann::json lastJson() {
    send("json");
    const std::optional<std::string> line = expect("json ", 5s);
    if (!line) return nlohmann::json::object();
    return nlohmann::json::parse(line->substr(5), nullptr, false);
  }
  std::string history() const {
    return seen() + "--- daemon\n" + daemonLog() + "--- manager\n" + managerLog();
  }
};

TEST_F(AppSystemTest, ModelFollowsTheDaemonAndItsStartRemedyBringsItBack) {
  send("connect");
  ASSERT_TRUE(expect("status Ready 1", 10s)) << history();
  // The picker offers the system default and the microphone, never the driver's own device.
  send("devices");
  EXPECT_EQ(expect("devices ", 5s).value_or(""), "devices System default|Mic");

  // A call application opens the virtual microphone: Active within two polls of a window's period.
  send("period 1");
  send("mark");
  ASSERT_TRUE(expect("marked", 5s));
  auto recorder = record("call", 4.0);
  const std::optional<std::string> active = expect("status Active 1", 10s);
  ASSERT_TRUE(active) << history();
  std::smatch polls;
  ASSERT_TRUE(std::regex_search(*active, polls, std::regex("polls=(\\d+)")));
  EXPECT_LE(std::stoi(polls[1]), kPollsToActive) << history();

  // A strength change reaches the running engine.
  send("strength 20");
  EXPECT_TRUE(
      nv::test::eventually([&] { return lastJson().value("dsp_attn_limit_db", 0.0) == 20.0; }, 5s))
      << lastJson().dump();
  ASSERT_TRUE(recorder->readLine(15s).has_value());
  ASSERT_EQ(recorder->waitExit(5s), 0);

  // The daemon killed with its job booted out: launchd no longer has it, so the model calls the
  // service not running once its polls go unanswered for 3 s.
  const pid_t pid = daemonPid();
  ASSERT_GT(pid, 0) << managerLog();
  ChildProcess bootout(NV_LAUNCHCTL,
                       {"bootout", "gui/" + std::to_string(nv::test::consoleTestAccount().uid) +
                                       "/com.nuvro.daemon"});
  ASSERT_EQ(bootout.waitExit(10s), 0);
  ASSERT_TRUE(nv::test::eventually([&] { return kill(pid, 0) != 0; }, 10s))
      << "the daemon still runs";
  ASSERT_TRUE(expect("trouble serviceNotRunning", 15s)) << history();
  EXPECT_EQ(daemonPid(), 0);

  // "Start it": the model bootstraps the agent through launchctl and the daemon answers again.
  send("start");
  ASSERT_TRUE(expect("trouble none", 10s)) << history();
  ASSERT_TRUE(expect("status Ready 1", 20s)) << history();
  EXPECT_GT(daemonPid(), 0);
  EXPECT_NE(daemonPid(), pid);
}

// The pane a denied user reaches from the app: installed with the stack's permission service;
// the app's windows and the pane draw offscreen.
class PrivacyPaneSystemTest : public AppSystemTest {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    DaemonStack::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(path("/usr/libexec"));
    fs::copy_file(NV_PRIVACY_PANE, path(privacy::kPrivacyPaneProgram));
    ASSERT_TRUE(privacy::setMicrophoneStatus("com.nuvro.app", nv::test::consoleTestAccount().uid,
                                             privacy::MicrophoneStatus::denied));
    startApp(NV_HEADLESS_APP);
  }
  void TearDown() override {
    if (pane_ > 0) kill(pane_, SIGTERM);
    AppSystemTest::TearDown();
  }
  // The pane the app started: a process running the installed program as the console user.
  pid_t openPane() const {
    const fs::path program = fs::canonical(path(privacy::kPrivacyPaneProgram));
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe == program) return pid_t(std::stol(entry.path().filename().string()));
    }
    return 0;
  }
  pid_t pane_ = 0;
};

TEST_F(PrivacyPaneSystemTest, DeniedUserAllowsTheAppInThePaneAndACallGoesActive) {
  const auto user = nv::test::consoleTestAccount();
  ASSERT_TRUE(expect("microphone 2", 5s)) << history();

  // "Open Privacy Settings" starts the pane.
  send("privacy");
  ASSERT_TRUE(nv::test::eventually([&] { return (pane_ = openPane()) > 0; }, 20s))
      << "no pane was started";
  // The user switches Nuvro on there.
  ChildProcess pane(path(privacy::kPrivacyPaneProgram), {"--set", "com.nuvro.app=allow"},
                    ChildProcess::Options{user.uid, user.gid, false});
  ASSERT_EQ(pane.waitExit(30s), 0);

  // Back in the app: its re-check on coming to the front sees the grant, and a call hears Nuvro.
  send("activate");
  ASSERT_TRUE(expect("microphone 3", 5s)) << history();
  send("connect");
  ASSERT_TRUE(expect("status Ready 1", 20s)) << history();
  send("period 1");
  auto recorder = record("call", 3.0);
  EXPECT_TRUE(expect("status Active 1", 20s)) << history();
  recorder->waitExit(15s);
}

}  // namespace
}  // namespace nv::app
