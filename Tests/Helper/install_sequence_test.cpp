// The install sequence step by step against a real file system in the test's system root, with
// the commands (pkgutil, installer, launchctl, killall, dscl) answered by a fake runner.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Helper/InstallSequence.h"
#include "helper_fakes.h"
#include "temp_sysroot.h"

namespace nv::helper {

// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of
// InstallResult and not in the unnamed one below. Failed comparisons then show the JSON instead of
// raw bytes.
void PrintTo(const InstallResult& r, std::ostream* os) { *os << nuvroInstallResultJSON(r); }

namespace {

namespace fs = std::filesystem;

// The chain printed by pkgutilOutput carries the first and the third of these fingerprints.
const TrustAnchors kAnchors{std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};

// Gives 32 pairs with a space after each: fp('1') is "11 11 ... 11 ". Without the spaces that is
// the 64 characters of the matching anchor.
std::string fp(char c) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += std::string(2, c) + " ";
  return out;
}

// Just the leaf's name varies; status, notarization and fingerprints stay good, so a test that
// changes the leaf tests the name alone.
std::string pkgutilOutput(const std::string& leaf) {
  return "Package \"incoming.pkg\":\n   Status: " + std::string(kSignedStatus) +
         "\n   Notarization: " + std::string(kNotarized) + "\n   Certificate Chain:\n    1. " + leaf +
         "\n       SHA256 Fingerprint:\n           " + fp('0') + "\n    2. CA\n       SHA256 Fingerprint:\n           " +
         fp('1') + "\n    3. Root\n       SHA256 Fingerprint:\n           " + fp('3') + "\n";
}

// The team in parentheses equals the teamID given in sequence(); another one there is refused as
// wrong_team.
const std::string kTrustedLeaf = "Developer ID Installer: Test Maker (Q3ZL8T5MXR)";

std::string infoPlist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleVersion</key><string>" + version + "</string></dict></plist>\n";
}

// Left as it is, the fixture describes an install of version 2.0 that succeeds. A test spoils one
// part of it through leaf, packageManifest, installerStatus, the audio flags or the file system's
// failing set, or replaces a command's answer with runner->on.
class InstallSequenceTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(real("/var/log"));
    write("/Applications/Nuvro.app/Contents/Resources/Nuvro-System.pkg", "package bytes");
    // The closure reads leaf when the command runs, so a test may change it between two runs.
    runner->on("/usr/sbin/pkgutil", [this](const auto&) { return RunResult{0, pkgutilOutput(leaf)}; });
    // The arguments come without the program's name: args[0] is "-pkg" and args[1] the package
    // path. The payload is written before the status is returned, so a nonzero installerStatus
    // means a failure with the new files already in place.
    runner->on("/usr/sbin/installer", [this](const std::vector<std::string>& args) {
      stagedSeen = args[1];
      stagedBytesSeen = read(args[1]);
      installNew();
      return RunResult{installerStatus, ""};
    });
    runner->on("/usr/bin/dscl", [](const auto&) { return RunResult{0, "alice 501\nbob 502\n"}; });
  }

  // Takes an absolute path of the test system. The leading slash must go, because joining an
  // absolute path would discard the root and name the machine's own file; an empty string would
  // throw.
  fs::path real(const std::string& p) const { return sys.root() / p.substr(1); }
  void write(const std::string& p, const std::string& text) {
    fs::create_directories(real(p).parent_path());
    std::ofstream(real(p)) << text;
  }
  // A missing file reads as empty text, so tests for absence use present() or exists() instead.
  std::string read(const std::string& p) const {
    std::ifstream in(real(p));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string installLog() const { return read("/var/log/nuvro-install.log"); }

  // An installed system at version v.
  void installOld(const std::string& v) {
    // Writes neither nuvro-broker.sig nor the driver's Resources/extra. installNew adds both, so a
    // rollback has to remove files as well as put old ones back.
    write("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/Info.plist", infoPlist(v));
    write("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/MacOS/Nuvro", "old driver");
    write("/Library/PrivilegedHelperTools/nuvro-broker", "old broker");
    write("/Library/LaunchDaemons/com.nuvro.broker.plist", "old broker plist");
    write("/Library/LaunchAgents/com.nuvro.daemon.plist", "old agent plist");
  }
  // What the package's payload writes.
  void installNew() {
    write("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/Info.plist", infoPlist("2.0"));
    write("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/MacOS/Nuvro", "new driver");
    write("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/Resources/extra", "new file");
    write("/Library/PrivilegedHelperTools/nuvro-broker", "new broker");
    write("/Library/PrivilegedHelperTools/nuvro-broker.sig", "new signature");
    write("/Library/LaunchDaemons/com.nuvro.broker.plist", "new broker plist");
    write("/Library/LaunchAgents/com.nuvro.daemon.plist", "new agent plist");
  }
  // Looks at the entry itself without following links, so a dangling link left behind still counts
  // as present.
  bool present(const std::string& p) const {
    std::error_code ec;
    return fs::symlink_status(real(p), ec).type() != fs::file_type::not_found;
  }

  // Each call makes a new sequence over the same root, runner and file system, so a second run
  // sees the files, snapshots and recorded commands of the first. clientManifest is the client's
  // claim; the package's own manifest comes from packageManifest.
  InstallSequence sequence(const std::string& clientManifest = "{}") {
    InstallSequence s{.fs = fsys,
                      .launchctl = Launchctl(runner),
                      .installer = Installer(runner),
                      .verifier = PkgVerifier(runner, kAnchors),
                      .teamID = "Q3ZL8T5MXR",
                      .audio = AudioActivity(audio),
                      .installedDriverVersion = nuvroInstalledDriverVersion,
                      .packageManifest = [this](const std::string& staged) -> std::optional<std::string> {
                        // Remembers the path it was asked to read, to prove later that it was the
                        // staged copy.
                        manifestReadFrom = staged;
                        return packageManifest;
                      },
                      .pkgPath = "/Applications/Nuvro.app/Contents/Resources/Nuvro-System.pkg",
                      .manifestJSON = clientManifest};
    // A fixed clock makes the snapshot directory predictable, install-rollback/1700000000, and
    // puts repeated runs into the same second.
    s.epoch = [] { return int64_t{1700000000}; };
    s.activeGuiUids = [] { return std::vector<int64_t>{501, 502}; };
    // The same path goes into the results that point the client at the log, so it must match the
    // file the writer below uses.
    s.logPath = "/var/log/nuvro-install.log";
    s.log = fileLogWriter("/var/log/nuvro-install.log");
    return s;
  }

  std::shared_ptr<test::FakeRunner> runner = std::make_shared<test::FakeRunner>();
  std::shared_ptr<test::FakeAudio> audio = std::make_shared<test::FakeAudio>();
  std::shared_ptr<test::FailingFS> fsys = std::make_shared<test::FailingFS>();
  std::string leaf = kTrustedLeaf;
  // nullopt stands for a package whose manifest cannot be had.
  std::optional<std::string> packageManifest = R"({"driver_version":"2.0"})";
  int installerStatus = 0;
  std::string stagedSeen, stagedBytesSeen, manifestReadFrom;
};

TEST_F(InstallSequenceTest, ATrustedPackageIsInstalledAndTheComponentsBroughtUp) {
  installOld("1.0");
  EXPECT_EQ(sequence().run(false), InstallResult::ok({"driver", "broker", "daemon_agent"}));

  // The installer and the manifest reader saw the staged copy, never the client's file.
  EXPECT_EQ(stagedBytesSeen, "package bytes");
  // rfind with position 0 matches at the start only, which makes this a prefix test.
  EXPECT_EQ(stagedSeen.rfind("/var/db/nuvro/install-staging/", 0), 0u) << stagedSeen;
  EXPECT_EQ(manifestReadFrom, stagedSeen);
  EXPECT_FALSE(fs::exists(real(stagedSeen).parent_path())) << "staging directory left behind";

  // The whole list is compared, so the order counts: the signature is checked before the installer
  // runs, and the broker is reloaded before coreaudiod restarts and the users' agents are loaded.
  EXPECT_EQ(runner->commands(),
            (std::vector<std::string>{
                "/usr/sbin/pkgutil --check-signature " + stagedSeen,
                "/usr/sbin/installer -pkg " + stagedSeen + " -target /",
                "/bin/launchctl bootout system/com.nuvro.broker",
                "/bin/launchctl bootstrap system /Library/LaunchDaemons/com.nuvro.broker.plist",
                "/usr/bin/killall coreaudiod",
                "/bin/launchctl bootstrap gui/501 /Library/LaunchAgents/com.nuvro.daemon.plist",
                "/bin/launchctl bootstrap gui/502 /Library/LaunchAgents/com.nuvro.daemon.plist",
            }));
  // The snapshot holds the earlier files.
  EXPECT_EQ(read("/var/db/nuvro/install-rollback/1700000000/nuvro-broker"), "old broker");
  // A bundle is kept in the snapshot as a tree under its own last name, beside single files such
  // as nuvro-broker.
  EXPECT_EQ(read("/var/db/nuvro/install-rollback/1700000000/Nuvro.driver/Contents/MacOS/Nuvro"),
            "old driver");
  const std::string log = installLog();
  EXPECT_NE(log.find(": package trusted: " + kTrustedLeaf + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": coreaudiod restart rc=0\n"), std::string::npos);
  EXPECT_NE(log.find(": daemon bootstrap gui/502 rc=0\n"), std::string::npos);
}

TEST_F(InstallSequenceTest, AFailedInstallerIsRolledBackToTheExactEarlierFiles) {
  installOld("1.0");
  installerStatus = 1;  // its script fails after the payload was written
  EXPECT_EQ(sequence().run(false), InstallResult::rolledBack("/var/log/nuvro-install.log"));
  EXPECT_EQ(read("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/MacOS/Nuvro"), "old driver");
  EXPECT_EQ(read("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/Info.plist"), infoPlist("1.0"));
  // The driver directory existed before, so merging the old files back would leave this one; the
  // restore has to replace the whole tree.
  EXPECT_FALSE(fs::exists(real("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/Resources/extra")));
  EXPECT_EQ(read("/Library/PrivilegedHelperTools/nuvro-broker"), "old broker");
  EXPECT_EQ(read("/Library/LaunchDaemons/com.nuvro.broker.plist"), "old broker plist");
  // Nothing in the snapshot can be copied over this path. The rollback must know that the
  // component was missing and remove it.
  EXPECT_FALSE(present("/Library/PrivilegedHelperTools/nuvro-broker.sig")) << "not there before";
  EXPECT_NE(installLog().find(": installer failed; rolling back from "
                              "/var/db/nuvro/install-rollback/1700000000\n"),
            std::string::npos);
  // The broker is restarted; the audio server and agents are not touched.
  EXPECT_TRUE(runner->commandsOf("/usr/bin/killall").empty());
  // The two calls are the broker's bootout and bootstrap; a third would mean that a user's agent
  // was touched.
  EXPECT_EQ(runner->commandsOf("/bin/launchctl").size(), 2u);
}

TEST_F(InstallSequenceTest, AFailedRestoreIsNotReportedAsRolledBack) {
  installOld("1.0");
  installerStatus = 1;
  // An entry is the operation, a colon and the path it must fail on; other operations and other
  // paths still work.
  fsys->failing.insert("replaceTree:/Library/PrivilegedHelperTools/nuvro-broker");
  // One component that could not be put back is enough to change the answer, even though the
  // others were restored.
  EXPECT_EQ(sequence().run(false), InstallResult::installFailed("/var/log/nuvro-install.log"));
  EXPECT_NE(installLog().find("could not restore /Library/PrivilegedHelperTools/nuvro-broker"),
            std::string::npos);
  // What could be restored was; what could not is the installer's whole file, not a part.
  EXPECT_EQ(read("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/MacOS/Nuvro"), "old driver");
  EXPECT_EQ(read("/Library/PrivilegedHelperTools/nuvro-broker"), "new broker");

  // A snapshot whose record of missing components is lost cannot promise the earlier state.
  fsys->failing.clear();
  installOld("1.0");
  // Removes the record between the snapshot and the rollback. The clock has not moved and the
  // first run's snapshot exists, so this run's directory has the suffix "-2".
  runner->on("/usr/sbin/installer", [&](const std::vector<std::string>&) {
    fs::remove(real("/var/db/nuvro/install-rollback/1700000000-2/snapshot.json"));
    installNew();
    return RunResult{1, ""};
  });
  EXPECT_EQ(sequence().run(false), InstallResult::installFailed("/var/log/nuvro-install.log"));
  EXPECT_NE(installLog().find("snapshot record missing or damaged"), std::string::npos);
}

TEST_F(InstallSequenceTest, AFailedSnapshotStopsBeforeTheInstaller) {
  installOld("1.0");
  // For copyTree the path is the destination inside the snapshot, not the component being saved.
  fsys->failing.insert("copyTree:/var/db/nuvro/install-rollback/1700000000/Nuvro.driver");
  EXPECT_EQ(sequence().run(false), InstallResult::installFailed("/var/log/nuvro-install.log"));
  EXPECT_TRUE(runner->commandsOf("/usr/sbin/installer").empty());
  EXPECT_EQ(read("/Library/PrivilegedHelperTools/nuvro-broker"), "old broker");
  EXPECT_NE(installLog().find("REFUSED: could not snapshot /Library/Audio/Plug-Ins/HAL/Nuvro.driver"),
            std::string::npos);

  // Clears the first attempt away so that the next run takes the plain name 1700000000 again,
  // which the failing entry below names.
  fs::remove_all(real("/var/db/nuvro/install-rollback"));
  // Assigning replaces the earlier entry, so the copy would work now and making the directory is
  // the one thing that fails.
  fsys->failing = {"makeDir:/var/db/nuvro/install-rollback/1700000000"};
  EXPECT_EQ(sequence().run(false), InstallResult::installFailed("/var/log/nuvro-install.log"));
  EXPECT_TRUE(runner->commandsOf("/usr/sbin/installer").empty());
}

TEST_F(InstallSequenceTest, TheVersionCheckReadsThePackageNotTheClient) {
  installOld("1.4.0");
  packageManifest = R"({"driver_version":"1.3.9"})";
  // The client claims 9.9, which would pass; the refusal quotes 1.3.9, the version from the
  // package.
  EXPECT_EQ(sequence(R"({"driver_version":"9.9"})").run(false),
            InstallResult::downgrade("1.4.0", "1.3.9"));
  EXPECT_NE(installLog().find(": refusing downgrade: installed=1.4.0 incoming=1.3.9\n"),
            std::string::npos);
  EXPECT_TRUE(runner->commandsOf("/usr/sbin/installer").empty());
  EXPECT_FALSE(fs::exists(real("/var/db/nuvro/install-rollback"))) << "no snapshot on a refusal";

  packageManifest = R"({"driver_version":"1.4.0"})";  // same version: a repair
  // Now the client's 0.1 would be refused if it were believed. Equal versions are installed, so a
  // damaged install can be repaired.
  EXPECT_EQ(sequence(R"({"driver_version":"0.1"})").run(false).code, InstallResult::Code::ok);
}

TEST_F(InstallSequenceTest, APackageWithoutAReadableVersionCountsAsZero) {
  // The three cases are no manifest at all, a manifest without the key, and a version given as a
  // number instead of text.
  for (std::optional<std::string> m : {std::optional<std::string>(), std::optional<std::string>("{}"),
                                       std::optional<std::string>(R"({"driver_version":2})")}) {
    packageManifest = m;
    // Needed in every round, because the successful install at the end of the previous one left
    // version 2.0 in place.
    installOld("1.0");
    EXPECT_EQ(sequence().run(false), InstallResult::downgrade("1.0", "0"));
    // "0.0" and "0" compare as equal, so the unknown version is no downgrade here and the install
    // goes ahead.
    installOld("0.0");
    EXPECT_EQ(sequence().run(false).code, InstallResult::Code::ok);
  }
}

// Starts with three reasons to refuse at once and takes them away one by one, so each answer shows
// which check comes next: signature, audio, version.
TEST_F(InstallSequenceTest, RefusalsInTheirOrder) {
  installOld("3.0");  // the package (2.0) is older
  // One running device among several is enough to count as active audio.
  audio->flags = {false, true};
  leaf = "Developer ID Installer: Other (ABCDE12345)";
  EXPECT_EQ(sequence().run(false), InstallResult::untrustedPackage(NuvroPkgDistrust::wrongTeam));
  EXPECT_NE(installLog().find("REFUSED untrusted package (wrong_team): leaf: Developer ID Installer: Other (ABCDE12345)"),
            std::string::npos);
  leaf = kTrustedLeaf;
  EXPECT_EQ(sequence().run(false), InstallResult::audioActive());
  // The argument of run accepts an interruption of audio. It lifts that refusal alone, and the
  // older version is still turned down.
  EXPECT_EQ(sequence().run(true), InstallResult::downgrade("3.0", "2.0"));
  EXPECT_TRUE(runner->commandsOf("/usr/sbin/installer").empty());
  // The staging base remains but is empty, so each refused run removed its own directory.
  EXPECT_TRUE(fs::is_empty(real("/var/db/nuvro/install-staging")));
}

TEST_F(InstallSequenceTest, StagingFailures) {
  InstallSequence s = sequence();
  s.pkgPath = "/Applications/Nuvro.app/missing.pkg";
  EXPECT_EQ(s.run(false), InstallResult::untrustedPackage(NuvroPkgDistrust::stagingFailed));
  EXPECT_NE(installLog().find("REFUSED: could not stage /Applications/Nuvro.app/missing.pkg -> "
                              "/var/db/nuvro/install-staging/"),
            std::string::npos);
  // The link leads to the package that installs elsewhere in these tests, so it is refused for
  // being a link and not for its content.
  fs::create_symlink(real("/Applications/Nuvro.app/Contents/Resources/Nuvro-System.pkg"),
                     real("/link.pkg"));
  s.pkgPath = "/link.pkg";
  EXPECT_EQ(s.run(false), InstallResult::untrustedPackage(NuvroPkgDistrust::stagingFailed));
  // A new sequence brings back the good package path, leaving the directory as the only thing that
  // can fail.
  s = sequence();
  // Fixes the name of the staging directory so that the failing entry can be written in advance.
  s.callName = [] { return std::string("fixed"); };
  fsys->failing.insert("makePrivateDir:/var/db/nuvro/install-staging/fixed");
  EXPECT_EQ(s.run(false), InstallResult::untrustedPackage(NuvroPkgDistrust::stagingFailed));
  EXPECT_NE(installLog().find("REFUSED: could not create staging dir /var/db/nuvro/install-staging/fixed"),
            std::string::npos);
  // None of the three runs reached pkgutil: a package that was not staged is not even examined.
  EXPECT_TRUE(runner->commands().empty());
}

TEST_F(InstallSequenceTest, EachCallStagesAndSnapshotsUnderItsOwnName) {
  installOld("1.0");
  std::vector<std::string> staged;
  // Succeeds without writing a payload, so version 1.0 stays installed and the second run is again
  // an upgrade to 2.0.
  runner->on("/usr/sbin/installer", [&](const std::vector<std::string>& args) {
    staged.push_back(args[1]);
    return RunResult{0, ""};
  });
  // Two installs in the same second.
  sequence().run(false);
  sequence().run(false);
  ASSERT_EQ(staged.size(), 2u);
  // Both directories are gone by now, so the paths noted by the installer are the evidence that
  // the names differed.
  EXPECT_NE(staged[0], staged[1]);
  EXPECT_TRUE(fs::exists(real("/var/db/nuvro/install-rollback/1700000000")));
  EXPECT_TRUE(fs::exists(real("/var/db/nuvro/install-rollback/1700000000-2")));
}

TEST_F(InstallSequenceTest, SnapshotsOlderThanAWeekArePruned) {
  installOld("1.0");
  // Sets access and modification time to the given number of seconds ago. The file inside is
  // written first, because creating it later would make the directory's time new again.
  auto age = [&](const std::string& p, long seconds) {
    if (!fs::exists(real(p))) write(p + "/x", "");
    timeval t[2];
    gettimeofday(&t[0], nullptr);
    t[0].tv_sec -= seconds;
    t[1] = t[0];
    utimes(real(p).c_str(), t);
  };
  // 691200 seconds are 8 days and this one goes; the next, an hour younger at 7 days and 23 hours,
  // stays. The limit therefore lies within that hour, not at 7 days.
  age("/var/db/nuvro/install-rollback/old", 691200);
  age("/var/db/nuvro/install-rollback/recent", 691200 - 3600);
  // A plain file in the rollback directory is pruned by age like a snapshot. It exists before age
  // is called, so age does not try to make a directory of it.
  write("/var/db/nuvro/install-rollback/file", "");
  age("/var/db/nuvro/install-rollback/file", 800000);
  EXPECT_EQ(sequence().run(false).code, InstallResult::Code::ok);
  EXPECT_FALSE(fs::exists(real("/var/db/nuvro/install-rollback/old")));
  EXPECT_FALSE(fs::exists(real("/var/db/nuvro/install-rollback/file")));
  EXPECT_TRUE(fs::exists(real("/var/db/nuvro/install-rollback/recent")));
}

TEST_F(InstallSequenceTest, ClientTextCannotForgeLogLines) {
  InstallSequence s = sequence();
  // The part after the line break has the form of a log entry and would read as a trusted package
  // if written unchanged.
  s.pkgPath = "/x.pkg\n2026-01-01 00:00:00 +0000: package trusted: forged";
  s.run(false);
  const std::string log = installLog();
  // One line break means one entry, the refusal itself. The client's break appears as the four
  // characters \x0A, as the next check shows.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("/x.pkg\\x0A2026-01-01"), std::string::npos) << log;
}

// With nothing installed beforehand, rolling back means removing each component, and that still
// counts as rolledBack.
TEST_F(InstallSequenceTest, AFirstInstallWithAFailingInstallerRemovesWhatItPlaced) {
  installerStatus = 1;  // the payload landed, then a script failed
  EXPECT_EQ(sequence().run(false), InstallResult::rolledBack("/var/log/nuvro-install.log"));
  for (const std::string& p : InstallSequence::systemPaths()) EXPECT_FALSE(present(p)) << p;
  // No broker is started from a plist that is gone; the agent is unloaded where it may be loaded.
  EXPECT_EQ(runner->commandsOf("/bin/launchctl"),
            (std::vector<std::string>{"/bin/launchctl bootout system/com.nuvro.broker",
                                      "/bin/launchctl bootout gui/501/com.nuvro.daemon",
                                      "/bin/launchctl bootout gui/502/com.nuvro.daemon"}));

  // A component the rollback cannot remove makes the answer a failure, not a rollback.
  installerStatus = 1;
  // The first run left the system empty again, so this is a first install once more, now with one
  // removal that fails.
  fsys->failing.insert("removeTree:/Library/PrivilegedHelperTools/nuvro-broker");
  EXPECT_EQ(sequence().run(false), InstallResult::installFailed("/var/log/nuvro-install.log"));
  EXPECT_NE(installLog().find("could not remove /Library/PrivilegedHelperTools/nuvro-broker"),
            std::string::npos);
}

// A full disk is named where it is, and nothing is installed: the staging copy, the snapshot and
// the payload (checked against the free space before the snapshot) each on its own disk.
TEST_F(InstallSequenceTest, AFullDiskIsReportedAsSuchAndChangesNothing) {
  // An installed system gives the snapshot something to copy; with no broker present the second
  // case would have nothing to fail on.
  installOld("1.0");
  const std::string pkg = "/Applications/Nuvro.app/Contents/Resources/Nuvro-System.pkg";
  // Sets the error that the chosen operations report. The same failures with the default error
  // give stagingFailed and installFailed in the tests above.
  fsys->failError = ENOSPC;
  // stageFile is matched by its source, the client's package, unlike copyTree, which is matched by
  // its destination.
  fsys->failing = {"stageFile:" + pkg};
  EXPECT_EQ(sequence().run(false),
            InstallResult::diskFull("/var/db/nuvro/install-staging", "/var/log/nuvro-install.log"));

  fsys->failing = {"copyTree:/var/db/nuvro/install-rollback/1700000000/nuvro-broker"};
  EXPECT_EQ(sequence().run(false),
            InstallResult::diskFull("/var/db/nuvro/install-rollback", "/var/log/nuvro-install.log"));
  // The driver had been copied before the broker failed, so the whole directory has to be removed,
  // not just the last file.
  EXPECT_FALSE(present("/var/db/nuvro/install-rollback/1700000000")) << "a partial snapshot stays";

  fsys->failing.clear();
  InstallSequence s = sequence();
  // Claims a payload of 2^60 bytes, about 1.15 million terabytes, for a single file. No file
  // operation is made to fail here; the size alone must cause the refusal.
  s.packagePayload = [](const std::string&) {
    return std::vector<PayloadPart>{{"/Library/PrivilegedHelperTools/nuvro-broker", uint64_t(1) << 60}};
  };
  EXPECT_EQ(s.run(false),
            InstallResult::diskFull("/Library/PrivilegedHelperTools", "/var/log/nuvro-install.log"));
  EXPECT_NE(installLog().find("REFUSED: the disk that holds /Library/PrivilegedHelperTools is full"),
            std::string::npos);
  EXPECT_TRUE(runner->commandsOf("/usr/sbin/installer").empty());
  // The space check comes before the snapshot, so not even an empty directory is made.
  EXPECT_FALSE(present("/var/db/nuvro/install-rollback/1700000000"));
  EXPECT_EQ(read("/Library/PrivilegedHelperTools/nuvro-broker"), "old broker");
  EXPECT_TRUE(fs::is_empty(real("/var/db/nuvro/install-staging")));
}

// While the installer runs, the record names the install and its snapshot; a helper that finds
// it after a kill rolls back to exactly that snapshot, or finishes an install whose installer
// had succeeded.
TEST_F(InstallSequenceTest, TheRecordInFlightLetsAnInterruptedInstallBeSettled) {
  installOld("1.0");
  std::string record;
  // The record is gone once run returns, so it is copied while the installer is at work.
  runner->on("/usr/sbin/installer", [&](const std::vector<std::string>&) {
    record = read("/var/db/nuvro/in-flight.json");
    installNew();
    return RunResult{0, ""};
  });
  ASSERT_EQ(sequence().run(false).code, InstallResult::Code::ok);
  EXPECT_FALSE(present("/var/db/nuvro/in-flight.json")) << "settled, so no longer in flight";
  // Parsing without exceptions turns bad text into a discarded value, so the next line fails with
  // the record shown instead of the test being thrown out.
  const auto doc = nlohmann::json::parse(record, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << record;
  EXPECT_EQ(doc.value("op", ""), "install");
  EXPECT_EQ(doc.value("phase", ""), "installing");
  EXPECT_EQ(doc.value("snapshot", ""), "/var/db/nuvro/install-rollback/1700000000");

  // As if the helper had been killed before settling: rolled back to the earlier files.
  const size_t before = runner->commands().size();
  // The successful run above left the new files and kept its snapshot, which is just the state a
  // killed helper would leave behind.
  EXPECT_TRUE(sequence().resume("installing", "/var/db/nuvro/install-rollback/1700000000"));
  EXPECT_EQ(read("/Library/PrivilegedHelperTools/nuvro-broker"), "old broker");
  EXPECT_FALSE(present("/Library/PrivilegedHelperTools/nuvro-broker.sig"));
  EXPECT_FALSE(present("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/Resources/extra"));
  const auto commands = runner->commands();
  // Drops the commands of the first run. What remains shows that a resumed rollback reloads the
  // broker and runs neither the installer nor killall.
  EXPECT_EQ(std::vector<std::string>(commands.begin() + long(before), commands.end()),
            (std::vector<std::string>{
                "/bin/launchctl bootout system/com.nuvro.broker",
                "/bin/launchctl bootstrap system /Library/LaunchDaemons/com.nuvro.broker.plist"}));
  // An installer that had succeeded: the components are brought up.
  EXPECT_TRUE(sequence().resume("installed", "/var/db/nuvro/install-rollback/1700000000"));
  // One restart comes from the first run and one from this resume; the rollback in between added
  // none.
  EXPECT_EQ(runner->commandsOf("/usr/bin/killall").size(), 2u);
}

TEST(AudioActivity, AnyDeviceRunningAnywhereInTheList) {
  struct Case {
    std::vector<bool> flags;
    bool running;
  };
  // An empty list counts as silent, and a running device is found in first or last place alike.
  const Case cases[] = {{{}, false}, {{false, false}, false}, {{true}, true},
                        {{false, false, true}, true}, {{true, false}, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(AudioActivity(std::make_shared<test::FakeAudio>(c.flags)).anyDeviceRunning(), c.running);
  }
}

TEST(Versions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as zero. An empty part
  // is skipped: "1..2" equals "1.2", not "1.0.2". A part that is no whole number counts as zero,
  // so "1.2-beta" is below "1.2", and so does one of twenty digits, too large for 64 bits.
  const Case cases[] = {{"1.2", "1.2.0", 0},  {"1.10", "1.9", 1},   {"2.0", "10.0", -1},
                        {"1.2-beta", "1.2", -1}, {"", "0.0", 0},     {"1..2", "1.2", 0},
                        {"+3", "3", 0},        {"-1", "0", -1},     {"99999999999999999999", "0", 0},
                        {"1.2.3", "1.2.4", -1}};
  for (const Case& c : cases) EXPECT_EQ(nuvroCompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Versions, DowngradeDecisionAndManifest) {
  EXPECT_EQ(nuvroDowngradeDecision(std::nullopt, "1.0"), DowngradeDecision::install);
  // An empty installed version is treated like none at all, not as version zero.
  EXPECT_EQ(nuvroDowngradeDecision(std::string(""), "1.0"), DowngradeDecision::install);
  EXPECT_EQ(nuvroDowngradeDecision(std::string("1.4.0"), "1.3.9"), DowngradeDecision::refuse);
  // Equal and newer versions give the same decision; only an older one is refused.
  EXPECT_EQ(nuvroDowngradeDecision(std::string("1.4.0"), "1.4.0"), DowngradeDecision::overwrite);
  EXPECT_EQ(nuvroDowngradeDecision(std::string("1.4.0"), "1.5"), DowngradeDecision::overwrite);

  // The text comes back exactly as written, spaces included; trimming is not the parser's job.
  EXPECT_EQ(nuvroParseManifestDriverVersion(R"({"driver_version":" 1.2 "})"), " 1.2 ");
  // A missing key, a value that is not text, a document that is not an object and text that is not
  // JSON all give no version, without an exception.
  for (const char* m : {"{}", R"({"driver_version":1})", R"({"driver_version":null})", "[]", "nope"}) {
    EXPECT_FALSE(nuvroParseManifestDriverVersion(m)) << m;
  }
}

}  // namespace
}  // namespace nv::helper
