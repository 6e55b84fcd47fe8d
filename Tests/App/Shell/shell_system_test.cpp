// nuvro-app itself against the whole back end: the service manager, broker, audio server with
// the driver and the real daemon as the console user's launch agent in a temporary system root,
// and the app (signed as the app, run as the console user) on an X server of the test's own, in
// its --screenshot test mode, which keeps the popover open and prints each label its status pill
// shows. The popover reads the live status: Ready once the daemon answers, Active while a call
// application records "Nuvro Microphone".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/CodeSign/signature.h"
#include "Platform/Preferences/preferences.h"
#include "app_on_x.h"
#include "daemon_stack.h"

namespace nv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ShellSystemTest : public nv::test::DaemonStack {
 protected:
  void SetUp() override {
    DaemonStack::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(installApp(NV_NUVRO_APP));
    shots_ = sys.base() / "app" / "shots";
    fs::create_directories(shots_);
    app_ = std::make_unique<nv::test::AppOnX>(path(kAppPath), userHome(), sys.base() / "app");
    ASSERT_TRUE(app_->ok()) << app_->error();
    const auto user = nv::test::consoleTestAccount();
    ASSERT_EQ(::chown(shots_.c_str(), user.uid, user.gid), 0);
  }
  void TearDown() override {
    app_.reset();
    DaemonStack::TearDown();
  }
  bool expectLabel(const std::string& label, std::chrono::milliseconds timeout) {
    return app_->expect("popover " + label, timeout).has_value();
  }
  std::string history() const { return app_->history() + "--- daemon\n" + daemonLog(); }

  std::unique_ptr<nv::test::AppOnX> app_;
  fs::path shots_;
};

TEST_F(ShellSystemTest, PopoverOfTheRunningAppReadsTheLiveStatus) {
  app_->start({"--screenshot", shots_.string()});
  // Deadlines for a sanitized app and daemon on a busy machine; they only end a fault.
  ASSERT_TRUE(expectLabel("Ready", 60s)) << history();
  EXPECT_TRUE(app_->app().waitForStderr("nuvro-app: launched", 30s)) << history();
  auto recorder = record("call", 4.0);
  ASSERT_TRUE(expectLabel("Active", 60s)) << history();
  ASSERT_TRUE(recorder->readLine(60s).has_value());
  ASSERT_EQ(recorder->waitExit(30s), 0);
  // The pictures the app saved of its popover on the way, kept in the build tree to look at.
  size_t pictures = 0;
  fs::create_directories(NUVRO_SCREENSHOT_DIR);
  for (const auto& entry : fs::directory_iterator(shots_)) {
    if (entry.path().extension() != ".png") continue;
    ++pictures;
    fs::copy_file(entry.path(),
                  fs::path(NUVRO_SCREENSHOT_DIR) / ("live-" + entry.path().filename().string()),
                  fs::copy_options::overwrite_existing);
  }
  EXPECT_GE(pictures, 2u);
}

// The app resuming an unfinished setup on a machine whose components are installed (the consent
// was answered before; a setup with no stored progress would count as an older installation's):
// the wizard opens past the driver step, a scripted user walks it with Return and runs the audio
// test against the live daemon, and "Finish setup" stores the finished setup.
TEST_F(ShellSystemTest, FirstRunWizardWalkedToTheEnd) {
  const auto user = nv::test::consoleTestAccount();
  const fs::path preferences = userHome() / "Library/Preferences";
  fs::create_directories(preferences);
  {
    prefs::Preferences defaults("com.nuvro.app", preferences / "com.nuvro.app.plist");
    ASSERT_TRUE(defaults.set("com.nuvro.telemetryEnabled", false));
    const std::string unfinished = R"({"version":1,"step":"installDriver"})";
    ASSERT_TRUE(defaults.set("com.nuvro.onboardingProgress",
                             plist::Data(unfinished.begin(), unfinished.end())));
  }
  for (const fs::path& p :
       {preferences.parent_path(), preferences, preferences / "com.nuvro.app.plist"}) {
    ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0) << p;
  }
  app_->start({"--walk-wizard", shots_.string()});
  ASSERT_TRUE(app_->expect("wizard closed", 90s).has_value()) << history();
  const std::string walked = app_->history();
  for (const char* step :
       {"wizard microphoneAndStrength", "wizard audioTest\n", "wizard click Run diagnostics",
        "wizard audioTest-report", "wizard completion"}) {
    EXPECT_NE(walked.find(step), std::string::npos) << step << "\n" << history();
  }
  prefs::Preferences defaults("com.nuvro.app", preferences / "com.nuvro.app.plist");
  const std::optional<plist::Data> progress = defaults.dataValue("com.nuvro.onboardingProgress");
  ASSERT_TRUE(progress.has_value()) << history();
  EXPECT_NE(std::string(progress->begin(), progress->end()).find("\"completed\""),
            std::string::npos);
  fs::create_directories(NUVRO_SCREENSHOT_DIR);
  for (const auto& entry : fs::directory_iterator(shots_)) {
    if (entry.path().extension() != ".png") continue;
    fs::copy_file(entry.path(),
                  fs::path(NUVRO_SCREENSHOT_DIR) / ("live-" + entry.path().filename().string()),
                  fs::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace nv::shell
