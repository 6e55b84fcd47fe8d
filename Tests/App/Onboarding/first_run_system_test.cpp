// A new user's first run of nuvro-app from a system root holding only the platform stand-ins and
// Nuvro.app: the app (signed as the app, run as the console user on an X server of the test's
// own) opens the wizard at the driver step; a scripted user presses Return on "Install driver",
// the install runs through nuvro-helper with the administrator's approval (answered by the
// authorization service's agent), the helper brings up the broker, the driver and the daemon,
// and the daemon's status replies move the wizard on to the permission step and store it. Return
// on "Allow microphone access" asks the permission service, whose consent agent allows; the
// microphone step, the audio test against the live daemon and "Finish setup" follow, and the
// finished setup is stored.
// The pictures of the steps go to <build>/screenshots/first-run-*.png.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/CodeSign/signature.h"
#include "Platform/Preferences/preferences.h"
#include "app_on_x.h"
#include "helper_install_fixture.h"

namespace nv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nv::helper::test;

constexpr const char* kPkg = "/Applications/Nuvro.app/Contents/Resources/Nuvro-System.pkg";

class FirstRunTest : public HelperInstallRoot {
 protected:
  void beforeManager() override {
    HelperInstallRoot::beforeManager();
    if (HasFatalFailure()) return;
    // The microphone permission service, started on demand; its agent allows.
    fs::create_directories(path("/usr/libexec"));
    fs::copy_file(NV_PRIVACYD, path("/usr/libexec/nuvro-privacyd"));
    fs::create_directories(path("/Library/LaunchDaemons"));
    fs::copy_file(NV_PRIVACYD_PLIST, path("/Library/LaunchDaemons/com.nuvro.privacyd.plist"));
    sys.writeSystemFile("/etc/nuvro-privacy/consent", "allow");
  }
  void SetUp() override {
    HelperInstallRoot::SetUp();
    if (HasFatalFailure()) return;
    const fs::path app = path(kApp);
    fs::create_directories(app.parent_path());
    fs::copy_file(NV_NUVRO_APP, app, fs::copy_options::overwrite_existing);
    std::string error;
    ASSERT_TRUE(codesign::signFile(app, "com.nuvro.app", pki.developer("Q3ZL8T5MXR"), &error))
        << error;
    buildPackage(kPkg, {"", "", &installer});
    sys.writeSystemFile(std::string(kBundle) + "/Contents/Resources/manifest.json", "{}");
    registerHelper();

    // The console user's home with the crash-report question answered once (its panel is the
    // consent test's), and nothing else: no wizard progress.
    const auto user = nv::test::consoleTestAccount();
    home_ = sys.base() / "first-run-home";
    const fs::path preferences = home_ / "Library/Preferences";
    fs::create_directories(preferences);
    {
      prefs::Preferences defaults("com.nuvro.app", preferences / "com.nuvro.app.plist");
      ASSERT_TRUE(defaults.set("com.nuvro.telemetryEnabled", false));
    }
    shots_ = sys.base() / "first-run-shots";
    fs::create_directories(shots_);
    for (const fs::path& p :
         {home_, home_ / "Library", preferences, preferences / "com.nuvro.app.plist", shots_}) {
      ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0) << p;
    }
    app_ = std::make_unique<nv::test::AppOnX>(app, home_, sys.base() / "first-run-scratch");
    ASSERT_TRUE(app_->ok()) << app_->error();
  }
  void TearDown() override {
    app_.reset();
    HelperInstallRoot::TearDown();
  }
  std::string history() const {
    return app_->history() + "--- install log\n" + readSystemFile("/var/log/nuvro-install.log") +
           "--- helper\n" + helperLog();
  }

  fs::path home_;
  fs::path shots_;
  std::unique_ptr<nv::test::AppOnX> app_;
};

TEST_F(FirstRunTest, WalkedWithReturnFromInstallToFinish) {
  app_->start({"--walk-wizard", shots_.string()});
  ASSERT_TRUE(app_->expect("wizard installDriver", 30s).has_value()) << history();
  ASSERT_TRUE(app_->expect("wizard press Return on installDriver", 10s).has_value()) << history();
  ASSERT_TRUE(app_->expect("wizard microphonePermission", 120s).has_value()) << history();
  EXPECT_TRUE(fs::exists(path("/Library/LaunchAgents/com.nuvro.daemon.plist")));
  EXPECT_TRUE(fs::exists(path("/Library/Audio/Plug-Ins/HAL/Nuvro.driver")));
  prefs::Preferences defaults("com.nuvro.app", home_ / "Library/Preferences/com.nuvro.app.plist");
  const std::optional<plist::Data> progress = defaults.dataValue("com.nuvro.onboardingProgress");
  ASSERT_TRUE(progress.has_value()) << history();
  EXPECT_NE(std::string(progress->begin(), progress->end()).find("\"microphonePermission\""),
            std::string::npos);

  for (const char* line :
       {"wizard press Return on microphonePermission", "wizard microphoneAndStrength",
        "wizard audioTest", "wizard click Run diagnostics", "wizard audioTest-report",
        "wizard completion", "wizard closed"}) {
    ASSERT_TRUE(app_->expect(line, 60s).has_value()) << line << "\n" << history();
  }
  const std::optional<plist::Data> finished = defaults.dataValue("com.nuvro.onboardingProgress");
  ASSERT_TRUE(finished.has_value());
  EXPECT_NE(std::string(finished->begin(), finished->end()).find("\"completed\""),
            std::string::npos);
  fs::create_directories(NUVRO_SCREENSHOT_DIR);
  for (const auto& entry : fs::directory_iterator(shots_)) {
    if (entry.path().extension() != ".png") continue;
    fs::copy_file(
        entry.path(),
        fs::path(NUVRO_SCREENSHOT_DIR) / ("first-run-" + entry.path().filename().string()),
        fs::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace nv::app
