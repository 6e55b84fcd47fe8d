// The updater end to end: a feed and archives served on 127.0.0.1, a real app bundle in a
// temporary system root, the delegate's callbacks recorded in order.
#include "Platform/Update/updater.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "Platform/Preferences/plist_value.h"
#include "Platform/Update/bundle_install.h"
#include "Platform/Update/ed25519.h"
#include "loopback_http.h"
#include "temp_sysroot.h"
#include "update_fixtures.h"

namespace nv::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RawEntry;

// Gives the number only when the whole text is one decimal integer: "200" gives 200, while "",
// "2.0" (reading stops at the dot) and a value beyond 64 bits give -1. An item with unreadable
// text therefore never beats an installed version of 0 or more.
int64_t versionNumber(const std::string& text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : -1;
}

// Records every callback as a short text; picks the highest newer version, like the app does.
class RecordingDelegate : public UpdaterDelegate {
 public:
  bool mayPerformUpdateCheck(Updater&, CheckKind) override {
    record("may");
    return true;
  }
  // Scans the whole feed instead of stopping at the first newer item, so with 100 installed a feed
  // of 200 and 300 yields 300 in either order. The comparison is strict: an item equal to the
  // installed version is not an update, and of two equal items the earlier one stays. No match
  // returns nothing, which the tests see as code 1001.
  std::optional<AppcastItem> bestValidUpdate(const Appcast& feed, Updater& updater) override {
    record("best");
    const int64_t installed = versionNumber(updater.installedVersionText());
    std::optional<AppcastItem> best;
    for (const auto& item : feed.items) {
      const int64_t v = versionNumber(item.versionText);
      if (v > installed && (!best || v > versionNumber(best->versionText))) best = item;
    }
    return best;
  }
  std::optional<UpdateError> shouldProceedWithUpdate(Updater&, const AppcastItem&,
                                                     CheckKind) override {
    record("proceed");
    // Empty by default, which lets the cycle go on. It is read without the lock, so a test must
    // set it before it starts a check.
    return refusal;
  }
  void didFindValidUpdate(Updater&, const AppcastItem& item) override {
    record("found " + item.displayVersion);
  }
  void willInstallUpdate(Updater&, const AppcastItem&) override { record("installNow"); }
  // Records the call and leaves the function it is given uncalled; the install-on-quit test
  // triggers the installation through installStagedUpdateOnQuit instead.
  bool willInstallUpdateOnQuit(Updater&, const AppcastItem&, std::function<void()>) override {
    record("installOnQuit");
    return false;
  }
  void didAbortWithError(Updater&, const UpdateError& error) override {
    record("abort " + std::to_string(error.code));
  }
  void didFinishUpdateCycle(Updater&, CheckKind kind,
                            const std::optional<UpdateError>& error) override {
    // Takes the lock here instead of calling record(), because the text, error, kind and count
    // have to change as one step. A waiter that sees the new count then also sees the matching
    // error and kind.
    std::lock_guard lock(mutex_);
    calls_.push_back(error ? "finish " + std::to_string(error->code) : "finish");
    lastError = error;
    lastKind = kind;
    ++finishes_;
    changed_.notify_all();
  }

  // The count runs from the delegate's construction, so the end of a second cycle is awaited with
  // 2, not 1. The condition is tested before sleeping, so a finish that came before the call is
  // not missed. False means the time ran out; some tests expect that, to show that no further
  // cycle ended.
  bool waitForFinishes(int n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finishes_ >= n; });
  }
  // Returns a copy made under the lock, so the caller can compare it while callbacks still arrive.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool sawCall(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Matches the full text, code included: "abort 4007" is found, a bare "abort" is not.
    return std::find(calls_.begin(), calls_.end(), name) != calls_.end();
  }

  std::optional<UpdateError> refusal;
  // Tests read this and lastKind without the lock. That holds only after waitForFinishes has
  // returned true and while no other cycle can finish.
  std::optional<UpdateError> lastError;
  CheckKind lastKind = CheckKind::scheduled;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  int finishes_ = 0;
};

// Members are public: the case tables arrange the fixture through lambdas.
class UpdaterTest : public test::SysRootTest {
 public:
  // Each test starts from version 100 with the marker "old" and a key pair of its own. New bundles
  // are built under "release", away from Applications, so that noStagingLeft() does not take them
  // for leftovers.
  void SetUp() override {
    fs::create_directories(sys.root() / "Applications");
    installed = test::makeAppBundle(sys.root() / "Applications", "100", "old");
    keys = *generateEd25519KeyPair();
    fs::create_directories(sys.base() / "release");
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }

  // The archive of a new bundle of this version, as the release would ship it.
  std::string releaseArchive(const std::string& version, const std::string& marker = "new") {
    const fs::path folder = sys.base() / "release" / version;
    // The case tables build version 200 several times within one test, so whatever an earlier case
    // left in the folder has to go first.
    fs::remove_all(folder);
    fs::create_directories(folder);
    return test::archiveOf(test::makeAppBundle(folder, version, marker));
  }

  // Serves a feed with one item for `archive`, signed with the test's key unless `signature`
  // says otherwise ("" for unsigned).
  void publish(const std::string& version, const std::string& archive,
               std::optional<std::string> signature = std::nullopt) {
    FeedEntry entry;
    entry.title = "Nuvro " + version;
    entry.version = version;
    // Puts a dot between the first two characters: "200" becomes "2.0", the text the tests expect
    // in "found 2.0". An empty version would make substr throw.
    entry.displayVersion = version.substr(0, 1) + "." + version.substr(1, 1);
    entry.enclosure.url = url("/Nuvro-" + version + ".tar.gz");
    entry.enclosure.type = "application/x-gtar";
    // No argument signs exactly the bytes that are served. A given value goes in as it stands, so
    // "" stays an empty signature and is not replaced by a good one.
    entry.enclosure.edSignature = signature ? *signature : *signEd25519(keys.privateKey, archive);
    // Both paths are reused when a table publishes the same version again; the tests rely on the
    // later route taking the place of the earlier one.
    server.route("/appcast.xml", 200, writeAppcast("Nuvro", {entry}));
    server.route("/Nuvro-" + version + ".tar.gz", 200, archive);
  }

  // Returns a new value each time, so a test can change its copy without affecting the next case.
  // The caps are 64 KiB for the feed and 4 MiB for the archive, and the timeouts are short enough
  // that a stuck server ends a test in seconds.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.feedUrl = url("/appcast.xml");
    s.publicKey = keys.publicKey;
    s.checkInterval = 0s;
    s.bundlePath = installed;
    s.feedLimits = {2000ms, 3000ms, 64 * 1024};
    s.archiveLimits = {2000ms, 3000ms, 4 * 1024 * 1024};
    return s;
  }

  // Builds an updater whose user gives the same answer to every question and whose relaunch only
  // notes the path, so no app is started. The updater gets a bare pointer to the recorder and its
  // callbacks use the fixture, so both must outlive it. Without a recorder the fixture's own
  // delegate is used.
  std::unique_ptr<Updater> makeUpdater(InstallChoice choice, UpdaterSettings s,
                                       dispatch::Clock* clock = &dispatch::systemClock(),
                                       UpdaterDelegate* recorder = nullptr) {
    Updater::Options o;
    o.settings = std::move(s);
    o.delegateQueue = delegateQueue;
    o.clock = clock;
    o.userDriver = [choice](const AppcastItem&, CheckKind) { return choice; };
    o.relaunch = [this](const fs::path& bundle) {
      // The test thread reads the same list through relaunches(), so both sides take this lock.
      std::lock_guard lock(relaunchMutex);
      relaunched.push_back(bundle);
      return true;
    };
    return std::make_unique<Updater>(std::move(o), recorder != nullptr ? recorder : &delegate);
  }

  // Looks at the paths the server was asked for; the feed's own path does not contain ".tar.gz",
  // so fetching the feed alone gives false.
  bool archiveRequested() const {
    for (const auto& r : server.requests())
      if (r.path.find(".tar.gz") != std::string::npos) return true;
    return false;
  }
  // The marker given to makeAppBundle is read back from the app's executable file, which tells
  // whether the bundle on disk is still the old one or has been swapped.
  std::string installedMarker() const {
    return test::readText(installed / "Contents/MacOS/nuvro-app");
  }
  // Nothing unpacked is left beside the app.
  bool noStagingLeft() const {
    // Checks the direct neighbours of the installed bundle; any name other than the app's own
    // counts as a leftover.
    for (const auto& e : fs::directory_iterator(installed.parent_path()))
      if (e.path().filename() != "Nuvro.app") return false;
    return true;
  }
  std::vector<fs::path> relaunches() {
    std::lock_guard lock(relaunchMutex);
    return relaunched;
  }

  test::LoopbackHttpServer server;
  // A serial queue delivers callbacks one at a time, which is what lets the tests compare the
  // recorded calls as an exact sequence.
  std::shared_ptr<dispatch::Queue> delegateQueue = dispatch::Queue::serial("test.delegate");
  RecordingDelegate delegate;
  Ed25519KeyPair keys;
  fs::path installed;
  std::mutex relaunchMutex;
  std::vector<fs::path> relaunched;
};

TEST_F(UpdaterTest, NoNewerItemEndsAsUpToDateWithoutAskingForTheArchive) {
  publish("100", releaseArchive("100"));
  auto updater = makeUpdater(InstallChoice::installNow, settings());
  updater->checkForUpdates();
  ASSERT_TRUE(delegate.waitForFinishes(1));
  // The served version equals the installed one, 100 > 100 is false, and the delegate returns no
  // item. The cycle ends without "proceed" and without "abort": being up to date carries a code
  // but is not reported as an abort.
  EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"may", "best", "finish 1001"}));
  EXPECT_EQ(delegate.lastKind, CheckKind::userInitiated);
  EXPECT_FALSE(archiveRequested());
  EXPECT_EQ(installedMarker(), "old");
}

TEST_F(UpdaterTest, InstallNowSwapsTheBundleAndRelaunches) {
  publish("200", releaseArchive("200"));
  auto updater = makeUpdater(InstallChoice::installNow, settings());
  updater->checkForUpdates();
  ASSERT_TRUE(delegate.waitForFinishes(1));
  EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"may", "best", "proceed", "found 2.0",
                                                        "installNow", "finish"}));
  EXPECT_EQ(installedMarker(), "new");
  EXPECT_EQ(readBundleInfo(installed)->version, "200");
  // The relaunch gets the path of the installed app, not that of the unpacked copy, and happens
  // once.
  EXPECT_EQ(relaunches(), std::vector<fs::path>{installed});
  EXPECT_TRUE(noStagingLeft());
  EXPECT_FALSE(updater->cycleRunning());
}

TEST_F(UpdaterTest, InstallOnQuitStagesThenInstallsAtQuitAndScheduledChecksWait) {
  // Time on this clock moves only through advance(), so an hour passes at once. It is declared
  // before the updater, which keeps a pointer to it.
  dispatch::ManualClock clock;
  auto s = settings();
  s.checkInterval = 3600s;
  publish("200", releaseArchive("200"));
  auto updater = makeUpdater(InstallChoice::installOnQuit, s, &clock);
  clock.advance(3600s);  // the scheduled check
  ASSERT_TRUE(delegate.waitForFinishes(1));
  EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"may", "best", "proceed", "found 2.0",
                                                        "installOnQuit", "finish"}));
  EXPECT_EQ(delegate.lastKind, CheckKind::scheduled);
  // Staging leaves the installed app untouched; the new version is only held ready.
  EXPECT_EQ(installedMarker(), "old");
  ASSERT_TRUE(updater->stagedUpdate());
  EXPECT_EQ(updater->stagedUpdate()->versionText, "200");

  // Three more intervals pass below. The missing second finish alone could mean a slow check, so
  // the request count also has to stay where it was.
  const size_t requestsBefore = server.requests().size();
  clock.advance(3 * 3600s);  // staged: scheduled checks are skipped
  EXPECT_FALSE(delegate.waitForFinishes(2, 300ms));
  EXPECT_EQ(server.requests().size(), requestsBefore);

  std::string error;
  ASSERT_TRUE(updater->installStagedUpdateOnQuit(&error)) << error;
  EXPECT_EQ(installedMarker(), "new");
  // Installing at quit must not start the app again, unlike installNow.
  EXPECT_TRUE(relaunches().empty());
  EXPECT_TRUE(noStagingLeft());
  // The staged update is used up by the installation and is no longer offered.
  EXPECT_FALSE(updater->stagedUpdate());
}

TEST_F(UpdaterTest, ScheduledChecksRunOnTheClock) {
  dispatch::ManualClock clock;
  auto s = settings();
  s.checkInterval = 600s;
  publish("100", releaseArchive("100"));
  auto updater = makeUpdater(InstallChoice::installNow, s, &clock);
  // One second short of the 600 s interval nothing may run; the next advance reaches it exactly.
  clock.advance(599s);
  EXPECT_FALSE(delegate.waitForFinishes(1, 200ms));
  clock.advance(1s);
  ASSERT_TRUE(delegate.waitForFinishes(1));
  // The first cycle has ended before the clock moves again, so this tick starts a second cycle and
  // does not meet a running one.
  clock.advance(600s);
  ASSERT_TRUE(delegate.waitForFinishes(2));
  EXPECT_EQ(delegate.lastKind, CheckKind::scheduled);
}

TEST_F(UpdaterTest, BadArchivesAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::function<void(UpdaterTest&)> publish;
    int code;
  };
  const std::vector<Case> cases = {
      {"tampered",
       [](UpdaterTest& t) {
         // The signature is made first and one bit in the middle is flipped afterwards. The size
         // stays the same, so only the signature check can tell the difference from the signed
         // bytes.
         std::string archive = t.releaseArchive("200");
         const std::string signature = *signEd25519(t.keys.privateKey, archive);
         archive[archive.size() / 2] ^= 0x20;
         t.publish("200", archive, signature);
       },
       kSignatureError},
      {"unsigned", [](UpdaterTest& t) { t.publish("200", t.releaseArchive("200"), ""); },
       kUnsignedUpdateError},
      {"signed by another key",
       [](UpdaterTest& t) {
         // The signature fits the archive, but its public half is not the key in the settings.
         const std::string archive = t.releaseArchive("200");
         t.publish("200", archive, *signEd25519(generateEd25519KeyPair()->privateKey, archive));
       },
       kSignatureError},
      {"signed but with an escaping entry",
       [](UpdaterTest& t) {
         // The signature is good, so the refusal has to come from unpacking. Seen from inside
         // Nuvro.app, the first ".." is the unpack folder, and the next two climb out of it.
         t.publish("200", test::rawTar({{RawEntry::Kind::directory, "Nuvro.app", ""},
                                        {RawEntry::Kind::symlink, "Nuvro.app/x", "../../.."}}));
       },
       kArchiveUnpackError},
      {"signed but another version inside",
       [](UpdaterTest& t) { t.publish("200", t.releaseArchive("300")); }, kInstallError},
      {"signed but no bundle inside",
       [](UpdaterTest& t) {
         // A well-formed, correctly signed archive with a single plain file: unpacking must still
         // fail when there is no app bundle in it.
         t.publish("200", test::rawTar({{RawEntry::Kind::file, "readme", "x"}}));
       },
       kArchiveUnpackError},
  };
  for (const auto& c : cases) {
    // A new recorder per case keeps calls and counts from mixing. It is declared before the
    // updater so that it is destroyed after it.
    RecordingDelegate fresh;
    c.publish(*this);
    auto updater =
        makeUpdater(InstallChoice::installNow, settings(), &dispatch::systemClock(), &fresh);
    updater->checkForUpdates();
    ASSERT_TRUE(fresh.waitForFinishes(1)) << c.what;
    ASSERT_TRUE(fresh.lastError) << c.what;
    EXPECT_EQ(fresh.lastError->code, c.code) << c.what << ": " << fresh.lastError->description;
    EXPECT_EQ(fresh.lastError->domain, kUpdateErrorDomain);
    EXPECT_TRUE(fresh.sawCall("abort " + std::to_string(c.code))) << c.what;
    // Only a bundle that passed every check reaches the install callback.
    EXPECT_EQ(fresh.sawCall("installNow"), c.code == kInstallError) << c.what;
    EXPECT_EQ(installedMarker(), "old") << c.what;
    EXPECT_TRUE(noStagingLeft()) << c.what;
  }
}

TEST_F(UpdaterTest, ServerTroubleEndsInAClearErrorWithinTheLimits) {
  // Each case changes the server, the settings or both before the updater is built. The expected
  // text tells apart failures that share a code, such as a timeout and a refused connection.
  struct Case {
    const char* what;
    std::function<void(UpdaterTest&, UpdaterSettings&)> arrange;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"feed answers 500",
       [](UpdaterTest& t, UpdaterSettings&) { t.server.route("/appcast.xml", 500, "no"); },
       kFeedDownloadError, "status 500"},
      {"archive answers 404",
       [](UpdaterTest& t, UpdaterSettings&) {
         t.publish("200", t.releaseArchive("200"));
         // The feed stays good and only the archive's route is overridden, so the failure falls in
         // the second download.
         t.server.route("/Nuvro-200.tar.gz", 404, "gone");
       },
       kArchiveDownloadError, "status 404"},
      {"connection refused",
       [](UpdaterTest&, UpdaterSettings& s) {
         // The port is left at 0, so bind picks a free one and getsockname reads it back. Closing
         // the socket leaves a port on which a connection is refused.
         const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         socklen_t len = sizeof a;
         ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
         ::close(fd);  // nothing listens there now
         s.feedUrl = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/appcast.xml";
       },
       kFeedDownloadError, "could not be reached"},
      {"plain http to another host",
       [](UpdaterTest&, UpdaterSettings& s) { s.feedUrl = "http://updates.invalid/a.xml"; },
       kFeedDownloadError, "does not use https"},
      {"feed larger than its cap",
       [](UpdaterTest& t, UpdaterSettings&) {
         // 200 KiB of spaces against the 64 KiB cap; the error must be about size, not about
         // parsing.
         t.server.route("/appcast.xml", 200, std::string(200 * 1024, ' '));
       },
       kFeedDownloadError, "larger than"},
      {"archive larger than its cap",
       [](UpdaterTest& t, UpdaterSettings& s) {
         t.publish("200", t.releaseArchive("200"));
         // The feed keeps its own cap, so it is read normally and only the archive exceeds its 100
         // bytes.
         s.archiveLimits.maxBytes = 100;
       },
       kArchiveDownloadError, "larger than"},
      {"feed that is not a feed",
       [](UpdaterTest& t, UpdaterSettings&) { t.server.route("/appcast.xml", 200, "<html/>"); },
       kFeedParseError, "no rss channel"},
      {"server that never answers",
       [](UpdaterTest& t, UpdaterSettings& s) {
         t.server.setStalled(true);
         // Shortens the wait; the server accepts the request but holds back its answer until
         // setStalled(false).
         s.feedLimits.totalTimeout = 1000ms;
       },
       kFeedDownloadError, "did not answer in time"},
  };
  for (const auto& c : cases) {
    RecordingDelegate fresh;
    // Fresh settings for every case, so a lowered cap or a changed address does not reach the next
    // one.
    auto s = settings();
    c.arrange(*this, s);
    auto updater = makeUpdater(InstallChoice::installNow, s, &dispatch::systemClock(), &fresh);
    updater->checkForUpdates();
    // Every limit here is at most 3 s; a cycle that outlives 20 s has ignored them.
    ASSERT_TRUE(fresh.waitForFinishes(1)) << c.what;
    ASSERT_TRUE(fresh.lastError) << c.what;
    EXPECT_EQ(fresh.lastError->code, c.code) << c.what;
    EXPECT_NE(fresh.lastError->description.find(c.text), std::string::npos)
        << c.what << ": " << fresh.lastError->description;
    EXPECT_TRUE(fresh.sawCall("abort " + std::to_string(c.code))) << c.what;
    EXPECT_EQ(installedMarker(), "old");
    EXPECT_TRUE(noStagingLeft()) << c.what;
    // Undoes the stall so that a case added after it would get answers again.
    server.setStalled(false);
  }
}

TEST_F(UpdaterTest, CancelEndsTheCycleAsCancelledAndTheNextCheckRuns) {
  server.setStalled(true);
  auto updater = makeUpdater(InstallChoice::installNow, settings());
  updater->checkForUpdates();
  // Makes sure the feed request is on its way, so that the cancel meets a running download and not
  // a cycle that has yet to start.
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  EXPECT_TRUE(updater->cycleRunning());
  updater->cancel();
  ASSERT_TRUE(delegate.waitForFinishes(1));
  // There is no "best" because the feed never arrived. A cancel is reported both as an abort and
  // as the end of the cycle, with the same code.
  EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"may", "abort 4007", "finish 4007"}));
  EXPECT_FALSE(updater->cycleRunning());

  server.setStalled(false);
  publish("100", releaseArchive("100"));
  updater->checkForUpdates();
  // Waits for 2 because the cancelled cycle already counted as one. The code checked next shows
  // that this cycle read the feed to its end and that the cancel did not stick.
  ASSERT_TRUE(delegate.waitForFinishes(2));
  EXPECT_EQ(delegate.lastError->code, kNoUpdateError);
}

TEST_F(UpdaterTest, UserDeclinesTheUpdate) {
  publish("200", releaseArchive("200"));
  auto updater = makeUpdater(InstallChoice::cancel, settings());
  updater->checkForUpdates();
  ASSERT_TRUE(delegate.waitForFinishes(1));
  EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"may", "best", "proceed", "found 2.0",
                                                        "abort 4007", "finish 4007"}));
  // The user is asked after "found" and before the download, so declining costs no archive
  // request.
  EXPECT_FALSE(archiveRequested());
}

TEST_F(UpdaterTest, DelegateRefusalStopsTheCycleWithItsError) {
  publish("200", releaseArchive("200"));
  delegate.refusal = UpdateError{"com.nuvro.app", 7, "Malformed update metadata (x)."};
  auto updater = makeUpdater(InstallChoice::installNow, settings());
  updater->checkForUpdates();
  ASSERT_TRUE(delegate.waitForFinishes(1));
  // "found" is missing: a refusal ends the cycle before the update is announced, under the
  // delegate's own code, 7.
  EXPECT_EQ(delegate.calls(),
            (std::vector<std::string>{"may", "best", "proceed", "abort 7", "finish 7"}));
  EXPECT_EQ(delegate.lastError, delegate.refusal);
  EXPECT_FALSE(archiveRequested());
}

TEST_F(UpdaterTest, UserChecksDuringACycleJoinItSoOneCycleEndFollows) {
  dispatch::ManualClock clock;
  auto s = settings();
  s.checkInterval = 60s;
  s.feedLimits.totalTimeout = 1500ms;
  server.setStalled(true);
  auto updater = makeUpdater(InstallChoice::installNow, s, &clock);
  clock.advance(60s);
  // The scheduled cycle must be waiting for its feed before the user's checks come, or they would
  // start a cycle themselves.
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  updater->checkForUpdates();
  updater->checkForUpdates();
  ASSERT_TRUE(delegate.waitForFinishes(1));
  // The stalled feed ends the joined cycle after 1.5 s. Had the user's checks been queued, another
  // cycle would follow with a second request, which the last line rules out.
  EXPECT_FALSE(delegate.waitForFinishes(2, 500ms));
  // The cycle began as a scheduled one; joining turns it into a user's check.
  EXPECT_EQ(delegate.lastKind, CheckKind::userInitiated);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(UpdaterSettings, ReadFromTheBundlesInfoPlist) {
  test::TempSysRoot sys;
  const auto bundle = test::makeAppBundle(sys.base(), "100", "old");
  std::string error;
  // A plain test bundle has no update keys, so reading must fail and say why.
  EXPECT_FALSE(settingsFromBundle(bundle, &error));
  EXPECT_FALSE(error.empty());
  auto info = *plist::readFile(bundle / "Contents/Info.plist");
  auto dict = *info.get<plist::Dictionary>();
  dict["NuvroUpdateFeedURL"] = "https://updates.example.com/appcast.xml";
  dict["NuvroUpdatePublicEDKey"] = "a2V5";
  // The integer type is spelled out so that the plist value holds a 64-bit integer; it is read
  // back as seconds.
  dict["NuvroUpdateCheckInterval"] = int64_t{7200};
  ASSERT_TRUE(plist::writeFileAtomic(bundle / "Contents/Info.plist", plist::Value(dict)));
  const auto s = settingsFromBundle(bundle, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->feedUrl, "https://updates.example.com/appcast.xml");
  EXPECT_EQ(s->publicKey, "a2V5");
  EXPECT_EQ(s->checkInterval, 7200s);
  EXPECT_EQ(s->bundlePath, bundle);
}

}  // namespace
}  // namespace nv::update
