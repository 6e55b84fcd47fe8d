// Install, rollback and uninstall as the system does them, in a temporary system root with the
// real stand-ins: the app (a signed client) obtains the right and calls nuvro-helper, started on
// demand by the service manager; the helper checks the package with pkgutil, runs installer,
// launchctl, killall and dscl; the broker, the audio server (a service manager job, so killall
// brings it back with the driver) and the daemon's agent then run. The package is made here,
// signed by an installer certificate of the test PKI, whose authorities the helper's trust
// settings name. Package trust is also checked as a table over packages signed in other ways.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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
#include "small_disk.h"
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
    "/Library/PrivilegedHelperTools/nuvro-broker.sig",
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

  // The pid launchctl prints for a running job; 0 when it does not run.
  pid_t jobPid(const std::string& target) {
    const std::string out = nv::test::runSystemTool("/bin/launchctl", {"print", target}).output;
    const size_t at = out.find("pid = ");
    return at == std::string::npos ? 0 : pid_t(std::stol(out.substr(at + 6)));
  }
  // Processes in the process group (none left when the group is gone).
  static size_t inGroup(pid_t group) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      long ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp == group && state != "Z") ++n;
    }
    return n;
  }
  static bool alive(pid_t pid) { return kill(pid, 0) == 0; }
  // Names beside the components that an installer or a restore writes before renaming.
  std::vector<std::string> halfWritten() const {
    std::vector<std::string> out;
    for (const char* folder : {"/Library/Audio/Plug-Ins/HAL", "/Library/PrivilegedHelperTools",
                               "/Library/LaunchDaemons", "/Library/LaunchAgents"}) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(path(folder), ec)) {
        if (e.path().filename().string().find(".installing-") != std::string::npos) {
          out.push_back(e.path().string());
        }
      }
    }
    return out;
  }
  // What must be true after any fault once the helper has started again: nothing staged, no
  // operation in flight, nothing half written.
  void expectNothingLeftInFlight() {
    EXPECT_TRUE(fs::is_empty(path("/var/db/nuvro/install-staging")) ||
                !fs::exists(path("/var/db/nuvro/install-staging")));
    EXPECT_FALSE(fs::exists(path("/var/db/nuvro/in-flight.json")));
    EXPECT_EQ(halfWritten(), std::vector<std::string>{});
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

TEST_F(HelperInstallTest, AFirstInstallWhoseScriptFailsLeavesNothingInstalledOrRunning) {
  buildPackage(kPkg, {"", "#!/bin/sh\nexit 3\n", &installer});
  registerHelper();
  ChildProcess& app = client(kApp);
  EXPECT_EQ(installAsTheApp(app), R"({"code":"rolled_back","log_path":"/var/log/nuvro-install.log"})")
      << readSystemFile("/var/log/nuvro-install.log");
  EXPECT_TRUE(componentFiles().empty());
  EXPECT_FALSE(fs::exists(path("/Library/PrivilegedHelperTools/nuvro-broker.sig")));
  EXPECT_EQ(launchctlPrint("system/com.nuvro.broker"), 113);
  EXPECT_EQ(launchctlPrint(guiTarget("com.nuvro.daemon")), 113);
  EXPECT_TRUE(fs::is_empty(path("/var/db/nuvro/install-staging")));
}

// A repair on a nearly full /Library: refused before anything is touched when the payload
// cannot fit, and rolled back to the same bytes when the disk fills while it is written.
TEST_F(HelperInstallTest, ARepairOnAFullDiskLeavesTheEarlierInstallationWholeAndRunning) {
  buildPackage(kPkg, {"", "", &installer});
  registerHelper();
  ChildProcess& app = client(kApp);
  ASSERT_EQ(installAsTheApp(app), kInstalled);
  uint64_t installed = 0;
  for (auto& e : fs::recursive_directory_iterator(path("/Library"))) {
    if (e.is_regular_file()) installed += e.file_size();
  }
  nv::test::SmallDisk disk(path("/Library"), 2 * installed + (4 << 20));
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  ASSERT_EQ(disk.error(), "");
  const auto before = componentFiles();
  ASSERT_TRUE(nv::test::eventually([&] { return jobPid("system/com.nuvro.broker") != 0; }));
  const pid_t broker = jobPid("system/com.nuvro.broker");

  // Found before the start: the disk that is full is named, nothing changes, the broker is the
  // same process.
  ASSERT_TRUE(disk.fillLeaving(installed / 2));
  EXPECT_EQ(ask(app, std::string("install ") + kPkg + " {}"),
            R"({"code":"disk_full","folder":"/Library/Audio/Plug-Ins/HAL","log_path":"/var/log/nuvro-install.log"})")
      << readSystemFile("/var/log/nuvro-install.log");
  EXPECT_EQ(componentFiles(), before);
  EXPECT_EQ(jobPid("system/com.nuvro.broker"), broker);
  expectNothingLeftInFlight();

  // Met while the payload is written: a preinstall script takes the rest of the disk.
  disk.drain();
  {
    PkgSpec spec{"", "", &installer};
    spec.preinstall =
        "#!/bin/sh\ndd if=/dev/zero of=\"$DSTROOT/Library/filler\" bs=4096 2>/dev/null\nexit 0\n";
    buildPackage(kPkg, spec);
  }
  EXPECT_EQ(ask(app, std::string("install ") + kPkg + " {}"),
            R"({"code":"rolled_back","log_path":"/var/log/nuvro-install.log"})")
      << readSystemFile("/var/log/nuvro-install.log");
  fs::remove(path("/Library/filler"));
  EXPECT_EQ(componentFiles(), before);
  EXPECT_TRUE(nv::test::eventually([&] { return jobPid("system/com.nuvro.broker") != 0; }));
  expectNothingLeftInFlight();
}

// A full staging folder is the machine's disk, not an altered app.
TEST_F(HelperInstallTest, AFullStagingFolderIsReportedAsAFullDisk) {
  buildPackage(kPkg, {"", "", &installer});
  nv::test::SmallDisk disk(path("/var/db/nuvro"), 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  registerHelper();
  ChildProcess& app = client(kApp);
  EXPECT_EQ(installAsTheApp(app),
            R"({"code":"disk_full","folder":"/var/db/nuvro/install-staging","log_path":"/var/log/nuvro-install.log"})")
      << readSystemFile("/var/log/nuvro-install.log");
  EXPECT_TRUE(componentFiles().empty());
}

// kill -9 of the helper while its installer runs a script: the installer and the script end
// with it, and the next start of the helper rolls the first install back, leaving nothing.
TEST_F(HelperInstallTest, AKilledHelperTakesItsInstallerAlongAndTheNextStartRollsBack) {
  PkgSpec spec{"", "", &installer};
  spec.postinstall =
      "#!/bin/sh\necho \"$$ $PPID\" > \"$DSTROOT/var/tmp/postinstall.pids\"\nsleep 120\n";
  buildPackage(kPkg, spec);
  fs::create_directories(path("/var/tmp"));
  registerHelper();
  ChildProcess& app = client(kApp);
  EXPECT_EQ(ask(app, "ping"), kPingReply);
  EXPECT_EQ(ask(app, "authorize"), "status 0");
  app.writeLine(std::string("install ") + kPkg + " {}");
  ASSERT_TRUE(nv::test::eventually(
      [&] { return readSystemFile("/var/tmp/postinstall.pids").find(' ') != std::string::npos; },
      60s));
  std::istringstream pids(readSystemFile("/var/tmp/postinstall.pids"));
  pid_t script = 0, installerPid = 0;
  pids >> script >> installerPid;
  ASSERT_GT(script, 0);
  ASSERT_FALSE(componentFiles().empty()) << "the payload landed before the script";
  const pid_t helper = jobPid("system/com.nuvro.helper");
  ASSERT_GT(helper, 0);
  ASSERT_EQ(kill(helper, SIGKILL), 0);

  EXPECT_TRUE(nv::test::eventually(
      [&] { return !alive(script) && !alive(installerPid) && inGroup(script) == 0; }, 30s))
      << "the installer or its script outlived the helper";
  EXPECT_EQ(app.readLine(60s).value_or("").rfind("error:", 0), 0u);

  // The next start of the helper settles what was in flight before it serves.
  ChildProcess& again = client(kApp);
  EXPECT_EQ(ask(again, "ping"), kPingReply);
  EXPECT_TRUE(componentFiles().empty());
  EXPECT_FALSE(fs::exists(path("/Library/PrivilegedHelperTools/nuvro-broker.sig")));
  EXPECT_EQ(launchctlPrint("system/com.nuvro.broker"), 113);
  expectNothingLeftInFlight();
  EXPECT_NE(helperLog().find("recovering an interrupted install"), std::string::npos) << helperLog();
}

// kill -9 of the helper halfway through an uninstall (the driver and the agent are gone, the
// broker still runs): the next start finishes it.
TEST_F(HelperInstallTest, AnUninstallKilledMidwayIsFinishedAtTheNextStart) {
  buildPackage(kPkg, {"", "", &installer});
  registerHelper();
  ChildProcess& app = client(kApp);
  ASSERT_EQ(installAsTheApp(app), kInstalled);
  ASSERT_TRUE(nv::test::eventually([&] { return jobPid("system/com.nuvro.broker") != 0; }));
  // The audio server's restart, which comes after the driver and agent are removed and before
  // the broker goes, is held the first time until the helper is killed.
  const fs::path killall = path("/usr/bin/killall");
  fs::rename(killall, path("/usr/bin/killall.real"));
  const fs::path marker = path("/var/tmp/killall.pid");
  fs::create_directories(marker.parent_path());
  std::ofstream(killall) << "#!/bin/sh\nif [ ! -e '" << marker.string() << "' ]; then echo $$ > '"
                         << marker.string() << "'; sleep 120; fi\nexec '"
                         << path("/usr/bin/killall.real").string() << "' \"$@\"\n";
  fs::permissions(killall, fs::perms(0755));

  app.writeLine("prepare");
  ASSERT_TRUE(nv::test::eventually([&] { return !readSystemFile("/var/tmp/killall.pid").empty(); }, 60s));
  const pid_t held = pid_t(std::stol(readSystemFile("/var/tmp/killall.pid")));
  EXPECT_FALSE(fs::exists(path("/Library/Audio/Plug-Ins/HAL/Nuvro.driver")));
  EXPECT_TRUE(fs::exists(path("/Library/PrivilegedHelperTools/nuvro-broker")));
  ASSERT_EQ(kill(jobPid("system/com.nuvro.helper"), SIGKILL), 0);
  EXPECT_TRUE(nv::test::eventually([&] { return !alive(held); }, 30s));
  EXPECT_EQ(app.readLine(60s).value_or("").rfind("error:", 0), 0u);

  ChildProcess& again = client(kApp);
  EXPECT_EQ(ask(again, "ping"), kPingReply);
  for (const std::string& p : kComponents) EXPECT_FALSE(fs::exists(fs::symlink_status(path(p.c_str())))) << p;
  EXPECT_EQ(launchctlPrint("system/com.nuvro.broker"), 113);
  EXPECT_FALSE(fs::exists(path("/var/db/nuvro")));
  EXPECT_NE(helperLog().find("interrupted uninstall finished"), std::string::npos) << helperLog();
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
