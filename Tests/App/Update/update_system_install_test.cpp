// A system update end to end: the headless app (the real model, update client, helper client and
// system-component flows, signed as the app, run as the console user) finds a release flagged
// "nuvro:system-update" on 127.0.0.1 and stages it for the quit; the quit swaps the bundle in;
// the next launch, as the new version, hands the bundle's system package to the real helper,
// which installs it, and the daemon's agent runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "App/Update/PendingUpdateStore.h"
#include "Platform/Preferences/plist_value.h"
#include "Platform/Update/bundle_install.h"
#include "helper_install_fixture.h"
#include "release_server.h"
#include "update_fixtures.h"

namespace nv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nv::helper::test;

constexpr const char* kPkg = "/Applications/Nuvro.app/Contents/Resources/Nuvro-System.pkg";

class UpdateSystemInstallTest : public HelperInstallRoot {
 protected:
  void SetUp() override {
    HelperInstallRoot::SetUp();
    if (HasFatalFailure()) return;
    bundle = path(kBundle);
    buildPackage(kPkg, {"", "", &installer});
    sys.writeSystemFile(std::string(kBundle) + "/Contents/Resources/manifest.json", "{}");
    writeInfo(bundle, "100", "1.0");
    installApp(NV_HEADLESS_UPDATE_APP, kApp);
    if (HasFatalFailure()) return;
    registerHelper();
    // The app's defaults (the pending-update record) are in the console user's home.
    const auto user = nv::test::consoleTestAccount();
    const fs::path home = path(("/Users/" + nv::test::consoleTestUserName()).c_str());
    fs::create_directories(home);
    chownTree(home, user.uid, user.gid);
    const char* old = std::getenv("HOME");
    savedHome = old != nullptr ? old : "";
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    HelperInstallRoot::TearDown();
    if (!savedHome.empty()) ::setenv("HOME", savedHome.c_str(), 1);
  }

  // The bundle's Info.plist, naming this test's feed and key, without scheduled checks.
  void writeInfo(const fs::path& at, const std::string& version, const std::string& display) {
    plist::Dictionary info{{"CFBundleIdentifier", "com.nuvro.app"},
                           {"CFBundleVersion", version},
                           {"CFBundleShortVersionString", display},
                           {"CFBundleExecutable", "nuvro-app"},
                           {"NuvroUpdateFeedURL", server.url("/appcast.xml")},
                           {"NuvroUpdatePublicEDKey", server.keys.publicKey},
                           {"NuvroUpdateCheckInterval", int64_t{0}}};
    ASSERT_TRUE(plist::writeFileAtomic(at / "Contents/Info.plist", plist::Value(info), 0644));
  }

  static void chownTree(const fs::path& top, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(top.c_str(), uid, gid), 0) << top;
    for (const auto& e : fs::recursive_directory_iterator(top))
      ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }

  nv::test::ReleaseServer server{sys.base()};
  fs::path bundle;
  std::string savedHome;
};

TEST_F(UpdateSystemInstallTest, SystemUpdateInstalledOnQuitThenThroughTheHelperAtTheNextLaunch) {
  // The release: the same app, helper, daemon and package, as version 200 ("2.0").
  server.publish({"200", "2.0", "<nuvro:system-update>true</nuvro:system-update>"},
                 [&](const fs::path& next) {
                   for (const auto& e : fs::recursive_directory_iterator(bundle)) {
                     const fs::path to = next / fs::relative(e.path(), bundle);
                     if (e.is_symlink()) continue;
                     if (e.is_directory())
                       fs::create_directories(to);
                     else
                       fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
                   }
                   writeInfo(next, "200", "2.0");
                 });
  // The user updates the app it owns (as an administrator who installed it would).
  const auto user = nv::test::consoleTestAccount();
  chownTree(path("/Applications"), user.uid, user.gid);

  nv::test::ChildProcess& first = client(kApp);
  first.writeLine("check");
  ASSERT_TRUE(until(first, "update ready 2.0")) << transcript();
  first.writeLine("quit");
  ASSERT_TRUE(until(first, "quit installed")) << transcript();
  first.waitExit();
  const auto info = update::readBundleInfo(bundle);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "200");
  // Nothing of the system components yet.
  EXPECT_NE(launchctlPrint("system/com.nuvro.broker"), 0);

  // Code the service manager runs as root must be root's alone: the bundle goes back to root, as
  // a privileged installer would leave it.
  chownTree(path("/Applications"), 0, 0);
  nv::test::ChildProcess& second = client(kApp);
  ASSERT_TRUE(until(second, "pending system 2.0")) << transcript();
  ASSERT_TRUE(until(second, "update installing")) << transcript();
  const auto settled = until(second, "update ", 120s);
  EXPECT_EQ(settled, "update idle")
      << transcript() << helperLog() << readSystemFile("/var/log/nuvro-install.log");
  EXPECT_TRUE(
      nv::test::eventually([&] { return launchctlPrint("system/com.nuvro.broker") == 0; }, 20s));
  EXPECT_TRUE(nv::test::eventually(
      [&] { return launchctlPrint("gui/" + std::to_string(user.uid) + "/com.nuvro.daemon") == 0; },
      20s));
  second.writeLine("quit");
  ASSERT_TRUE(until(second, "quit installed")) << transcript();
  second.waitExit();

  // The record is gone: a third launch installs nothing.
  nv::test::ChildProcess& third = client(kApp);
  EXPECT_TRUE(until(third, "pending none")) << transcript();
  EXPECT_FALSE(until(third, "update ", 3s)) << transcript();
  third.writeLine("quit");
  EXPECT_TRUE(until(third, "quit installed")) << transcript();
}

}  // namespace
}  // namespace nv::app
