// The launch sequence: launch recovery decides whether the daemon is connected, the consent
// question comes before the first-run wizard, and the helper is registered, re-registered with
// spaced attempts, or left alone, as its registration and launchd job say.
#include <gtest/gtest.h>

#include <thread>

#include "App/Model/AppLaunch.h"
#include "Platform/Log/log.h"
#include "model_fakes.h"
#include "temp_sysroot.h"

namespace nv::app {
namespace {

using namespace std::chrono_literals;

// Runs a real AppDelegate through its launch on top of fakes, then judges it by the calls the
// fakes counted and the lines an in-memory log caught. The fixture hands the delegate a factory
// for its environment, and the client, updater, registration and onboarding in it are the
// fixture's own objects, so a test sets them before launch and reads them after. Some effects are
// immediate and some arrive later through the main queue, which is why tests drain it for a
// stretch of real time before checking that something did or did not happen.
class FakeRegistration final : public HelperRegistration {
 public:
  HelperRegState regState = HelperRegState::notRegistered;
  HelperLaunchdJob job = HelperLaunchdJob::unknown;
  int registers = 0, unregisters = 0, jobQueries = 0;
  // How many of the first calls fail: with 5, calls one to five return the error and the sixth
  // succeeds; with 0 the first call succeeds.
  int failingRegisters = 0;

  HelperRegState state() override { return regState; }
  HelperLaunchdJob launchdJob() override {
    // Counted so that a test can show launchd was not asked at all in states where its answer does
    // not matter.
    ++jobQueries;
    return job;
  }
  std::optional<ServiceError> registerHelper() override {
    ++registers;
    if (registers <= failingRegisters)
      return ServiceError{"SMAppServiceErrorDomain", 2, "internal"};
    return std::nullopt;
  }
  std::optional<ServiceError> unregisterHelper() override {
    // Succeeds without touching regState, so state() still answers registered after an unregister
    // unless the test changes it.
    ++unregisters;
    return std::nullopt;
  }
};

class FakeUpdates final : public UpdateClient {
 public:
  std::optional<PendingUpdate> pending;
  int recoveries = 0;
  std::optional<PendingUpdate> pendingUpdate() override { return pending; }
  void runLaunchRecovery(bool, const std::optional<PendingUpdate>&) override { ++recoveries; }
};

using test::CountingOnboarding;

class AppLaunchTest : public nv::test::SysRootTest {
 protected:
  // Shares four fixture objects with the delegate and creates the other fakes afresh on every
  // call, so a test cannot inspect those afterwards.
  AppModelEnvironment environment() {
    AppModelEnvironment env;
    env.defaults = std::make_shared<prefs::Preferences>(kAppDefaultsDomain);
    env.client = client;
    env.launchControl = std::make_shared<test::FakeLaunchControl>();
    env.microphone = std::make_shared<test::FakeMicrophone>();
    env.devices = std::make_shared<test::FakeDevices>();
    env.activation = std::make_shared<ActivationCenter>();
    env.processes = std::make_shared<test::FakeProcesses>();
    env.urls = std::make_shared<test::FakeUrls>();
    env.updater = updates;
    env.helperRegistration = registration;
    env.helperClient = std::make_shared<HelperClient>();
    env.abPlayer = std::make_shared<ABPreviewPlayer>();
    env.onboarding = onboarding;
    env.plistExists = [] { return true; };
    // The real clock, unlike the manual one of the model tests: spaced attempts take real time
    // here.
    env.clock = &dispatch::systemClock();
    return env;
  }
  AppDelegate delegate(AppLaunchHooks hooks) {
    // The factory captures the fixture, so the delegate must not outlive the test body.
    return AppDelegate(std::move(hooks), [this] { return environment(); });
  }
  // Uses up the whole span with no early exit, because several tests wait to prove that nothing
  // more happens. With the 5 ms sleep, 20 ms gives at most four drains.
  void drainFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      dispatch::drainMainQueue();
      std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<test::FakeDaemonClient> client = std::make_shared<test::FakeDaemonClient>();
  std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>();
  std::shared_ptr<FakeRegistration> registration = std::make_shared<FakeRegistration>();
  std::shared_ptr<CountingOnboarding> onboarding = std::make_shared<CountingOnboarding>();
};

TEST_F(AppLaunchTest, PendingSystemUpdateLeavesTheDaemonToItsInstall) {
  for (bool pendingSystem : {false, true}) {
    // Start and poll counts are per pass, while the recovery count is left to add up over both.
    client->clear();
    updates->pending = pendingSystem
                           ? std::optional<PendingUpdate>({PendingUpdateKind::system, "2.0"})
                           : std::optional<PendingUpdate>();
    AppDelegate app = delegate({});
    app.applicationDidFinishLaunching();
    EXPECT_EQ(client->count("start"), pendingSystem ? 0u : 1u) << pendingSystem;
    EXPECT_EQ(client->count("poll"), pendingSystem ? 0u : 1u) << pendingSystem;
    if (pendingSystem) {
      EXPECT_EQ(app.model()->status.get(), recoveringStatus());
    }
  }
  // One per pass: recovery runs whether or not an update is pending.
  EXPECT_EQ(updates->recoveries, 2);
}

TEST_F(AppLaunchTest, WizardIsOfferedOnlyOnceConsentIsSettled) {
  log::MemorySink sink(true);
  std::function<void()> dismiss;
  bool shellBuilt = false;
  AppDelegate app =
      delegate({[&](const std::shared_ptr<AppModel>&) {
                  shellBuilt = true;
                  return std::make_shared<int>(1);
                },
                [&](const std::shared_ptr<AppModel>& m, std::function<void()> onDismiss) {
                  EXPECT_TRUE(shellBuilt) << "the shell comes first";
                  EXPECT_TRUE(m->telemetryUndecided());
                  // Keeping the callback leaves the consent question open after the hook returns,
                  // so the test decides when the user answers.
                  dismiss = std::move(onDismiss);
                }});
  app.applicationDidFinishLaunching();
  EXPECT_TRUE(sink.contains("nuvro-app: launched")) << "logged before the user answers";
  // Gives a wizard queued too early the chance to show itself before the zero is checked.
  drainFor(20ms);
  EXPECT_EQ(onboarding->presented, 0);
  app.model()->telemetryEnabled = true;
  dismiss();
  // No drain comes between, so the wizard has to be presented within the dismiss call itself.
  EXPECT_EQ(onboarding->presented, 1);
  EXPECT_NE(app.menu(), nullptr);
}

TEST_F(AppLaunchTest, HelperRegistrationFollowsStateAndJob) {
  struct Case {
    const char* name;
    HelperRegState state;
    HelperLaunchdJob job;
    int registers, unregisters, jobQueries;
    // Marks the re-registration case, which also needs the longer wait and must log its line
    // before the launch line.
    bool reregisterLine;
  };
  const Case cases[] = {
      {"not registered: one register", HelperRegState::notRegistered, HelperLaunchdJob::unknown, 1,
       0, 0, false},
      {"not found: one register", HelperRegState::notFound, HelperLaunchdJob::unknown, 1, 0, 0,
       false},
      {"unknown state: one register", HelperRegState::unknown, HelperLaunchdJob::unknown, 1, 0, 0,
       false},
      {"awaiting approval: nothing", HelperRegState::requiresApproval, HelperLaunchdJob::absent, 0,
       0, 0, false},
      {"registered and loaded: nothing", HelperRegState::registered, HelperLaunchdJob::loaded, 0, 0,
       1, false},
      {"registered, probe failed: nothing", HelperRegState::registered, HelperLaunchdJob::unknown,
       0, 0, 1, false},
      {"registered without a job: re-register", HelperRegState::registered,
       HelperLaunchdJob::absent, 1, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::MemorySink sink(true);
    *registration = FakeRegistration{};
    registration->regState = c.state;
    registration->job = c.job;
    AppDelegate app = delegate({});
    app.applicationDidFinishLaunching();
    // A direct registration happens during launch; a re-registration's attempts come later.
    EXPECT_EQ(registration->registers, c.reregisterLine ? 0 : c.registers);
    // 700 ms of real time covers the delay before the first re-registration attempt, which
    // succeeds because failingRegisters is 0.
    drainFor(c.reregisterLine ? 700ms : 20ms);
    EXPECT_EQ(registration->registers, c.registers);
    EXPECT_EQ(registration->unregisters, c.unregisters);
    EXPECT_EQ(registration->jobQueries, c.jobQueries);
    const std::vector<std::string> lines = sink.messages();
    // Index of the first line holding the text, or lines.size() when there is none; a missing
    // "re-registering" therefore cannot come out as the smaller index.
    auto at = [&](const std::string& text) {
      return std::find_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
             lines.begin();
    };
    if (c.reregisterLine) {
      EXPECT_LT(at("re-registering"), at("nuvro-app: launched"));
    } else {
      EXPECT_FALSE(sink.contains("helper")) << "nothing is logged about the helper";
    }
  }
}

TEST_F(AppLaunchTest, FailedDirectRegistrationIsLoggedOnce) {
  log::MemorySink sink(true);
  // Set well above one, so a repeated attempt would fail as well and show up in the count.
  registration->failingRegisters = 5;
  AppDelegate app = delegate({});
  app.applicationDidFinishLaunching();
  drainFor(50ms);
  EXPECT_EQ(registration->registers, 1);
  EXPECT_TRUE(sink.contains(
      "nuvro-app: helper register failed: state=notRegistered domain=SMAppServiceErrorDomain "
      "code=2 desc=internal"));
}

}  // namespace
}  // namespace nv::app
