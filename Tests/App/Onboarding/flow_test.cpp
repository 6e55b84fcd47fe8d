// The onboarding flow on the app model with its real store in a temporary home and fakes for
// what cannot run here (the daemon connection, launchctl, the permission prompt): when the
// wizard opens and in which mode, how status replies and the microphone grant move it, what is
// written and when, and how replay, "Later" and "Finish setup" end or leave it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "App/Onboarding/OnboardingController.h"
#include "Platform/Log/log.h"
#include "model_fakes.h"
#include "temp_sysroot.h"

namespace nv::app {
namespace {

using S = OnboardingStep;
using namespace std::chrono_literals;

// This reply and the next differ only in "attached", so a test that swaps them changes just that
// one condition.
constexpr const char* kAttached =
    R"({"attached":true,"external_clients":0,"dsp_mode":"passthrough"})";
constexpr const char* kDetached =
    R"({"attached":false,"external_clients":0,"dsp_mode":"passthrough"})";

// An update client whose pending update is whatever the test last put in the field; launch
// recovery does nothing.
class PendingUpdates final : public UpdateClient {
 public:
  std::optional<PendingUpdate> pending;
  std::optional<PendingUpdate> pendingUpdate() override { return pending; }
  void runLaunchRecovery(bool, const std::optional<PendingUpdate>&) override {}
};

// The store, client, microphone and update client belong to the fixture and not to the model. A
// test can therefore change them after make(), and a second make() on the same store acts like a
// relaunch of the app.
class OnboardingFlowTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override { defaults = std::make_shared<prefs::Preferences>(kAppDefaultsDomain); }
  void TearDown() override {
    // The model goes first, then the queue is drained, so that work still queued runs while the
    // fixture members captured through "this" exist.
    model.reset();
    dispatch::drainMainQueue();
  }

  AppModel& make() {
    AppModelEnvironment env;
    env.defaults = defaults;
    env.client = client;
    env.launchControl = std::make_shared<test::FakeLaunchControl>();
    env.microphone = mic;
    env.devices = std::make_shared<test::FakeDevices>();
    env.activation = activation;
    env.processes = std::make_shared<test::FakeProcesses>();
    env.urls = std::make_shared<test::FakeUrls>();
    env.updater = updates;
    env.helperClient = std::make_shared<HelperClient>();
    env.abPlayer = std::make_shared<ABPreviewPlayer>();
    flow = std::make_shared<OnboardingController>(defaults);
    flow->resetABPreview = [this] { ++abResets; };
    env.onboarding = flow;
    // The flag is read at each call, so setting plist after make() plays an install that finishes
    // while the wizard is open.
    env.plistExists = [this] { return plist; };
    env.clock = &clock;
    model = AppModel::create(std::move(env));
    // Both counters are attached after create(), so they count only what happens once the model is
    // built.
    model->onNeedsOnboarding = [this] { ++shown; };
    model->onOnboardingFinished = [this] { ++closed; };
    return *model;
  }
  // Delivers a daemon status reply, then drains the main queue so that the work it posted there is
  // done before the test checks anything.
  void reply(const std::string& json) {
    client->onStatus(json);
    dispatch::drainMainQueue();
  }
  std::optional<S> stored() const { return OnboardingProgressStore::load(*defaults); }
  void store(S step) { OnboardingProgressStore::save(step, *defaults); }
  // Changes only what the fake reports. False means denied, not undecided, and the model learns of
  // it when it next reads the status.
  void authorize(bool on) {
    mic->current = on ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
  }

  // The environment holds a plain pointer to this clock; it is declared before the model and so
  // outlives it.
  dispatch::ManualClock clock;
  std::shared_ptr<prefs::Preferences> defaults;
  std::shared_ptr<test::FakeDaemonClient> client = std::make_shared<test::FakeDaemonClient>();
  std::shared_ptr<test::FakeMicrophone> mic = std::make_shared<test::FakeMicrophone>();
  std::shared_ptr<ActivationCenter> activation = std::make_shared<ActivationCenter>();
  std::shared_ptr<PendingUpdates> updates = std::make_shared<PendingUpdates>();
  std::shared_ptr<OnboardingController> flow;
  std::shared_ptr<AppModel> model;
  bool plist = false;
  int shown = 0, closed = 0, abResets = 0;
};

// Each row sets up the stored step, the plist, microphone access, the consent key and a pending
// update, then checks whether the wizard opens, at which step, in which mode, and what is stored
// afterwards.
TEST_F(OnboardingFlowTest, PresentationByStoredProgressAndMachineState) {
  struct Case {
    const char* what;
    std::optional<S> saved;
    bool plist, mic, consentKey;
    std::optional<PendingUpdateKind> pending;
    std::optional<S> shownStep;  // none: no wizard
    bool repairOnly;
    std::optional<S> storedAfter;
  };
  // The step shown comes from the machine's state and can lie behind the stored one: with "ready"
  // saved, the plist present and no access, the wizard opens at microphonePermission while the
  // store keeps "ready". Finished setups show the wizard only for missing components, and then as
  // a repair. A plist together with a consent key but no progress counts as a finished setup, so
  // "done" is written without a wizard; without the plist the same key changes nothing.
  const Case cases[] = {
      {"fresh, no driver", std::nullopt, false, false, false, std::nullopt, S::installDriver, false,
       std::nullopt},
      {"fresh, driver and access", std::nullopt, true, true, false, std::nullopt,
       S::microphoneAndStrength, false, S::microphoneAndStrength},
      {"fresh, driver only", std::nullopt, true, false, false, std::nullopt,
       S::microphonePermission, false, S::microphonePermission},
      {"system update pending", std::nullopt, true, true, false, PendingUpdateKind::system,
       std::nullopt, false, std::nullopt},
      {"app-only update is not pending", std::nullopt, false, false, false,
       PendingUpdateKind::appOnly, S::installDriver, false, std::nullopt},
      {"completed, components missing", S::done, false, true, false, std::nullopt, S::installDriver,
       true, S::done},
      {"completed and installed", S::done, true, true, false, std::nullopt, std::nullopt, false,
       S::done},
      {"legacy install", std::nullopt, true, true, true, std::nullopt, std::nullopt, false,
       S::done},
      {"consent but no plist is not legacy", std::nullopt, false, false, true, std::nullopt,
       S::installDriver, false, std::nullopt},
      {"resumes, never lowers progress", S::ready, true, false, false, std::nullopt,
       S::microphonePermission, false, S::ready},
  };
  for (const Case& c : cases) {
    // The rows share one store, so progress and the consent key left by the previous row are
    // removed first.
    OnboardingProgressStore::clear(*defaults);
    defaults->remove(kTelemetryEnabledKey);
    if (c.saved) store(*c.saved);
    // The value is false on purpose: the legacy row passes on the key being there, not on a yes.
    if (c.consentKey) defaults->set(kTelemetryEnabledKey, false);
    plist = c.plist;
    authorize(c.mic);
    updates->pending =
        c.pending ? std::optional<PendingUpdate>(PendingUpdate{*c.pending, "2.0"}) : std::nullopt;
    shown = 0;
    make();
    // Puts a stale value in the model. The rows with access still expect to get past the
    // permission step, so presenting has to ask the microphone again.
    model->microphoneAuthorization = MicrophoneAuthorization::notDetermined;  // read afresh
    model->presentOnboardingIfNeeded();
    EXPECT_EQ(shown, c.shownStep ? 1 : 0) << c.what;
    EXPECT_EQ(flow->presented(), c.shownStep.has_value()) << c.what;
    if (c.shownStep) {
      EXPECT_EQ(model->onboardingStep.get(), *c.shownStep) << c.what;
    }
    EXPECT_EQ(model->onboardingRepairOnly.get(), c.repairOnly) << c.what;
    EXPECT_EQ(stored(), c.storedAfter) << c.what;
    model.reset();
  }
}

// Walks a fresh setup through its steps in order, checking after each move that the step shown has
// also been stored.
TEST_F(OnboardingFlowTest, InstallThenGrantWalkSetupForwardAndStoreEachCheckpoint) {
  make();
  model->presentOnboardingIfNeeded();
  ASSERT_EQ(model->onboardingStep.get(), S::installDriver);
  // An attached daemon is not enough to leave the driver step; the plist has to be there too.
  reply(kAttached);
  EXPECT_EQ(model->onboardingStep.get(), S::installDriver) << "nothing installed yet";
  EXPECT_EQ(stored(), std::nullopt);

  plist = true;  // the install flow finished
  reply(kAttached);
  EXPECT_EQ(model->onboardingStep.get(), S::microphonePermission);
  EXPECT_EQ(stored(), S::microphonePermission);

  authorize(true);
  model->refreshMicrophoneAuthorization();  // the prompt's grant, or coming back to the front
  EXPECT_EQ(model->onboardingStep.get(), S::microphoneAndStrength);
  EXPECT_EQ(stored(), S::microphoneAndStrength);

  model->continueOnboardingFromMicrophoneSelection();
  EXPECT_EQ(model->onboardingStep.get(), S::audioTest);
  EXPECT_EQ(stored(), S::audioTest);

  model->continueOnboardingFromAudioTest();
  EXPECT_EQ(stored(), S::audioTest) << "no report yet: nothing";
  // An empty report is enough, since the step waits only for a report to exist.
  model->diagnostics = DiagnosticsReport{};
  model->continueOnboardingFromAudioTest();
  EXPECT_EQ(model->onboardingStep.get(), S::ready);
  EXPECT_EQ(stored(), S::ready);

  model->finishOnboarding();
  EXPECT_EQ(stored(), S::done);
  EXPECT_EQ(model->onboardingStep.get(), S::done);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(flow->presented());
  // The same reply moved the open wizard earlier; after finishing it must change neither the step
  // nor the closed state.
  reply(kAttached);
  EXPECT_EQ(model->onboardingStep.get(), S::done) << "a closed wizard is not reconciled";
}

TEST_F(OnboardingFlowTest, RevokedAccessGoesBackAndTheStoredStepStaysUntilGrantedAgain) {
  store(S::audioTest);
  plist = true;
  authorize(true);
  make();
  model->presentOnboardingIfNeeded();
  ASSERT_EQ(model->onboardingStep.get(), S::audioTest);
  authorize(false);
  // Coming back to the front is when a change made in the system settings is noticed; the drain
  // lets the resulting work finish.
  activation->postDidBecomeActive();
  dispatch::drainMainQueue();
  EXPECT_EQ(model->onboardingStep.get(), S::microphonePermission);
  EXPECT_EQ(stored(), S::audioTest) << "progress is never lowered";
  authorize(true);
  activation->postDidBecomeActive();
  dispatch::drainMainQueue();
  EXPECT_EQ(model->onboardingStep.get(), S::microphoneAndStrength);
  EXPECT_EQ(stored(), S::microphoneAndStrength) << "the grant overwrites the checkpoint";

  // Continuing first stores audioTest, then the missing plist sends the wizard back to
  // installDriver. The step shown drops but the stored one stays at audioTest.
  plist = false;  // the components vanished: the checkpoint just saved is corrected at once
  model->continueOnboardingFromMicrophoneSelection();
  EXPECT_EQ(model->onboardingStep.get(), S::installDriver);
  EXPECT_EQ(stored(), S::audioTest);
}

// A repair needs both conditions. The replies try attached without the plist, then the plist
// without attachment, then both, and only the last closes the wizard.
TEST_F(OnboardingFlowTest, RepairClosesOnlyOnceInstalledAndAttachedWithoutWriting) {
  store(S::done);
  authorize(true);
  make();
  model->presentOnboardingIfNeeded();
  ASSERT_TRUE(model->onboardingRepairOnly.get());
  reply(kAttached);
  EXPECT_EQ(closed, 0) << "driver still missing";
  plist = true;
  reply(kDetached);
  EXPECT_EQ(closed, 0) << "daemon not attached yet";
  EXPECT_EQ(model->onboardingStep.get(), S::installDriver);
  reply(kAttached);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(flow->presented());
  EXPECT_TRUE(model->onboardingRepairOnly.get()) << "kept";
  EXPECT_EQ(stored(), S::done);
}

TEST_F(OnboardingFlowTest, LaterKeepsStepAndProgressResetsThePreviewAndStopsReconciling) {
  store(S::audioTest);
  plist = true;
  authorize(true);
  make();
  model->presentOnboardingIfNeeded();
  // The sink is in place before the dismissal, so it catches the line logged there.
  log::MemorySink sink(true);
  model->dismissOnboardingForNow();
  EXPECT_EQ(abResets, 1);
  EXPECT_FALSE(flow->presented());
  EXPECT_TRUE(sink.contains("nuvro-app: onboarding deferred step=audioTest"));
  // In an open wizard lost access leads back to microphonePermission, so an unchanged step shows
  // that the reply was ignored.
  authorize(false);
  reply(kAttached);
  EXPECT_EQ(model->onboardingStep.get(), S::audioTest) << "deferred: no reconcile";
  EXPECT_EQ(stored(), S::audioTest);
}

// A replay is walked by hand: status replies neither move its step nor write progress, for a
// completed setup and for an unfinished one alike, until "Finish setup".
TEST_F(OnboardingFlowTest, ReplayWalksByHandAndWritesOnlyOnFinish) {
  // Both a finished and an unfinished setup are replayed, since an unfinished one would otherwise
  // be moved on by the status replies.
  for (std::optional<S> saved :
       {std::optional<S>(S::done), std::optional<S>(S::microphonePermission)}) {
    OnboardingProgressStore::clear(*defaults);
    store(*saved);
    plist = true;
    authorize(true);
    closed = shown = 0;
    make();
    model->replayOnboarding();
    ASSERT_TRUE(model->onboardingReplay.get());
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(model->onboardingStep.get(), S::installDriver);
    reply(kAttached);
    EXPECT_EQ(model->onboardingStep.get(), S::installDriver) << rawValue(*saved);
    // With access granted this would move a normal setup; the first advance below still lands on
    // microphonePermission, so the replay stayed at installDriver.
    model->refreshMicrophoneAuthorization();
    // "ready" appears twice because a further advance from the last step stays there; only
    // finishing leads to "done".
    for (S expected :
         {S::microphonePermission, S::microphoneAndStrength, S::audioTest, S::ready, S::ready}) {
      model->replayAdvance();
      reply(kAttached);
      EXPECT_EQ(model->onboardingStep.get(), expected) << rawValue(*saved);
      EXPECT_EQ(stored(), saved) << rawValue(*saved) << ": untouched while replaying";
    }
    model->replayOnboarding();
    EXPECT_EQ(shown, 1) << "no second replay while presented";
    model->finishOnboarding();
    EXPECT_EQ(stored(), S::done);
    EXPECT_FALSE(model->onboardingReplay.get());
    EXPECT_EQ(closed, 1);
    model.reset();
  }
}

TEST_F(OnboardingFlowTest, ReplayRefusedWhileBusyAndLaterLeavesTheStoreAlone) {
  store(S::done);
  plist = true;
  make();
  // One flag is raised at a time, so each refusal is proved by that flag alone.
  model->installing = true;
  model->replayOnboarding();
  model->installing = false;
  model->uninstalling = true;
  model->replayOnboarding();
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(model->onboardingReplay.get());
  model->uninstalling = false;
  model->replayOnboarding();
  // Moves the replay from installDriver to microphonePermission, the step the last check expects
  // to find unchanged.
  model->replayAdvance();
  model->dismissOnboardingForNow();
  EXPECT_FALSE(model->onboardingReplay.get());
  EXPECT_EQ(stored(), S::done);
  // The replay has ended, so this call must not move on to microphoneAndStrength.
  model->replayAdvance();
  EXPECT_EQ(model->onboardingStep.get(), S::microphonePermission) << "no advance outside replay";
}

}  // namespace
}  // namespace nv::app
