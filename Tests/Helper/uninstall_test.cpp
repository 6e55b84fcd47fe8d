// The uninstall sequence, the app-bundle removal and the helper's self-removal, on a real file
// system in the test's system root with the commands faked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Helper/UninstallSequence.h"
#include "helper_fakes.h"
#include "temp_sysroot.h"

namespace nv::helper {

// GoogleTest finds PrintTo by argument-dependent lookup, so it stands in nv::helper and outside
// the anonymous namespace. A failed comparison then shows the reply text instead of raw bytes.
void PrintTo(const UninstallResult& r, std::ostream* os) { *os << nuvroUninstallResultJSON(r); }

namespace {

namespace fs = std::filesystem;

// Tests name paths as they are on an installed machine, and real() maps them below the test's
// root. The sequence under test shares its runner, audio state and file system with the fixture,
// so a test sets the fakes first, runs the sequence, and then reads the recorded commands and the
// disk.
class UninstallTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override {
    // The log's directory has to exist before the sequence writes to it.
    fs::create_directories(real("/var/log"));
    runner->on("/usr/bin/dscl", [](const auto&) { return RunResult{0, "alice 501\nbob 502\n"}; });
    // Status 1 stands for a restart that did not work; the tests below still expect a complete
    // uninstall.
    runner->on("/usr/bin/killall", [](const auto&) { return RunResult{1, ""}; });
  }
  // The leading slash must go: joining an absolute path with operator/ discards the left side, and
  // the test would then touch the real machine. "/var/log" becomes root/var/log. The argument must
  // not be empty, since substr(1) would throw.
  fs::path real(const std::string& p) const { return sys.root() / p.substr(1); }
  void write(const std::string& p, const std::string& text = "x") {
    fs::create_directories(real(p).parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // write returns.
    std::ofstream(real(p)) << text;
  }
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
  // search and not as an exception.
  std::string read(const std::string& p) const {
    std::ifstream in(real(p));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool present(const std::string& p) const {
    std::error_code ec;
    // symlink_status looks at the link and not at its target, so a dangling link counts as
    // present. An entry whose status cannot be read counts as present too, which keeps an error
    // from passing as a removal.
    return fs::symlink_status(real(p), ec).type() != fs::file_type::not_found;
  }
  void installEverything() {
    write("/Library/LaunchAgents/com.nuvro.daemon.plist");
    write("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/MacOS/Nuvro");
    write("/Library/LaunchDaemons/com.nuvro.broker.plist");
    write("/Library/PrivilegedHelperTools/nuvro-broker");
    write("/private/var/run/nuvro/active.json");
    write("/private/var/tmp/nuvro-daemon.lock");
    // A file three levels below /var/db/nuvro, so that removing the directory has to take a whole
    // tree with it.
    write("/var/db/nuvro/install-rollback/1/nuvro-broker");
  }
  // Builds a new sequence on each call while the fakes persist, so one test can run it twice and
  // find the commands of both runs in one list. The log path and the log writer must name the same
  // file, because an incomplete result reports the path alone.
  UninstallSequence sequence() {
    return UninstallSequence{fsys,
                             Launchctl(runner),
                             runner,
                             AudioActivity(audio),
                             [this] { return nuvroEnumerateActiveGuiDomains(Launchctl(runner), *runner); },
                             "/Applications/Nuvro.app",
                             "/var/log/nuvro-uninstall.log",
                             fileLogWriter("/var/log/nuvro-uninstall.log")};
  }
  std::string log() const { return read("/var/log/nuvro-uninstall.log"); }

  std::shared_ptr<test::FakeRunner> runner = std::make_shared<test::FakeRunner>();
  std::shared_ptr<test::FakeAudio> audio = std::make_shared<test::FakeAudio>();
  std::shared_ptr<test::FailingFS> fsys = std::make_shared<test::FailingFS>();
};

TEST_F(UninstallTest, EverythingGoesAndTheStepsRunInOrder) {
  installEverything();
  EXPECT_EQ(sequence().run(false), UninstallResult::ok("/Applications/Nuvro.app"));
  for (const char* p : {"/Library/LaunchAgents/com.nuvro.daemon.plist",
                        "/Library/Audio/Plug-Ins/HAL/Nuvro.driver",
                        "/Library/LaunchDaemons/com.nuvro.broker.plist",
                        "/Library/PrivilegedHelperTools/nuvro-broker", "/var/run/nuvro",
                        "/var/tmp/nuvro-daemon.lock", "/var/db/nuvro"}) {
    EXPECT_FALSE(present(p)) << p;
  }
  const auto commands = runner->commands();
  // The live GUI domains are looked up first because they decide whose agents are booted out. Both
  // agents stop before coreaudiod is restarted, the broker follows, and the package receipt is
  // forgotten last.
  const std::vector<std::string> want = {
      "/usr/bin/dscl . -list /Users UniqueID",
      "/bin/launchctl print gui/501",
      "/bin/launchctl print gui/502",
      "/bin/launchctl bootout gui/501/com.nuvro.daemon",
      "/bin/launchctl bootout gui/502/com.nuvro.daemon",
      "/usr/bin/killall coreaudiod",
      "/bin/launchctl bootout system/com.nuvro.broker",
      "/usr/sbin/pkgutil --forget com.nuvro.pkg",
  };
  EXPECT_EQ(commands, want);
  // The status 1 from the fake killall is written to the log and does not change the result.
  EXPECT_NE(log().find(": coreaudiod restart rc=1\n"), std::string::npos) << log();
  // A second uninstall on a clean machine is complete too.
  EXPECT_EQ(sequence().run(false), UninstallResult::ok("/Applications/Nuvro.app"));
}

TEST_F(UninstallTest, AudioInUseTouchesNothingUnlessAccepted) {
  installEverything();
  // One flag of the three is enough to count as audio in use.
  audio->flags = {false, true, false};
  EXPECT_EQ(sequence().run(false), UninstallResult::audioActive());
  // Not even dscl has run, so the audio check comes before every command.
  EXPECT_TRUE(runner->commands().empty());
  EXPECT_TRUE(present("/Library/PrivilegedHelperTools/nuvro-broker"));
  // The flags are unchanged here; the argument true is what lets the uninstall proceed.
  EXPECT_EQ(sequence().run(true), UninstallResult::ok("/Applications/Nuvro.app"));
}

TEST_F(UninstallTest, LeftoversMakeItIncompleteInTheirOrder) {
  installEverything();
  // An entry is the operation, a colon and the path, so this one removal fails and the others
  // reach the disk.
  fsys->failing = {"removeTree:/Library/Audio/Plug-Ins/HAL/Nuvro.driver"};
  // The broker executable cannot go either: a directory stands in its place.
  fs::remove(real("/Library/PrivilegedHelperTools/nuvro-broker"));
  // The x inside makes the directory non-empty, and a plain remove cannot delete such a directory.
  fs::create_directories(real("/Library/PrivilegedHelperTools/nuvro-broker/x"));
  EXPECT_EQ(sequence().run(false), UninstallResult::incomplete("/var/log/nuvro-uninstall.log"));
  // Leftovers are listed in the order in which the sequence reaches them, the driver before the
  // broker.
  EXPECT_NE(log().find(": uninstall incomplete; leftover: /Library/Audio/Plug-Ins/HAL/Nuvro.driver, "
                       "/Library/PrivilegedHelperTools/nuvro-broker\n"),
            std::string::npos)
      << log();
  // Every other step still ran.
  EXPECT_FALSE(present("/var/db/nuvro"));
  EXPECT_EQ(runner->commandsOf("/usr/sbin/pkgutil").size(), 1u);
}

TEST_F(UninstallTest, ADanglingDriverLinkIsRemoved) {
  fs::create_directories(real("/Library/Audio/Plug-Ins/HAL"));
  // The target does not exist, so an existence test that follows links would report nothing to
  // remove and leave the link behind.
  fs::create_symlink(real("/gone"), real("/Library/Audio/Plug-Ins/HAL/Nuvro.driver"));
  EXPECT_EQ(sequence().run(false).code, UninstallResult::Code::ok);
  EXPECT_FALSE(present("/Library/Audio/Plug-Ins/HAL/Nuvro.driver"));
}

TEST(AppBundlePath, Validation) {
  // Replaces the disk lookup: a bundle qualifies if it contains either of the two executables, and
  // these are the only two files that exist for this test.
  auto markers = [](const std::string& p) {
    return p == "/Applications/Nuvro.app/Contents/MacOS/nuvro-app" ||
           p == "/Users/u/Downloads/Nuvro.app/Contents/MacOS/nuvro-daemon";
  };
  struct Case {
    const char* path;
    bool ok;
  };
  // One trailing slash is allowed. A path with ".." is refused even when it leads back to the same
  // bundle, and so is "..x", although that is an ordinary name. The path must be absolute, and the
  // bundle name must match in case.
  const Case cases[] = {
      {"/Applications/Nuvro.app", true},
      {"/Applications/Nuvro.app/", true},
      {"/Users/u/Downloads/Nuvro.app", true},
      {"/Applications/Nuvro.app/../Nuvro.app", false},
      {"/Applications/..x/Nuvro.app", false},
      {"Applications/Nuvro.app", false},
      {"/Applications/Other.app", false},
      {"/Applications/nuvro.app", false},
      {"/Library/Nuvro.app", false},  // no marker
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(nuvroValidateAppBundlePath(c.path, markers), c.ok) << c.path;

  // Makes a resolver with a fixed answer; an empty argument stands for a path that cannot be
  // resolved.
  auto resolver = [](std::string r) {
    return [r](const std::string&) -> std::optional<std::string> {
      if (r.empty()) return std::nullopt;
      return r;
    };
  };
  // The resolved path is returned, not the one passed in, so the caller acts on the real location.
  // Its last component must still be Nuvro.app.
  EXPECT_EQ(nuvroResolvedBundlePathIfSafe("/a/Nuvro.app", resolver("/b/Nuvro.app")), "/b/Nuvro.app");
  EXPECT_FALSE(nuvroResolvedBundlePathIfSafe("/a/Nuvro.app", resolver("/b/Other")));
  EXPECT_FALSE(nuvroResolvedBundlePathIfSafe("/a/Nuvro.app", resolver("")));
}

class AppBundleRemovalTest : public UninstallTest {
 protected:
  RealPrivilegedFS pfs;
};

TEST_F(AppBundleRemovalTest, RemovesTheBundleAndOnlyIt) {
  write("/Applications/Nuvro.app/Contents/MacOS/nuvro-app");
  write("/Applications/Nuvro.app/Contents/Resources/big");
  // Holds the same executable as the real bundle, so the name is the sole ground for refusing it.
  write("/Applications/Other.app/Contents/MacOS/nuvro-app");
  EXPECT_TRUE(nuvroRemoveAppBundle("/Applications/Nuvro.app/", pfs));
  EXPECT_FALSE(present("/Applications/Nuvro.app"));
  EXPECT_FALSE(nuvroRemoveAppBundle("/Applications/Other.app", pfs));
  EXPECT_TRUE(present("/Applications/Other.app"));
}

TEST_F(AppBundleRemovalTest, ALinkNamedNuvroAppIsFollowedOnlyToAnotherNuvroApp) {
  // Seen through the link, this file sits exactly where the bundle's executable is expected, so
  // the marker check alone would pass. The resolved name, Data, is what stops the removal.
  write("/victim/Data/Contents/MacOS/nuvro-app");
  fs::create_directories(real("/Applications"));
  fs::create_directory_symlink(real("/victim/Data"), real("/Applications/Nuvro.app"));
  EXPECT_FALSE(nuvroRemoveAppBundle("/Applications/Nuvro.app", pfs));
  EXPECT_TRUE(present("/victim/Data/Contents/MacOS/nuvro-app"));

  write("/Users/u/Nuvro.app/Contents/MacOS/nuvro-app");
  // Removes the link itself and leaves its target, which frees the name for the second link.
  fs::remove(real("/Applications/Nuvro.app"));
  fs::create_directory_symlink(real("/Users/u/Nuvro.app"), real("/Applications/Nuvro.app"));
  EXPECT_TRUE(nuvroRemoveAppBundle("/Applications/Nuvro.app", pfs));
  EXPECT_FALSE(present("/Users/u/Nuvro.app"));
}

// The race the fix closes: the path is checked, then a link is swapped in above the bundle
// before the delete. The removal must not follow it.
class SwappingFS final : public PrivilegedFS {
 public:
  explicit SwappingFS(std::function<void()> swap) : swap_(std::move(swap)) {}
  bool exists(const std::string& p) override { return real.exists(p); }
  bool remove(const std::string& p) override { return real.remove(p); }
  // Both kinds of tree removal run the swap first, so it happens whichever one the code under test
  // calls. Everything else goes straight to the real file system, which means that the earlier
  // checks still see the original layout.
  bool removeTree(const std::string& p) override {
    swap_();
    return real.removeTree(p);
  }
  bool removeTreeNoFollow(const std::string& p) override {
    swap_();
    return real.removeTreeNoFollow(p);
  }
  bool copyTree(const std::string& s, const std::string& d) override { return real.copyTree(s, d); }
  bool stageFile(const std::string& s, const std::string& t) override { return real.stageFile(s, t); }
  bool makeDir(const std::string& p) override { return real.makeDir(p); }
  std::vector<std::string> entries(const std::string& p) override { return real.entries(p); }
  std::optional<int64_t> modifiedDaysAgo(const std::string& p) override {
    return real.modifiedDaysAgo(p);
  }
  bool makePrivateDir(const std::string& p, unsigned m) override { return real.makePrivateDir(p, m); }
  bool replaceTree(const std::string& s, const std::string& d) override { return real.replaceTree(s, d); }
  bool sameTree(const std::string& a, const std::string& b) override { return real.sameTree(a, b); }
  std::optional<uint64_t> treeBytes(const std::string& p) override { return real.treeBytes(p); }
  std::optional<Volume> volumeOf(const std::string& p) override { return real.volumeOf(p); }
  bool writeFileAtomic(const std::string& p, const std::string& b) override {
    return real.writeFileAtomic(p, b);
  }
  std::optional<std::string> readFile(const std::string& p) override { return real.readFile(p); }
  // Errors are recorded in the wrapped object, so the code under test has to be given that
  // object's value.
  int lastError() const override { return real.lastError(); }

 private:
  RealPrivilegedFS real;
  std::function<void()> swap_;
};

TEST_F(AppBundleRemovalTest, ALinkSwappedInAfterTheCheckCannotRedirectTheDelete) {
  write("/Users/u/Downloads/Nuvro.app/Contents/MacOS/nuvro-app");
  write("/Library/Keep/Nuvro.app/Contents/precious");
  // The directory is moved away first because the link needs its name. Afterwards
  // /Users/u/Downloads/Nuvro.app leads through the link to /Library/Keep/Nuvro.app, whose last
  // component is also right, so a removal that followed links would delete the precious file.
  SwappingFS swapping([&] {
    fs::rename(real("/Users/u/Downloads"), real("/Users/u/Downloads.old"));
    fs::create_directory_symlink(real("/Library/Keep"), real("/Users/u/Downloads"));
  });
  EXPECT_FALSE(nuvroRemoveAppBundle("/Users/u/Downloads/Nuvro.app", swapping));
  EXPECT_EQ(read("/Library/Keep/Nuvro.app/Contents/precious"), "x");
}

TEST(FinalizeRemoval, UnregistersBootsOutAndExitsInOrder) {
  auto runner = std::make_shared<test::FakeRunner>();
  // Log lines and the exit go into the same list, so their order relative to each other is checked
  // too.
  std::vector<std::string> events;
  auto logTo = [&](const std::string& m) { events.push_back(m); };
  // The first callback returns the error text of the unregistering, and an empty string means
  // success.
  nuvroFinalizeRemoval([] { return std::string("no such service"); }, Launchctl(runner), logTo,
                       [&] { events.push_back("exit"); });
  // A failed unregistering is logged and the bootout still follows. Exit is called after the
  // bootout has returned, so its status can be logged.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "nuvro-helper: SMAppService unregister failed: no such service",
                        "nuvro-helper: finalized, booting out com.nuvro.helper",
                        "nuvro-helper: bootout returned 0, exiting", "exit"}));
  EXPECT_EQ(runner->commands(), std::vector<std::string>{"/bin/launchctl bootout system/com.nuvro.helper"});
  events.clear();
  nuvroFinalizeRemoval([] { return std::string(); }, Launchctl(runner), logTo,
                       [&] { events.push_back("exit"); });
  // Without the failure line, two log lines and the exit remain.
  EXPECT_EQ(events.size(), 3u);
}

}  // namespace
}  // namespace nv::helper
