// The app's system-component flows end to end in a temporary system root: the headless app (the
// real model, its helper client and flows, signed as the app, run as the console user) against
// nuvro-helper started on demand by the service manager, the authorization service with its
// agent answering for the administrator, and the system tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "App/System/HelperReplies.h"
#include "driver_log.h"
#include "helper_install_fixture.h"

namespace nv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nv::helper::test;

constexpr const char* kPkg = "/Applications/Nuvro.app/Contents/Resources/Nuvro-System.pkg";
constexpr const char* kDriver = "/Library/Audio/Plug-Ins/HAL/Nuvro.driver";

class AppSystemComponentsTest : public HelperInstallRoot {
 protected:
  void SetUp() override {
    HelperInstallRoot::SetUp();
    if (HasFatalFailure()) return;
    installApp(NV_HEADLESS_SYSTEM_APP, kApp);
    if (HasFatalFailure()) return;
  }
  // The next install or repair's text, after "installing 1".
  std::string installText(nv::test::ChildProcess& app, const std::string& command) {
    app.writeLine(command);
    EXPECT_TRUE(until(app, "installing 1")) << transcript();
    std::optional<std::string> message;
    while ((message = until(app, "installMessage ", 120s)) && *message == "installMessage none") {
    }
    return message ? message->substr(std::string("installMessage ").size()) : "(no answer)";
  }
};

// Install through the helper with the administrator's approval: the broker, the driver in the
// audio server and the daemon run. Then a repair after the driver was deleted, and a package
// whose script fails, rolled back.
TEST_F(AppSystemComponentsTest, InstallRepairAndRollback) {
  buildPackage(kPkg, {"", "", &installer});
  sys.writeSystemFile(std::string(kBundle) + "/Contents/Resources/manifest.json", "{}");
  registerHelper();
  nv::test::ChildProcess& app = client(kApp);
  ASSERT_EQ(installText(app, "install"), "Driver installed.")
      << transcript() << readSystemFile("/var/log/nuvro-install.log");
  EXPECT_TRUE(nv::test::eventually(
      [&] { return fs::exists(path("/private/var/run/nuvro/active.json")); }, 20s));
  EXPECT_EQ(launchctlPrint("system/com.nuvro.broker"), 0);
  EXPECT_TRUE(nv::test::eventually(
      [&] {
        return nv::test::driverHoldsRing(readSystemFile("/var/log/coreaudiod.log"));
      },
      30s))
      << readSystemFile("/var/log/coreaudiod.log");
  const std::string agent =
      "gui/" + std::to_string(nv::test::consoleTestAccount().uid) + "/com.nuvro.daemon";
  EXPECT_EQ(launchctlPrint(agent), 0);
  // A call application records one second from the virtual microphone.
  const fs::path take = path("/take.wav");
  nv::test::ChildProcess recorder(NV_AUDIO_RECORD,
                                  {"-d", "com.nuvro.device.mic", "-s", "1", "-o", take.string()},
                                  nv::test::ChildProcess::Options{0, 0, false});
  EXPECT_EQ(recorder.waitExit(30s), 0);
  // 48 kHz mono float: well over half a second of frames after the header.
  EXPECT_GT(fs::exists(take) ? fs::file_size(take) : 0, 44u + 24000u * 4u);

  // Repair: the driver bundle is gone; the same button puts it back.
  fs::remove_all(path(kDriver));
  EXPECT_EQ(installText(app, "install"), "Driver installed.")
      << transcript() << readSystemFile("/var/log/nuvro-install.log");
  EXPECT_TRUE(fs::exists(path(kDriver)));

  // A package whose script fails after the payload: rolled back, and the app says so.
  buildPackage(kPkg, {"", "#!/bin/sh\nexit 3\n", &installer});
  EXPECT_EQ(installText(app, "install"),
            "Install failed and was rolled back — see /var/log/nuvro-install.log.")
      << transcript();
  EXPECT_TRUE(fs::exists(path(kDriver)));
  app.writeLine("quit");
  EXPECT_EQ(app.waitExit(10s), 0);
}

// A new user's first run: the wizard opens at the driver step with nothing stored; the install
// through the helper brings the daemon up, and its status replies move the wizard on to the
// permission step (the app has no microphone grant yet) and store that progress.
TEST_F(AppSystemComponentsTest, FirstRunInstallMovesTheWizardOn) {
  buildPackage(kPkg, {"", "", &installer});
  sys.writeSystemFile(std::string(kBundle) + "/Contents/Resources/manifest.json", "{}");
  registerHelper();
  // The console user's defaults live in a home of their own, as on a real machine.
  const fs::path preferences = fs::path(std::getenv("HOME")) / "Library/Preferences";
  fs::create_directories(preferences);
  const nv::test::Account user = nv::test::consoleTestAccount();
  for (const fs::path& dir :
       {preferences.parent_path().parent_path(), preferences.parent_path(), preferences}) {
    ASSERT_EQ(::chown(dir.c_str(), user.uid, user.gid), 0) << dir;
  }
  nv::test::ChildProcess& app = client(kApp);
  app.writeLine("connect");
  app.writeLine("onboard");
  ASSERT_TRUE(until(app, "onboardingShown")) << transcript();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "onboardingStep installDriver"), seen.end())
      << transcript();
  app.writeLine("progress");
  EXPECT_EQ(until(app, "progress "), "progress none") << transcript();

  ASSERT_EQ(installText(app, "install"), "Driver installed.")
      << transcript() << readSystemFile("/var/log/nuvro-install.log");
  EXPECT_TRUE(until(app, "onboardingStep microphonePermission", 90s)) << transcript();
  app.writeLine("progress");
  EXPECT_EQ(until(app, "progress "), "progress microphonePermission") << transcript();
  app.writeLine("quit");
  EXPECT_EQ(app.waitExit(10s), 0);
}

// A package the helper cannot trust: the app shows why and stays usable.
TEST_F(AppSystemComponentsTest, UntrustedPackageIsReported) {
  sys.writeSystemFile(std::string(kBundle) + "/Contents/Resources/Nuvro-System.pkg", "not a pkg");
  sys.writeSystemFile(std::string(kBundle) + "/Contents/Resources/manifest.json", "{}");
  registerHelper();
  nv::test::ChildProcess& app = client(kApp);
  app.writeLine("install");
  ASSERT_TRUE(until(app, "installing 1"));
  std::optional<std::string> message;
  while ((message = until(app, "installMessage ")) && *message == "installMessage none") {
  }
  ASSERT_TRUE(message) << transcript();
  EXPECT_EQ(
      message->rfind("installMessage Nuvro refused to install its system components because ", 0),
      0u)
      << *message << "\n"
      << readSystemFile("/var/log/nuvro-install.log");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "installing 0"), seen.end()) << transcript();
  app.writeLine("quit");
  EXPECT_EQ(app.waitExit(10s), 0);
}

// Uninstall: the helper removes the components, the app's bundle goes through the helper (the
// console user may not write /Applications), the helper ends its own registration, the app quits.
TEST_F(AppSystemComponentsTest, UninstallRemovesTheAppAndQuits) {
  buildPackage(kPkg, {"", "", &installer});
  sys.writeSystemFile(std::string(kBundle) + "/Contents/Resources/manifest.json", "{}");
  registerHelper();
  nv::test::ChildProcess& app = client(kApp);
  ASSERT_EQ(installText(app, "install"), "Driver installed.") << transcript();
  app.writeLine("uninstall");
  ASSERT_TRUE(until(app, "terminated", 90s))
      << transcript() << readSystemFile("/var/log/nuvro-uninstall.log") << helperLog();
  EXPECT_EQ(app.waitExit(10s), 0);
  EXPECT_FALSE(fs::exists(path(kBundle)));
  for (const char* component : {kDriver, "/Library/PrivilegedHelperTools/nuvro-broker",
                                "/Library/LaunchDaemons/com.nuvro.broker.plist",
                                "/Library/LaunchAgents/com.nuvro.daemon.plist"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(component)))) << component;
  }
  EXPECT_EQ(launchctlPrint("system/com.nuvro.broker"), 113);
  EXPECT_TRUE(
      nv::test::eventually([&] { return launchctlPrint("system/com.nuvro.helper") == 113; }, 20s));
}

}  // namespace
}  // namespace nv::app
