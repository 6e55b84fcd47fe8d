// The update client between the app model and the real update framework: a feed and archives
// served on 127.0.0.1, a real app bundle in a temporary system root, the model's update state as
// the user would see it, the pending record in the real preferences file, and launch recovery.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "App/Update/UpdateClient.h"
#include "Platform/Preferences/plist_value.h"
#include "Platform/Update/bundle_install.h"
#include "child_process.h"
#include "release_server.h"
#include "temp_sysroot.h"
#include "update_fixtures.h"
#include "update_test_app.h"

namespace nv::app {

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = UpdateState;

// What launch recovery and the client ask of launchd, in order.
class RecordingLaunch final : public DaemonLaunchControlling {
 public:
  bool bootout() override { return add("bootout"); }
  bool bootstrap() override { return add("bootstrap"); }
  bool isLoaded() override {
    add("isLoaded");
    return loaded;
  }
  std::vector<std::string> ops() {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  bool loaded = true;

 private:
  bool add(const char* op) {
    std::lock_guard lock(mutex_);
    ops_.emplace_back(op);
    return true;
  }
  std::mutex mutex_;
  std::vector<std::string> ops_;
};

class UpdateClientTest : public nv::test::SysRootTest {
 public:
  void SetUp() override {
    fs::create_directories(sys.root() / "Applications");
    installed =
        nv::test::makeAppBundle(sys.root() / "Applications", "100", "old", "com.nuvro.app", "1.0");
    defaults = std::make_shared<prefs::Preferences>(kAppDefaultsDomain);
  }
  void TearDown() override {
    subscription.reset();
    model.reset();
    client.reset();
    dispatch::drainMainQueue();
  }

  // A feed with one release; `archiveVersion` is the bundle version inside its archive.
  void publish(const std::string& version, const std::string& display, const std::string& extra,
               const std::string& archiveVersion = "") {
    server.publish({version, display, extra, archiveVersion});
  }

  std::shared_ptr<SoftwareUpdateClient> makeClient() {
    auto options = server.options(installed, &choice, &relaunched);
    if (settingsFromBundle) options.settings = appUpdaterSettings(installed, &bundleNote);
    return std::make_shared<SoftwareUpdateClient>(defaults, launch, std::move(options));
  }

  // A model with the client, its update states recorded from here on.
  void makeModel() {
    client = makeClient();
    model = nv::test::makeUpdateTestModel(
        defaults, client, launch, [this] { return plist; }, &clock);
    // What the user sees: an assignment of the value already shown changes nothing on screen
    // (the aborted and finished callbacks both apply the cycle's end).
    subscription = model->updateState.subscribe([this](const S& s) {
      if (states.empty() || !(states.back() == s)) states.push_back(s);
    });
  }

  // The app quits and starts again (as whatever bundle is installed now).
  void relaunchApp() {
    subscription.reset();
    model.reset();
    client.reset();
    makeModel();
  }

  // Runs the main queue (this thread) until the cycle has ended.
  void runCycle() { nv::test::runUpdateCycle(*client); }

  bool archiveRequested() const { return server.archiveRequested(); }
  std::string installedMarker() const {
    return nv::test::readText(installed / "Contents/MacOS/nuvro-app");
  }

  nv::test::ReleaseServer server{sys.base()};
  dispatch::ManualClock clock;
  fs::path installed;
  std::shared_ptr<prefs::Preferences> defaults;
  std::shared_ptr<RecordingLaunch> launch = std::make_shared<RecordingLaunch>();
  update::InstallChoice choice = update::InstallChoice::installOnQuit;
  bool plist = true;
  bool settingsFromBundle = false;  // the updater's settings as the app reads them
  std::string bundleNote;
  std::vector<fs::path> relaunched;
  std::shared_ptr<SoftwareUpdateClient> client;
  std::shared_ptr<AppModel> model;
  Subscription subscription;
  std::vector<S> states;
};

TEST_F(UpdateClientTest, UserCheckWithNothingNewerGoesBackToIdle) {
  publish("100", "1.0", "");
  makeModel();
  client->checkForUpdates();
  runCycle();
  EXPECT_EQ(states, (std::vector<S>{S::checking(), S::idle()}));
  EXPECT_FALSE(archiveRequested());
  EXPECT_TRUE(launch->ops().empty());
  EXPECT_FALSE(defaults->contains(kPendingUpdateKey));
}

TEST_F(UpdateClientTest, MalformedFlagOfTheNewestReleaseIsShownAndNothingOffered) {
  publish("200", "2.0", "<nuvro:security-release>maybe</nuvro:security-release>");
  makeModel();
  client->checkForUpdates();
  runCycle();
  EXPECT_EQ(states, (std::vector<S>{S::checking(), S::error("Malformed update metadata "
                                                            "(nuvro:security-release=maybe).")}));
  EXPECT_FALSE(archiveRequested());
}

TEST_F(UpdateClientTest, SystemUpdateOnQuitStaysReadyThroughALaterCheckAndIsRecoveredAtLaunch) {
  publish("200", "2.0", "<nuvro:system-update>true</nuvro:system-update>");
  makeModel();
  client->checkForUpdates();
  runCycle();
  EXPECT_EQ(states,
            (std::vector<S>{S::checking(), S::available("2.0", true), S::readyToInstall("2.0")}));
  EXPECT_EQ(PendingUpdateStore::load(*defaults), (PendingUpdate{PendingUpdateKind::system, "2.0"}));
  EXPECT_TRUE(launch->ops().empty());  // the agent is left alone until the next launch

  // A later check while the install waits for the quit still tells the user so.
  states.clear();
  client->checkForUpdates();
  runCycle();
  EXPECT_EQ(states, (std::vector<S>{S::checking(), S::readyToInstall("2.0")}));

  // The quit installs it; the next launch, as 2.0, hands the system package on.
  std::string error;
  ASSERT_TRUE(client->updater().installStagedUpdateOnQuit(&error)) << error;
  EXPECT_EQ(installedMarker(), "new");
  plist = false;
  relaunchApp();
  EXPECT_TRUE(model->runLaunchRecovery());
  EXPECT_EQ(launch->ops(), (std::vector<std::string>{"isLoaded", "bootout"}));
  EXPECT_EQ(PendingUpdateStore::load(*defaults), (PendingUpdate{PendingUpdateKind::system, "2.0"}));
}

// The app killed once its update was staged for the quit (its updater in a process of its own,
// the pending record as the app wrote it then): the next launch shows the update ready again and
// keeps its record, without downloading it again; its quit installs it and the launch after it
// restarts the agent.
TEST_F(UpdateClientTest, AnUpdateStagedBeforeAKillIsReadyAgainAtTheNextLaunchWithoutADownload) {
  publish("200", "2.0", "");
  const auto downloads = [&] {
    size_t n = 0;
    for (const auto& r : server.http.requests()) n += r.path.ends_with(".tar.gz") ? 1 : 0;
    return n;
  };
  {
    nv::test::ChildProcess killed(
        NV_UPDATER_PROBE, {installed.string(), server.url("/appcast.xml"), server.keys.publicKey});
    ASSERT_EQ(killed.readLine(), "started none");
    killed.writeLine("check");
    ASSERT_EQ(killed.readLine(20s), "staged 200");
    PendingUpdateStore::save({PendingUpdateKind::appOnly, "2.0"}, *defaults);
    killed.signal(SIGKILL);
    ASSERT_EQ(killed.waitExit(), 128 + SIGKILL);
  }
  ASSERT_EQ(downloads(), 1u);

  makeModel();
  EXPECT_FALSE(model->runLaunchRecovery());
  EXPECT_EQ(states, std::vector<S>{S::readyToInstall("2.0")});
  EXPECT_EQ(PendingUpdateStore::load(*defaults),
            (PendingUpdate{PendingUpdateKind::appOnly, "2.0"}));
  client->checkForUpdates();
  runCycle();
  EXPECT_EQ(states,
            (std::vector<S>{S::readyToInstall("2.0"), S::checking(), S::readyToInstall("2.0")}));
  EXPECT_EQ(downloads(), 1u);

  std::string error;
  ASSERT_TRUE(client->updater().installStagedUpdateOnQuit(&error)) << error;
  EXPECT_EQ(installedMarker(), "new");
  relaunchApp();
  EXPECT_FALSE(model->runLaunchRecovery());
  EXPECT_EQ(launch->ops(),
            (std::vector<std::string>{"isLoaded", "isLoaded", "bootout", "bootstrap"}));
  EXPECT_FALSE(defaults->contains(kPendingUpdateKey));
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(UpdateClientTest, AppUpdateInstalledNowThenTheAgentRestartsAtTheNextLaunch) {
  publish("200", "2.0", "");
  choice = update::InstallChoice::installNow;
  makeModel();
  client->checkForUpdates();
  runCycle();
  EXPECT_EQ(states, (std::vector<S>{S::checking(), S::available("2.0", false), S::installing()}));
  EXPECT_EQ(launch->ops(), std::vector<std::string>{"bootout"});
  EXPECT_EQ(PendingUpdateStore::load(*defaults),
            (PendingUpdate{PendingUpdateKind::appOnly, "2.0"}));
  EXPECT_EQ(installedMarker(), "new");
  EXPECT_EQ(relaunched, std::vector<fs::path>{installed});

  relaunchApp();
  EXPECT_FALSE(model->runLaunchRecovery());
  EXPECT_EQ(launch->ops(),
            (std::vector<std::string>{"bootout", "isLoaded", "bootout", "bootstrap"}));
  EXPECT_FALSE(defaults->contains(kPendingUpdateKey));
}

TEST_F(UpdateClientTest, FailedImmediateInstallBringsTheAgentBackAndKeepsTheApp) {
  publish("200", "2.0", "", "300");  // the archive holds another version than announced
  choice = update::InstallChoice::installNow;
  makeModel();
  client->checkForUpdates();
  runCycle();
  EXPECT_EQ(launch->ops(), (std::vector<std::string>{"bootout", "bootstrap"}));
  EXPECT_FALSE(defaults->contains(kPendingUpdateKey));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().kind, S::Kind::error);
  EXPECT_NE(states.back().message.find("not the announced 200"), std::string::npos)
      << states.back().message;
  EXPECT_EQ(installedMarker(), "old");
  EXPECT_TRUE(relaunched.empty());
}

TEST_F(UpdateClientTest, UserDecliningReturnsToIdle) {
  publish("200", "2.0", "");
  choice = update::InstallChoice::cancel;
  makeModel();
  client->checkForUpdates();
  runCycle();
  EXPECT_EQ(states, (std::vector<S>{S::checking(), S::available("2.0", false), S::idle()}));
  EXPECT_FALSE(archiveRequested());
  EXPECT_TRUE(launch->ops().empty());
}

TEST_F(UpdateClientTest, LaunchRecoveryByRecordPlistAndAgent) {
  struct Case {
    const char* what;
    std::optional<PendingUpdate> record;
    bool plist;
    bool loaded;
    std::vector<std::string> ops;
    bool systemPending;
    bool recordStays;
  };
  const PendingUpdate system{PendingUpdateKind::system, "1.0"};
  const PendingUpdate appOnly{PendingUpdateKind::appOnly, "1.0"};
  const std::vector<Case> cases = {
      {"nothing to do", std::nullopt, true, true, {"isLoaded"}, false, false},
      {"agent missing", std::nullopt, true, false, {"isLoaded", "bootstrap"}, false, false},
      {"app update", appOnly, true, true, {"isLoaded", "bootout", "bootstrap"}, false, false},
      {"app update without components", appOnly, false, false, {"isLoaded"}, false, true},
      {"system update", system, false, false, {"isLoaded", "bootout"}, true, true},
      // Records of a version that is not the running app are dropped, not acted on.
      {"stale system record",
       PendingUpdate{PendingUpdateKind::system, "0.9"},
       true,
       true,
       {"isLoaded"},
       false,
       false},
      {"stale app record",
       PendingUpdate{PendingUpdateKind::appOnly, "2.0"},
       true,
       false,
       {"isLoaded", "bootstrap"},
       false,
       false},
  };
  for (const auto& c : cases) {
    launch = std::make_shared<RecordingLaunch>();
    launch->loaded = c.loaded;
    plist = c.plist;
    PendingUpdateStore::clear(*defaults);
    if (c.record) PendingUpdateStore::save(*c.record, *defaults);
    relaunchApp();
    std::vector<std::string> systemInstalls;
    client->runPendingSystemInstall = [&](const std::string& v) { systemInstalls.push_back(v); };
    EXPECT_EQ(model->runLaunchRecovery(), c.systemPending) << c.what;
    EXPECT_EQ(launch->ops(), c.ops) << c.what;
    // The pending system install starts, after the boot-out, with the record's version.
    EXPECT_EQ(systemInstalls,
              c.systemPending ? std::vector<std::string>{"1.0"} : std::vector<std::string>{})
        << c.what;
    EXPECT_EQ(PendingUpdateStore::load(*defaults).has_value(), c.recordStays) << c.what;
  }
  // Without the model, a system record only boots the agent out and stays for the next launch.
  PendingUpdateStore::save({PendingUpdateKind::system, "1.0"}, *defaults);
  launch = std::make_shared<RecordingLaunch>();
  relaunchApp();
  bool started = false;
  client->runPendingSystemInstall = [&](const std::string&) { started = true; };
  const auto pending = client->pendingUpdate();
  ASSERT_TRUE(pending);
  model.reset();
  client->runLaunchRecovery(false, pending);
  EXPECT_FALSE(started);
  EXPECT_EQ(launch->ops(), (std::vector<std::string>{"isLoaded", "bootout"}));
  EXPECT_TRUE(PendingUpdateStore::load(*defaults));

  // Without any record, recovery writes nothing at all.
  PendingUpdateStore::clear(*defaults);
  launch = std::make_shared<RecordingLaunch>();
  plist = true;
  relaunchApp();
  const auto before = defaults->all();
  model->runLaunchRecovery();
  EXPECT_EQ(defaults->all(), before);
}

TEST_F(UpdateClientTest, AnItemWithMalformedFlagsIsRefusedSystemFlagFirst) {
  client = makeClient();
  struct Case {
    std::string extra;
    std::optional<std::string> description;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"<nuvro:system-update>true</nuvro:system-update>"
       "<nuvro:security-release>true</nuvro:security-release>",
       std::nullopt},
      {"<nuvro:security-release></nuvro:security-release>",
       "Malformed update metadata (nuvro:security-release=)."},
      {"<nuvro:system-update>1</nuvro:system-update>"
       "<nuvro:security-release>yes</nuvro:security-release>",
       "Malformed update metadata (nuvro:system-update=1)."},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto feed =
        update::parseAppcast("<rss><channel><item><update:version>2</update:version>" + c.extra +
                                 "</item></channel></rss>",
                             &error);
    ASSERT_TRUE(feed) << error;
    const auto refusal = client->shouldProceedWithUpdate(client->updater(), feed->items[0],
                                                         update::CheckKind::userInitiated);
    EXPECT_EQ(refusal ? std::optional<std::string>(refusal->description) : std::nullopt,
              c.description)
        << c.extra;
    if (refusal) {
      EXPECT_EQ(classifyCycleError(refusal).kind, CycleError::Kind::other);
    }
  }
}

// The bundle's Info.plist decides where the app looks for updates; the one the build makes names
// nothing, so such an app never asks any server and says so when the user checks.
TEST_F(UpdateClientTest, UpdateSettingsComeFromTheBundleAndTheBuiltOneNamesNoServer) {
  publish("200", "2.0", "");
  const auto info = installed / "Contents/Info.plist";
  const auto built = *plist::readFile(NUVRO_APP_INFO_PLIST);
  const auto& builtDict = *built.get<plist::Dictionary>();
  ASSERT_TRUE(builtDict.at("CFBundleVersion").is<std::string>());
  EXPECT_TRUE(parseWholeVersion(*builtDict.at("CFBundleVersion").get<std::string>()))
      << "the build number must compare with a release's version";

  struct Case {
    const char* what;
    std::function<void(plist::Dictionary&)> edit;
    std::vector<S> states;
    bool asked;  // the feed was requested
    std::chrono::seconds interval;
  };
  const std::vector<Case> cases = {
      {"as built",
       [&](plist::Dictionary& d) {
         for (const char* key :
              {"NuvroUpdateFeedURL", "NuvroUpdatePublicEDKey", "NuvroUpdateCheckInterval"})
           d[key] = builtDict.at(key);
       },
       {S::checking(), S::error("Updates are not set up for this copy of the app (it names no "
                                "update feed or no update key).")},
       false,
       0s},
      {"configured",
       [&](plist::Dictionary& d) {
         d["NuvroUpdateFeedURL"] = server.url("/appcast.xml");
         d["NuvroUpdatePublicEDKey"] = server.keys.publicKey;
         d["NuvroUpdateCheckInterval"] = int64_t{3600};
       },
       {S::checking(), S::available("2.0", false), S::readyToInstall("2.0")},
       true,
       3600s},
  };
  settingsFromBundle = true;
  for (const auto& c : cases) {
    auto dict = *plist::readFile(info)->get<plist::Dictionary>();
    c.edit(dict);
    ASSERT_TRUE(plist::writeFileAtomic(info, plist::Value(dict)));
    relaunchApp();
    states.clear();
    const size_t before = server.http.requests().size();
    EXPECT_EQ(client->updater().settings().checkInterval, c.interval) << c.what;
    EXPECT_EQ(bundleNote.empty(), c.asked) << c.what;
    client->checkForUpdates();
    runCycle();
    EXPECT_EQ(states, c.states) << c.what;
    EXPECT_EQ(server.http.requests().size() > before, c.asked) << c.what;
    bundleNote.clear();
  }
}

}  // namespace
}  // namespace nv::app
