// The updater killed (SIGKILL) at watched moments of an update, in a process of its own, and the
// next start of an updater of the same app: whatever the moment, the app is the old one or the
// new one, whole; an update staged for the quit is taken over without being downloaded again;
// nothing else is left beside the app. A staging folder that a live updater holds is left alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Platform/Update/bundle_install.h"
#include "Platform/Update/ed25519.h"
#include "Platform/Update/updater.h"
#include "child_process.h"
#include "eventually.h"
#include "loopback_http.h"
#include "temp_sysroot.h"
#include "update_fixtures.h"

namespace nv::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The next start's updater: no check runs, so no callback comes.
class QuietDelegate final : public UpdaterDelegate {
 public:
  bool mayPerformUpdateCheck(Updater&, CheckKind) override { return false; }
  std::optional<AppcastItem> bestValidUpdate(const Appcast&, Updater&) override { return {}; }
  std::optional<UpdateError> shouldProceedWithUpdate(Updater&, const AppcastItem&,
                                                     CheckKind) override {
    return {};
  }
  void didFindValidUpdate(Updater&, const AppcastItem&) override {}
  void willInstallUpdate(Updater&, const AppcastItem&) override {}
  bool willInstallUpdateOnQuit(Updater&, const AppcastItem&, std::function<void()>) override {
    return false;
  }
  void didAbortWithError(Updater&, const UpdateError&) override {}
  void didFinishUpdateCycle(Updater&, CheckKind, const std::optional<UpdateError>&) override {}
};

// Polls closely for a short-lived moment (eventually's 20 ms would miss it).
bool watch(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Enough files that unpacking a bundle, or removing one, takes a while to watch.
void pad(const fs::path& bundle) {
  const fs::path folder = bundle / "Contents" / "Resources" / "pad";
  fs::create_directories(folder);
  const std::string text(1024, 'p');
  for (int i = 0; i < 3000; ++i) std::ofstream(folder / std::to_string(i)) << text;
}

class UpdaterCrashTest : public test::SysRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(sys.root() / "Applications");
    installed = test::makeAppBundle(sys.root() / "Applications", "100", "old");
    pad(installed);
    keys = *generateEd25519KeyPair();
    const fs::path release = sys.base() / "release";
    fs::create_directories(release);
    const fs::path next = test::makeAppBundle(release, "200", "new");
    pad(next);
    const std::string archive = test::archiveOf(next);
    FeedEntry entry;
    entry.title = "Nuvro 2.0";
    entry.version = "200";
    entry.displayVersion = "2.0";
    entry.elements = {{"nuvro:system-update", "true"}};
    entry.enclosure.url = url("/Nuvro.tar.gz");
    entry.enclosure.type = "application/x-gtar";
    entry.enclosure.edSignature = *signEd25519(keys.privateKey, archive);
    server.route("/appcast.xml", 200, writeAppcast("Nuvro", {entry}));
    server.route("/Nuvro.tar.gz", 200, archive);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }

  // The app with its updater, started; its first line read.
  std::unique_ptr<test::ChildProcess> startApp() {
    auto app = std::make_unique<test::ChildProcess>(
        NV_UPDATER_PROBE,
        std::vector<std::string>{installed.string(), url("/appcast.xml"), keys.publicKey});
    EXPECT_EQ(app->readLine(), "started none");
    return app;
  }
  void kill(test::ChildProcess& app) {
    app.signal(SIGKILL);
    EXPECT_EQ(app.waitExit(), 128 + SIGKILL);
  }

  // The next start of the app, in this process.
  std::unique_ptr<Updater> nextStart() {
    Updater::Options options;
    options.settings.bundlePath = installed;
    options.settings.feedUrl = url("/appcast.xml");
    options.settings.publicKey = keys.publicKey;
    options.settings.checkInterval = 0s;
    options.delegateQueue = dispatch::Queue::serial("test.delegate");
    options.relaunch = [](const fs::path&) { return true; };
    return std::make_unique<Updater>(std::move(options), &delegate);
  }

  std::vector<fs::path> stagingFolders() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(installed.parent_path()))
      if (e.path().filename() != "Nuvro.app") found.push_back(e.path());
    return found;
  }
  size_t archiveDownloads() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/Nuvro.tar.gz" ? 1 : 0;
    return n;
  }
  std::string installedMarker() const {
    return test::readText(installed / "Contents/MacOS/nuvro-app");
  }

  test::LoopbackHttpServer server;
  QuietDelegate delegate;
  Ed25519KeyPair keys;
  fs::path installed;
};

TEST_F(UpdaterCrashTest, KilledOnceStagedForTheQuitTheNextStartInstallsItWithoutDownloading) {
  auto app = startApp();
  app->writeLine("check");
  ASSERT_EQ(app->readLine(20s), "staged 200");
  ASSERT_EQ(stagingFolders().size(), 1u);

  // Another start while the app lives leaves its folder alone.
  {
    auto other = nextStart();
    EXPECT_FALSE(other->stagedUpdate());
  }
  ASSERT_EQ(stagingFolders().size(), 1u);

  kill(*app);
  auto next = nextStart();
  const auto staged = next->stagedUpdate();
  ASSERT_TRUE(staged) << "the staged update is lost";
  EXPECT_EQ(staged->versionText, "200");
  EXPECT_EQ(staged->displayVersion, "2.0");
  EXPECT_EQ(std::get<std::string>(staged->properties.at("nuvro:system-update")), "true");
  std::string error;
  ASSERT_TRUE(next->installStagedUpdateOnQuit(&error)) << error;
  EXPECT_EQ(installedMarker(), "new");
  EXPECT_EQ(readBundleInfo(installed)->version, "200");
  EXPECT_EQ(archiveDownloads(), 1u);
  EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(UpdaterCrashTest, KilledWhileUnpackingTheNextStartRemovesTheHalfBundle) {
  auto app = startApp();
  app->writeLine("check");
  // Watch for the bundle's first entries, and kill then.
  fs::path folder;
  ASSERT_TRUE(watch(
      [&] {
        for (const auto& f : stagingFolders()) {
          std::error_code ec;
          if (fs::exists(f / "unpacked" / "Nuvro.app", ec)) folder = f;
        }
        return !folder.empty();
      },
      20s));
  kill(*app);
  const bool ready = fs::exists(folder / "staged.plist");

  auto next = nextStart();
  if (ready) {
    // The unpacking ended before the kill landed: a whole staged update, taken over.
    ASSERT_TRUE(next->stagedUpdate());
    std::string error;
    ASSERT_TRUE(next->installStagedUpdateOnQuit(&error)) << error;
    EXPECT_EQ(installedMarker(), "new");
  } else {
    EXPECT_FALSE(next->stagedUpdate());
    EXPECT_EQ(installedMarker(), "old");
  }
  EXPECT_TRUE(test::eventually([&] { return stagingFolders().empty(); }, 20s));
}

TEST_F(UpdaterCrashTest, KilledDuringTheSwapAtQuitTheNextStartKeepsTheNewAppAndRemovesTheOld) {
  auto app = startApp();
  app->writeLine("check");
  ASSERT_EQ(app->readLine(20s), "staged 200");
  app->writeLine("quit");
  // The swap is one exchange; the old bundle is then removed from the staging folder. Kill as
  // soon as the new one is in place.
  ASSERT_TRUE(watch(
      [&] {
        const auto info = readBundleInfo(installed);
        return info && info->version == "200";
      },
      20s));
  kill(*app);

  auto next = nextStart();
  EXPECT_FALSE(next->stagedUpdate()) << "the old app offered as an update";
  EXPECT_EQ(installedMarker(), "new");
  EXPECT_TRUE(bundleLooksRunnable(installed, nullptr));
  EXPECT_TRUE(test::eventually([&] { return stagingFolders().empty(); }, 20s));
}

}  // namespace
}  // namespace nv::update
