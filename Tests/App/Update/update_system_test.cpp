// Software updates against the whole back end: the real update client (the app model's updater)
// on a release served on 127.0.0.1, the installed Nuvro.app with the daemon inside it, real
// launchctl and the daemon as the console user's launch agent in a temporary system root. The
// new release carries the same signed daemon, so the agent comes back from the new bundle.
#include <gtest/gtest.h>

#include <filesystem>

#include "App/Update/UpdateClient.h"
#include "Platform/Update/bundle_install.h"
#include "daemon_stack.h"
#include "release_server.h"
#include "update_fixtures.h"
#include "update_test_app.h"

namespace nv::app {

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = UpdateState;
using Signature = nv::test::Release::Signature;

class UpdateSystemTest : public nv::test::DaemonStack {
 public:
  void SetUp() override {
    DaemonStack::SetUp();
    if (HasFatalFailure()) return;
    installed = path("/Applications/Nuvro.app");
    nv::test::makeAppBundle(installed.parent_path(), "100", "old", "com.nuvro.app", "1.0");
    defaults = std::make_shared<prefs::Preferences>(kAppDefaultsDomain);
    launch = std::make_shared<DaemonLaunchControl>(nv::test::consoleTestAccount().uid);
    firstPid = daemonPid();
    ASSERT_NE(firstPid, 0) << managerLog();
  }
  void TearDown() override {
    subscription.reset();
    model.reset();
    client.reset();
    dispatch::drainMainQueue();
    DaemonStack::TearDown();
  }

  // A release of the app whose bundle holds the installed daemon, its signature and resources.
  void publish(const nv::test::Release& release) {
    server.publish(release, [this](const fs::path& bundle) {
      for (const char* name : {"nuvro-daemon", "nuvro-daemon.sig"})
        fs::copy_file(installed / "Contents/MacOS" / name, bundle / "Contents/MacOS" / name);
      fs::copy(installed / "Contents/Resources", bundle / "Contents/Resources",
               fs::copy_options::recursive);
    });
  }

  // The app starts (again): its model with the update client; the update states it shows are
  // recorded from here on.
  void launchApp() {
    subscription.reset();
    model.reset();
    client.reset();
    auto options = server.options(installed, &choice, &relaunched);
    options.settings.archiveLimits = {2000ms, 30000ms, 256ull * 1024 * 1024};  // the daemon inside
    if (feedUrl) options.settings.feedUrl = *feedUrl;
    options.userDriver = [this](const update::AppcastItem&, update::CheckKind) {
      if (whenAsked) whenAsked();
      return choice;
    };
    client = std::make_shared<SoftwareUpdateClient>(defaults, launch, std::move(options));
    model = nv::test::makeUpdateTestModel(defaults, client, launch, &daemonPlistExists,
                                          &dispatch::systemClock());
    states.clear();
    subscription = model->updateState.subscribe([this](const S& s) {
      if (states.empty() || !(states.back() == s)) states.push_back(s);
    });
  }

  std::string marker() const { return nv::test::readText(installed / "Contents/MacOS/nuvro-app"); }
  std::string installedVersion() const {
    const auto info = update::readBundleInfo(installed);
    return info ? info->version : "";
  }
  // Nothing of a download is left beside the app.
  bool onlyTheAppInApplications() const {
    for (const auto& e : fs::directory_iterator(installed.parent_path()))
      if (e.path().filename() != "Nuvro.app") return false;
    return true;
  }
  size_t daemonStarts() const {
    const std::string log = daemonLog();
    size_t n = 0;
    for (size_t at = log.find("started (control plane"); at != std::string::npos;
         at = log.find("started (control plane", at + 1))
      ++n;
    return n;
  }
  // The agent is loaded again with a daemon that started after `before` starts and runs.
  bool daemonCameBack(size_t before) {
    return nv::test::eventually([&] { return daemonStarts() > before && daemonPid() != 0; }, 20s);
  }

  nv::test::ReleaseServer server{sys.base()};
  fs::path installed;
  std::shared_ptr<prefs::Preferences> defaults;
  std::shared_ptr<DaemonLaunchControl> launch;
  pid_t firstPid = 0;
  update::InstallChoice choice = update::InstallChoice::installNow;
  std::optional<std::string> feedUrl;
  std::function<void()> whenAsked;  // runs as the user is asked about an update
  std::vector<fs::path> relaunched;
  std::shared_ptr<SoftwareUpdateClient> client;
  std::shared_ptr<AppModel> model;
  Subscription subscription;
  std::vector<S> states;
};

TEST_F(UpdateSystemTest, AppUpdateInstalledNowRestartsTheDaemonFromTheNewBundle) {
  publish({"200", "2.0", ""});
  launchApp();
  EXPECT_FALSE(model->runLaunchRecovery());  // nothing pending, the agent loaded: nothing to do
  client->checkForUpdates();
  nv::test::runUpdateCycle(*client);
  EXPECT_EQ(states, (std::vector<S>{S::checking(), S::available("2.0", false), S::installing()}));
  EXPECT_EQ(marker(), "new");
  EXPECT_EQ(installedVersion(), "200");
  EXPECT_TRUE(onlyTheAppInApplications());
  EXPECT_EQ(relaunched, std::vector<fs::path>{installed});
  EXPECT_EQ(PendingUpdateStore::load(*defaults),
            (PendingUpdate{PendingUpdateKind::appOnly, "2.0"}));
  // Booted out before the swap; nothing brings it back until the new app has started.
  EXPECT_FALSE(launch->isLoaded());
  const size_t starts = daemonStarts();

  // The relaunched app, now 2.0: recovery restarts the agent from the new bundle and forgets the
  // record.
  launchApp();
  EXPECT_FALSE(model->runLaunchRecovery());
  EXPECT_FALSE(defaults->contains(kPendingUpdateKey));
  EXPECT_TRUE(daemonCameBack(starts)) << daemonLog() << managerLog();
  EXPECT_NE(daemonPid(), firstPid);

  // And a later launch finds nothing left to do.
  const pid_t pid = daemonPid();
  launchApp();
  EXPECT_FALSE(model->runLaunchRecovery());
  EXPECT_EQ(daemonPid(), pid);
}

// Every way a release can fail before the install: the state tells the user, the app and the
// daemon stay exactly as they were (the agent is never booted out), and nothing is recorded.
TEST_F(UpdateSystemTest, ReleasesThatFailBeforeTheInstallChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(UpdateSystemTest&)> arrange;
    std::optional<std::string> error;  // a part of the error shown; none: back to idle
  };
  const std::vector<Case> cases = {
      {"tampered archive",
       [](UpdateSystemTest& t) {
         t.publish({"200", "2.0", "", "", Signature::tampered});
       },
       "signature is not valid"},
      {"unsigned archive",
       [](UpdateSystemTest& t) {
         t.publish({"200", "2.0", "", "", Signature::none});
       },
       "not signed"},
      {"malformed security-release flag",
       [](UpdateSystemTest& t) {
         t.publish({"200", "2.0", "<nuvro:security-release>yes</nuvro:security-release>"});
       },
       "Malformed update metadata (nuvro:security-release=yes)."},
      {"feed answers 500",
       [](UpdateSystemTest& t) { t.server.http.route("/appcast.xml", 500, "down"); }, "status 500"},
      {"archive answers 404",
       [](UpdateSystemTest& t) {
         t.publish({"200", "2.0", ""});
         t.server.http.route("/Nuvro.tar.gz", 404, "gone");
       },
       "status 404"},
      {"server refuses the connection",
       [](UpdateSystemTest& t) {
         nv::test::LoopbackHttpServer gone;
         t.feedUrl = "http://127.0.0.1:" + std::to_string(gone.port()) + "/appcast.xml";
       },  // nothing listens there once it has ended
       "could not be reached"},
      {"server that never answers", [](UpdateSystemTest& t) { t.server.http.setStalled(true); },
       "did not answer in time"},
      {"user declines",
       [](UpdateSystemTest& t) {
         t.publish({"200", "2.0", ""});
         t.choice = update::InstallChoice::cancel;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    feedUrl.reset();
    choice = update::InstallChoice::installNow;
    server.http.setStalled(false);
    c.arrange(*this);
    launchApp();
    const size_t before = server.http.requests().size();
    client->checkForUpdates();
    nv::test::runUpdateCycle(*client);
    EXPECT_FALSE(client->updater().cycleRunning()) << c.what << ": the cycle outlived its limits";
    ASSERT_FALSE(states.empty()) << c.what;
    EXPECT_EQ(states.front(), S::checking()) << c.what;
    if (c.error) {
      EXPECT_EQ(states.back().kind, S::Kind::error) << c.what;
      EXPECT_NE(states.back().message.find(*c.error), std::string::npos)
          << c.what << ": " << states.back().message;
    } else {
      EXPECT_EQ(states.back(), S::idle()) << c.what;
    }
    if (!feedUrl) {
      EXPECT_GT(server.http.requests().size(), before) << c.what;
    }
    EXPECT_EQ(marker(), "old") << c.what;
    EXPECT_EQ(installedVersion(), "100") << c.what;
    EXPECT_TRUE(onlyTheAppInApplications()) << c.what;
    EXPECT_FALSE(defaults->contains(kPendingUpdateKey)) << c.what;
    EXPECT_EQ(daemonPid(), firstPid) << c.what << ": the daemon was touched";
  }
}

// The user cancels while the archive is still downloading: back to idle, nothing changed.
TEST_F(UpdateSystemTest, CancelDuringTheDownloadReturnsToIdle) {
  publish({"200", "2.0", ""});
  whenAsked = [this] { server.http.setStalled(true); };  // the archive's request is held
  launchApp();
  client->checkForUpdates();
  ASSERT_TRUE(nv::test::eventually(
      [&] {
        dispatch::drainMainQueue();
        return server.archiveRequested();
      },
      10s));
  client->updater().cancel();
  nv::test::runUpdateCycle(*client);
  EXPECT_EQ(states, (std::vector<S>{S::checking(), S::available("2.0", false), S::idle()}));
  EXPECT_EQ(marker(), "old");
  EXPECT_TRUE(onlyTheAppInApplications());
  EXPECT_FALSE(defaults->contains(kPendingUpdateKey));
  EXPECT_EQ(daemonPid(), firstPid);
}

// The install fails after the agent was booted out (the archive holds another version than the
// feed announced): the installed bundle is the old one, the record is gone and the daemon runs
// again.
TEST_F(UpdateSystemTest, InstallFailureAfterTheBootOutRestoresTheAppAndTheDaemon) {
  publish({"200", "2.0", "", "300"});
  launchApp();
  const size_t starts = daemonStarts();
  client->checkForUpdates();
  nv::test::runUpdateCycle(*client);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ((std::vector<S>{states.begin(), states.end() - 1}),
            (std::vector<S>{S::checking(), S::available("2.0", false), S::installing()}));
  EXPECT_EQ(states.back().kind, S::Kind::error);
  EXPECT_NE(states.back().message.find("not the announced 200"), std::string::npos)
      << states.back().message;
  EXPECT_EQ(marker(), "old");
  EXPECT_EQ(installedVersion(), "100");
  EXPECT_TRUE(onlyTheAppInApplications());
  EXPECT_TRUE(relaunched.empty());
  EXPECT_FALSE(defaults->contains(kPendingUpdateKey));
  EXPECT_TRUE(daemonCameBack(starts)) << daemonLog() << managerLog();
  EXPECT_NE(daemonPid(), firstPid);
}

}  // namespace
}  // namespace nv::app
