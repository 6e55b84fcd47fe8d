// Install, rollback and uninstall as the system does them, in a temporary system root with the
// real stand-ins: the app (a signed client) obtains the right and calls nuvro-helper, started on
// demand by the service manager; the helper checks the package with pkgutil, runs installer,
// launchctl, killall and dscl; the broker, the audio server (a service manager job, so killall
// brings it back with the driver) and the daemon's agent then run. The package is made here,
// signed by an installer certificate of the test PKI, whose authorities the helper's trust
// settings name. Package trust is also checked as a table over packages signed in other ways.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "Helper/AudioActivity.h"
#include "Helper/PkgVerifier.h"
#include "Platform/CodeSign/installer_identity.h"
#include "Platform/CodeSign/ossl.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/Package/package_format.h"
#include "Platform/Preferences/plist_value.h"
#include "Platform/Xpc/service_path.h"
#include "Helper/NuvroHelperXPC.h"
#include "driver_log.h"
#include "helper_install_fixture.h"
#include "system_tools.h"

namespace nv::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nv::helper::test;
using nv::test::ChildProcess;

constexpr const char* kPkg = "/Applications/Nuvro.app/Contents/Resources/Nuvro-System.pkg";
const std::vector<std::string> kComponents = {
    "/Library/Audio/Plug-Ins/HAL/Nuvro.driver", "/Library/PrivilegedHelperTools/nuvro-broker",
    "/Library/LaunchDaemons/com.nuvro.broker.plist", "/Library/LaunchAgents/com.nuvro.daemon.plist"};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HelperInstallTest : public HelperInstallRoot {
 protected:
  // Every file below the component paths: path -> (mode, bytes); links as their target.
  std::map<std::string, std::string> componentFiles() const {
    std::map<std::string, std::string> out;
    for (const std::string& c : kComponents) {
      const fs::path top = path(c.c_str());
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(top, ec))) continue;
      auto add = [&](const fs::path& p) {
        struct stat st{};
        lstat(p.c_str(), &st);
        std::string what = std::to_string(st.st_mode) + ":";
        what += S_ISLNK(st.st_mode) ? fs::read_symlink(p).string()
                                    : S_ISREG(st.st_mode) ? readFile(p) : std::string();
        out[p.string()] = what;
      };
      add(top);
      if (fs::is_directory(fs::symlink_status(top))) {
        for (auto& e : fs::recursive_directory_iterator(top)) add(e.path());
      }
    }
    return out;
  }

  std::string daemonLog() const {
    return readSystemFile("/Users/" + nv::test::consoleTestUserName() +
                          "/Library/Logs/Nuvro/nuvro-daemon.err.log");
  }
  std::string guiTarget(const std::string& label) const {
    return "gui/" + std::to_string(nv::test::consoleTestAccount().uid) + "/" + label;
  }

  // The app: asks the helper's version first (which starts it, and it registers its right), then
  // obtains the right and installs the package.
  std::string installAsTheApp(ChildProcess& app) {
    EXPECT_EQ(ask(app, "ping"), kPingReply);
    EXPECT_EQ(ask(app, "authorize"), "status 0");
    return ask(app, std::string("install ") + kPkg + " {}");
  }

};

const std::string kInstalled = R"({"code":"ok","changed":["driver","broker","daemon_agent"]})";

TEST_F(HelperInstallTest, InstallPutsTheComponentsInPlaceAndTheyRun) {
  buildPackage(kPkg, {"", "", &installer});
  registerHelper();
  ChildProcess& app = client(kApp);
  ASSERT_EQ(installAsTheApp(app), kInstalled) << readSystemFile("/var/log/nuvro-install.log");
  for (const std::string& c : kComponents) EXPECT_TRUE(fs::exists(path(c.c_str()))) << c;

  // The broker runs (its active file), the audio server came back with the driver, and the
  // daemon's agent runs in the console user's session.
  EXPECT_TRUE(nv::test::eventually([&] { return fs::exists(path("/private/var/run/nuvro/active.json")); }, 20s));
  EXPECT_EQ(launchctlPrint("system/com.nuvro.broker"), 0);
  EXPECT_TRUE(nv::test::eventually(
      [&] { return nv::test::driverHoldsRing(readSystemFile("/var/log/coreaudiod.log")); },
      30s))
      << readSystemFile("/var/log/coreaudiod.log");
  EXPECT_EQ(launchctlPrint(guiTarget("com.nuvro.daemon")), 0);
  EXPECT_TRUE(nv::test::eventually(
      [&] { return daemonLog().find("started (control plane") != std::string::npos; }, 30s))
      << daemonLog();

  const std::string log = readSystemFile("/var/log/nuvro-install.log");
  EXPECT_NE(log.find("package trusted: Developer ID Installer: Test Maker (Q3ZL8T5MXR)"), std::string::npos) << log;
  EXPECT_NE(log.find("coreaudiod restart rc=0"), std::string::npos) << log;
  EXPECT_NE(log.find("daemon bootstrap " + guiTarget("").substr(0, guiTarget("").size() - 1) + " rc=0"),
            std::string::npos)
      << log;
  // The staging copy is gone; the snapshot of this install stays.
  EXPECT_TRUE(fs::is_empty(path("/var/db/nuvro/install-staging")));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("/var/db/nuvro/install-rollback")), {}), 1);
}

TEST_F(HelperInstallTest, AScriptFailingAfterThePayloadIsRolledBackToTheExactEarlierFiles) {
  buildPackage(kPkg, {"", "", &installer});
  registerHelper();
  ChildProcess& app = client(kApp);
  ASSERT_EQ(installAsTheApp(app), kInstalled);
  const auto before = componentFiles();
  ASSERT_FALSE(before.empty());

  // The next package writes another broker, then its postinstall script fails.
  buildPackage(kPkg, {"#!/bin/sh\necho not the broker\n", "#!/bin/sh\nexit 3\n", &installer});
  EXPECT_EQ(ask(app, std::string("install ") + kPkg + " {}"),
            R"({"code":"rolled_back","log_path":"/var/log/nuvro-install.log"})");
  EXPECT_EQ(componentFiles(), before);
  EXPECT_NE(readSystemFile("/var/log/nuvro-install.log").find("installer failed; rolling back from "),
            std::string::npos);
  // And the restored broker runs again.
  EXPECT_TRUE(nv::test::eventually([&] { return launchctlPrint("system/com.nuvro.broker") == 0; }));
}

TEST_F(HelperInstallTest, UninstallLeavesNothing) {
  buildPackage(kPkg, {"", "", &installer});
  registerHelper();
  ChildProcess& app = client(kApp);
  ASSERT_EQ(installAsTheApp(app), kInstalled);
  ASSERT_TRUE(nv::test::eventually([&] { return fs::exists(path("/private/var/run/nuvro/active.json")); }, 20s));
  sys.writeSystemFile("/private/var/tmp/nuvro-daemon.lock", "");

  EXPECT_EQ(ask(app, "prepare"), R"({"code":"ok","gui_app_path":"/Applications/Nuvro.app"})")
      << readSystemFile("/var/log/nuvro-uninstall.log");
  for (const std::string& p : kComponents) EXPECT_FALSE(fs::exists(fs::symlink_status(path(p.c_str())))) << p;
  for (const char* p : {"/private/var/run/nuvro", "/private/var/tmp/nuvro-daemon.lock", "/var/db/nuvro"}) {
    EXPECT_FALSE(fs::exists(path(p))) << p;
  }
  EXPECT_NE(nv::test::runSystemTool("/usr/sbin/pkgutil", {"--pkg-info", "com.nuvro.pkg"}).status, 0);
  EXPECT_EQ(launchctlPrint("system/com.nuvro.broker"), 113);
  EXPECT_EQ(launchctlPrint(guiTarget("com.nuvro.daemon")), 113);
  // The app asks for its bundle and the helper's own removal last: the helper answers, then
  // unregisters itself and is gone for good.
  EXPECT_EQ(ask(app, "remove /Applications/Nuvro.app"), "true");
  EXPECT_FALSE(fs::exists(path(kBundle)));
  EXPECT_EQ(ask(app, "finalize"), "true");
  EXPECT_TRUE(nv::test::eventually([&] { return launchctlPrint("system/com.nuvro.helper") == 113; }, 20s));
  EXPECT_FALSE(fs::exists(nv::xpc::servicePath(kNuvroHelperMachService, nv::xpc::Domain::system())));
}

TEST_F(HelperInstallTest, AudioInUseIsAnsweredUnlessTheInterruptionIsAccepted) {
  buildPackage(kPkg, {"", "", &installer});
  registerHelper();
  ChildProcess& app = client(kApp);
  EXPECT_EQ(ask(app, "ping"), kPingReply);
  EXPECT_EQ(ask(app, "authorize"), "status 0");
  // A call application records the microphone.
  ASSERT_TRUE(nv::test::eventually(
      [&] { return fs::exists(path("/var/run/nuvro-audio/coreaudiod.sock")); }, 20s));
  ChildProcess recorder(NV_AUDIO_RECORD,
                        {"-d", "mic", "-s", "60", "-o", (sys.base() / "call.wav").string()},
                        ChildProcess::Options{0, 0, false});
  // The helper's own question, asked here of the same audio server.
  const AudioActivity audio(std::make_shared<CoreAudioDeviceEnumerator>());
  ASSERT_TRUE(nv::test::eventually([&] { return audio.anyDeviceRunning(); }, 20s))
      << "the recording did not start";
  EXPECT_EQ(ask(app, std::string("install-noaccept ") + kPkg + " {}"), R"({"code":"audio_active"})");
  for (const std::string& c : kComponents) EXPECT_FALSE(fs::exists(path(c.c_str()))) << c;
  EXPECT_EQ(ask(app, std::string("install ") + kPkg + " {}"), kInstalled);
}

// Trust over real packages and the real pkgutil, without the rest of the system.
class PackageTrustTable : public nv::test::BrokerSysRoot {};

TEST_F(PackageTrustTable, OnlyTheMakersInstallerPackageChainedToTheKnownAuthoritiesIsTrusted) {
  ASSERT_TRUE(nv::test::installSystemTools());
  codesign::test::TestPki foreign("Foreign Root");
  foreign.trust(true);  // trusted by the machine as a platform anchor, but not one the helper knows
  const TrustAnchors anchors{codesign::fingerprintSha256(pki.developerCa.cert.get()), "",
                             codesign::fingerprintSha256(pki.root.cert.get())};
  const auto rightTeam = codesign::createInstallerLeaf(pki.developerCa, "Test Maker", "Q3ZL8T5MXR");
  const auto otherTeam = codesign::createInstallerLeaf(pki.developerCa, "Other Maker", "ABCDE12345");
  const auto application = pki.developer();
  const auto foreignInstaller = codesign::createInstallerLeaf(foreign.developerCa, "Test Maker", "Q3ZL8T5MXR");

  const fs::path root = sys.base() / "payload";
  fs::create_directories(root / "Library");
  std::ofstream(root / "Library/file") << "payload";
  auto make = [&](const std::string& name, const codesign::Identity* signer) {
    const fs::path out = path(("/pkgs/" + name + ".pkg").c_str());
    fs::create_directories(out.parent_path());
    std::string manifest, error;
    EXPECT_TRUE(nv::package::writePackage({root, {}, {{"identifier", "com.nuvro.pkg"}, {"version", "1.0"}, {"driver_version", "1.0"}}}, signer, out,
                                          &manifest, &error))
        << error;
    return "/pkgs/" + name + ".pkg";
  };
  struct Case {
    std::string pkg;
    bool trusted;
    NuvroPkgDistrust reason;
  };
  std::vector<Case> cases = {
      {make("right-team", &rightTeam), true, {}},
      {make("other-team", &otherTeam), false, NuvroPkgDistrust::wrongTeam},
      {make("application", &application), false, NuvroPkgDistrust::notDeveloperID},
      {make("foreign-root", &foreignInstaller), false, NuvroPkgDistrust::unknownAuthority},
      {make("unsigned", nullptr), false, NuvroPkgDistrust::unsigned_},
  };
  // Tampered after signing: one byte of the manifest changed.
  const std::string tampered = make("tampered", &rightTeam);
  std::string bytes = readFile(path(tampered.c_str()));
  const size_t at = bytes.find("\"1.0\"");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = '9';
  std::ofstream(path(tampered.c_str()), std::ios::binary | std::ios::trunc) << bytes;
  cases.push_back({tampered, false, NuvroPkgDistrust::notDeveloperID});

  PkgVerifier verifier(std::make_shared<RealProcessRunner>(), anchors);
  for (const Case& c : cases) {
    const NuvroPkgTrust t = verifier.verify(c.pkg, "Q3ZL8T5MXR");
    EXPECT_EQ(t.trusted, c.trusted) << c.pkg << ": " << t.detail;
    if (!c.trusted) {
      EXPECT_EQ(t.reason, c.reason) << c.pkg << ": " << t.detail;
    }
  }
  // The same packages with the shipped anchors: nothing made here is trusted.
  PkgVerifier shipped(std::make_shared<RealProcessRunner>(),
                      TrustAnchors{std::string(kDefaultCA_G2), std::string(kDefaultCA_G1),
                                   std::string(kDefaultROOT_CA)});
  EXPECT_EQ(shipped.verify(cases[0].pkg, "Q3ZL8T5MXR").reason, NuvroPkgDistrust::unknownAuthority);
}

}  // namespace
}  // namespace nv::helper
