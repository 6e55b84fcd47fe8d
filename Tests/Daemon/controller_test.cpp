// The controller over fakes of the broker, the audio server, the engine's threads and the model
// manager, on a manual clock: each poll is one advance of 0.25 s followed by a flush of the
// controller's queue.
#include "Daemon/DaemonController.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>

#include "Daemon/ab_meta.h"
#include "Platform/Log/log.h"
#include "controller_fakes.h"

namespace nv::daemon {
namespace {

using namespace std::chrono_literals;
using test::CallLog;

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    controller = DaemonController::create(fakes.ports(clock));
  }
  ~ControllerTest() override { controller->shutdown(); }

  // Console on, started: the first evaluation attaches and settles in Idle.
  void startOnConsole() {
    controller->setConsoleActive(true);
    controller->start();
    ASSERT_EQ(observe().state, NV_DAEMON_IDLE);
  }
  void polls(int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(250ms);
      controller->queue()->sync([] {});
    }
  }
  DaemonController::Observed observe() { return controller->observe(); }
  nlohmann::json status() { return nlohmann::json::parse(controller->statusJSON()); }
  // Brings an attached, idle daemon to Running with one client.
  void toRunning() {
    devices.clients = 1;
    polls(2);
    ASSERT_EQ(observe().state, NV_DAEMON_RUNNING);
  }
  size_t lines(std::string_view text) {
    size_t n = 0;
    for (const auto& m : sink.messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  log::MemorySink sink{true};
  dispatch::ManualClock clock;
  test::FakeAudioPath fakes;
  test::CallLog& calls = fakes.calls;
  test::FakeBroker& broker = fakes.broker;
  test::FakeDevices& devices = fakes.devices;
  test::FakeEngine& engine = fakes.engine;
  test::FakeModels& models = fakes.models;
  test::FakeAB& ab = fakes.ab;
  std::shared_ptr<DaemonController> controller;
};

TEST_F(ControllerTest, StatusBeforeTheFirstEvaluationIsTheInitialDocument) {
  EXPECT_EQ(controller->statusJSON(), R"({"state":"Suspended","attached":false,"external_clients":0})");
}

TEST_F(ControllerTest, StartOnTheConsoleAttachesIntoIdleWithProducerAndDspDisabled) {
  startOnConsole();
  const auto o = observe();
  EXPECT_TRUE(o.attached && o.hasProducer && o.hasDsp && !o.hasCapture && o.polling);
  EXPECT_TRUE(calls.contains("broker.open com.nuvro.broker"));
  EXPECT_TRUE(calls.contains("dsp.geometry 1 48000 480 960"));
  EXPECT_TRUE(calls.contains("dsp.processor 1 engine"));
  EXPECT_FALSE(engine.producerOn);
  EXPECT_FALSE(engine.dspOn);
  EXPECT_EQ(status()["state"], "Idle");
  EXPECT_EQ(lines("nuvro-daemon: Suspended -> Idle"), 1u);
}

TEST_F(ControllerTest, AClientWarmsWithAReloadThenRunsWithCaptureFeedingTheDsp) {
  startOnConsole();
  devices.clients = 2;
  polls(1);
  EXPECT_EQ(observe().state, NV_DAEMON_WARMING);
  EXPECT_EQ(calls.count("model.reload"), 1u);
  EXPECT_TRUE(calls.contains("dsp.processor 1 none"));  // detached before the reload
  EXPECT_FALSE(engine.dspOn);
  calls.clear();
  polls(1);
  const auto o = observe();
  EXPECT_EQ(o.state, NV_DAEMON_RUNNING);
  EXPECT_TRUE(o.hasCapture);
  EXPECT_TRUE(engine.captureOn && engine.dspOn);
  EXPECT_FALSE(engine.producerOn);
  EXPECT_TRUE(calls.contains("model.reset"));
  EXPECT_TRUE(calls.contains("dsp.reset 1"));
  // The hand-over order: producer off, listener and DSP ready, then the capture passes input.
  const auto c = calls.calls();
  auto at = [&](const std::string& s) { return std::find(c.begin(), c.end(), s) - c.begin(); };
  EXPECT_LT(at("producer.enabled 1 off"), at("capture.feeds 1 dsp 1"));
  EXPECT_LT(at("capture.feeds 1 dsp 1"), at("dsp.enabled 1 on"));
  EXPECT_LT(at("dsp.enabled 1 on"), at("capture.enabled 1 on"));
  EXPECT_EQ(lines("nuvro-daemon: writer = dsp_passthrough (device 40)"), 1u);
  EXPECT_EQ(status()["output"], "dsp_passthrough");
  EXPECT_EQ(status()["external_clients"], 2);
}

TEST_F(ControllerTest, TheLastClientLeavingCoolsForThirtySecondsThenIdles) {
  startOnConsole();
  toRunning();
  devices.clients = 0;
  polls(1);
  EXPECT_EQ(observe().state, NV_DAEMON_COOLING);
  EXPECT_FALSE(observe().hasCapture);
  EXPECT_TRUE(engine.producerOn);
  EXPECT_EQ(lines("nuvro-daemon: writer = silence"), 1u);
  polls(119);  // 29.75 s after entering Cooling
  EXPECT_EQ(observe().state, NV_DAEMON_COOLING);
  polls(1);
  EXPECT_EQ(observe().state, NV_DAEMON_IDLE);
  EXPECT_FALSE(engine.producerOn);
  EXPECT_FALSE(observe().coolingDeadline.has_value());
  EXPECT_EQ(lines("nuvro-daemon: writer = silence"), 1u);
}

TEST_F(ControllerTest, AClientBackDuringCoolingRunsAgainWithoutAReload) {
  startOnConsole();
  toRunning();
  devices.clients = 0;
  polls(1);
  polls(40);  // 10 s
  calls.clear();
  devices.clients = 1;
  polls(1);
  EXPECT_EQ(observe().state, NV_DAEMON_RUNNING);
  EXPECT_FALSE(calls.contains("model.reload"));
  EXPECT_TRUE(calls.contains("model.reset"));
  EXPECT_TRUE(calls.contains("dsp.reset 1"));
  EXPECT_TRUE(observe().hasCapture);
}

// The strength is kept like the inference wish: a DSP thread started after a re-attach gets the
// user's last strength instead of the environment's default.
TEST_F(ControllerTest, StrengthSurvivesAReattachAndReachesTheNewDspThread) {
  startOnConsole();
  controller->setStrengthDb(40.0);
  controller->queue()->sync([] {});
  EXPECT_EQ(engine.dspLimit, 36.0);
  EXPECT_EQ(status()["dsp_attn_limit_db"], 36.0);
  controller->setInferenceEnabled(false);
  broker.breakConnection();
  polls(1);
  const auto o = observe();
  EXPECT_EQ(o.state, NV_DAEMON_IDLE);
  EXPECT_TRUE(calls.contains("dsp.start 2"));
  EXPECT_EQ(engine.dspLimit, 36.0);
  EXPECT_TRUE(calls.contains("dsp.inference 2 off"));
  EXPECT_EQ(status()["dsp_attn_limit_db"], 36.0);
}

// The capture posts the DSP thread on every hop, so the thread's idle wait is set to the
// heartbeat period instead of the 1 ms poll it starts with, on every DSP thread started.
TEST_F(ControllerTest, EveryDspThreadWaitsIdleOnlyForItsHeartbeats) {
  startOnConsole();
  EXPECT_TRUE(calls.contains("dsp.idle_wait 1 50000000"));
  broker.breakConnection();
  polls(1);
  EXPECT_TRUE(calls.contains("dsp.start 2"));
  EXPECT_TRUE(calls.contains("dsp.idle_wait 2 50000000"));
}

TEST_F(ControllerTest, StrengthSentBeforeAnyDspIsAppliedWhenOneStartsAndClamped) {
  controller->setStrengthDb(std::nan(""));
  controller->queue()->sync([] {});
  // No DSP thread yet: the document shows the default tuning (no limit), not the kept strength.
  EXPECT_TRUE(status()["dsp_attn_limit_db"].is_null()) << status()["dsp_attn_limit_db"];
  startOnConsole();
  EXPECT_EQ(engine.dspLimit, 12.0);
}

TEST_F(ControllerTest, BrokerBreakWhileRunningTearsDownThenReattaches) {
  startOnConsole();
  toRunning();
  broker.breakConnection();
  controller->queue()->sync([] {});
  auto o = observe();
  EXPECT_EQ(o.state, NV_DAEMON_IDLE_UNATTACHED);
  EXPECT_FALSE(o.hasCapture || o.hasDsp || o.hasProducer || o.attached);
  EXPECT_EQ(engine.liveCaptures + engine.liveDsps + engine.liveProducers, 0);
  EXPECT_EQ(lines("nuvro-daemon: Running -> Idle-Unattached"), 1u);
  EXPECT_EQ(lines("nuvro-daemon: writer = silence"), 0u);  // the teardown stopped capture first
  polls(1);
  EXPECT_EQ(observe().state, NV_DAEMON_IDLE);
  EXPECT_EQ(lines("nuvro-daemon: Idle-Unattached -> Idle"), 1u);
  polls(1);
  EXPECT_EQ(observe().state, NV_DAEMON_WARMING);
  polls(1);
  EXPECT_EQ(observe().state, NV_DAEMON_RUNNING);
}

TEST_F(ControllerTest, NoVirtualMicrophoneLeavesTheAttachedDaemonIdle) {
  devices.driver = 0;
  startOnConsole();
  polls(8);
  EXPECT_EQ(observe().state, NV_DAEMON_IDLE);
  EXPECT_EQ(observe().externalClients, 0);
}

TEST_F(ControllerTest, AFailedCountReadLooksTheDeviceUpAgainInTheSamePoll) {
  startOnConsole();
  devices.clients = 3;
  devices.failReads = 1;
  polls(1);
  EXPECT_EQ(observe().externalClients, 3);
  devices.failReads = 2;
  polls(1);
  EXPECT_EQ(observe().externalClients, 0);
}

TEST_F(ControllerTest, DeniedMicrophoneRunsOnZeroHopsAndLogsOnce) {
  devices.auth = MicAuthorization::Denied;
  startOnConsole();
  toRunning();
  polls(6);
  EXPECT_FALSE(observe().hasCapture);
  EXPECT_TRUE(engine.producerOn);
  EXPECT_FALSE(calls.contains("capture.start"));
  EXPECT_EQ(lines("nuvro-daemon: mic authorization = denied"), 1u);
  EXPECT_EQ(status()["output"], "zero_fill");
  devices.auth = MicAuthorization::Authorized;
  polls(1);
  EXPECT_TRUE(observe().hasCapture);
  EXPECT_EQ(lines("nuvro-daemon: mic authorization = authorized"), 1u);
}

TEST_F(ControllerTest, AFailingCaptureStartIsRetriedAtEveryPollWhileRunning) {
  engine.captureFails = true;
  startOnConsole();
  toRunning();
  const size_t before = calls.count("capture.start");
  polls(3);
  EXPECT_EQ(calls.count("capture.start"), before + 3);
  EXPECT_TRUE(engine.producerOn);
}

// A capture that starts again (here after an input change) is a new stream: the model's state
// and the DSP's pipeline are reset while the DSP is off, before the new capture feeds it.
TEST_F(ControllerTest, ACaptureRestartStartsTheStreamAfresh) {
  startOnConsole();
  toRunning();
  calls.clear();
  engine.input = 41;
  polls(4);
  const std::vector<std::string> c = calls.calls();
  const auto at = [&](const std::string& text) {
    return std::find(c.begin(), c.end(), text) - c.begin();
  };
  ASSERT_LT(at("capture.stop 1"), static_cast<long>(c.size()));
  EXPECT_LT(at("capture.stop 1"), at("model.reset"));
  EXPECT_LT(at("dsp.enabled 1 off"), at("dsp.reset 1"));
  EXPECT_LT(at("dsp.reset 1"), at("dsp.enabled 1 on"));
  EXPECT_LT(at("model.reset"), at("dsp.enabled 1 on"));
}

// Each refused manifest or model is logged once with its reason, not at every reload.
TEST_F(ControllerTest, ModelRefusalsAreLoggedOnceEach) {
  models.status_.refusals = {"/m/a.json: manifest is larger than 4 KiB"};
  startOnConsole();
  toRunning();
  devices.clients = 0;
  polls(4 * 31);  // cooling runs out
  devices.clients = 1;
  polls(2);  // warming again: a second reload
  EXPECT_EQ(calls.count("model.reload"), 2u);
  EXPECT_EQ(lines("nuvro-daemon: model refused: /m/a.json: manifest is larger than 4 KiB"), 1u);
  models.status_.refusals.push_back("/m/b.onnx: ONNX Runtime could not load it");
  devices.clients = 0;
  polls(4 * 31);
  devices.clients = 1;
  polls(2);
  EXPECT_EQ(lines("nuvro-daemon: model refused: /m/a.json"), 1u);
  EXPECT_EQ(lines("nuvro-daemon: model refused: /m/b.onnx: ONNX Runtime could not load it"), 1u);
}

// The DSP's overrun skips reach the status document.
TEST_F(ControllerTest, TheStatusCarriesTheDspOverrunSkips) {
  engine.stats.overrun_skips = 7;
  startOnConsole();
  EXPECT_EQ(status()["dsp_overrun_skips"], 7);
}

// A DSP thread refused real-time priority is said once in the log, and shown in the status and
// the diagnostics for as long as it runs; one that got it shows that too.
TEST_F(ControllerTest, ARefusedRealtimePolicyIsLoggedOnceAndShown) {
  engine.dspPolicy = NV_DSP_POLICY_REFUSED;
  engine.dspPolicyError = EPERM;
  startOnConsole();
  toRunning();
  polls(8);
  EXPECT_EQ(lines("nuvro-daemon: the DSP thread was refused real-time priority (" +
                  std::string(std::strerror(EPERM)) + ")"),
            1u);
  EXPECT_EQ(status()["dsp_thread_policy"], "normal");
  std::promise<std::string> report;
  controller->runDiagnostics([&](std::string text) { report.set_value(std::move(text)); });
  EXPECT_EQ(nlohmann::json::parse(report.get_future().get())["system"]["dsp_thread_policy"],
            "normal");

  engine.dspPolicy = NV_DSP_POLICY_REALTIME;
  polls(1);
  EXPECT_EQ(status()["dsp_thread_policy"], "realtime");
}

TEST_F(ControllerTest, WithoutADspNoCaptureStarts) {
  engine.dspFails = true;
  startOnConsole();
  toRunning();
  EXPECT_FALSE(calls.contains("capture.start"));
  EXPECT_TRUE(engine.producerOn);
}

TEST_F(ControllerTest, AnInputChangeIsCaughtByTheOnceASecondRecheck) {
  startOnConsole();
  toRunning();
  engine.input = 41;
  polls(4);
  EXPECT_EQ(lines("nuvro-daemon: capture recheck drop (authed=1 changed=1)"), 1u);
  EXPECT_EQ(lines("nuvro-daemon: writer = dsp_passthrough (device 41)"), 1u);
  const auto m = sink.messages();
  auto at = [&](std::string_view s) {
    return std::find_if(m.begin(), m.end(), [&](const std::string& x) {
             return x.find(s) != std::string::npos;
           }) - m.begin();
  };
  EXPECT_LT(at("capture recheck drop"), at("writer = silence"));
  EXPECT_LT(at("writer = silence"), at("(device 41)"));
  EXPECT_TRUE(observe().hasCapture);
}

TEST_F(ControllerTest, WithdrawnAuthorizationDropsCaptureAndKeepsZeroHops) {
  startOnConsole();
  toRunning();
  devices.auth = MicAuthorization::Denied;
  polls(4);
  EXPECT_EQ(lines("nuvro-daemon: capture recheck drop (authed=0 changed=0)"), 1u);
  EXPECT_FALSE(observe().hasCapture);
  EXPECT_TRUE(engine.producerOn);
  EXPECT_EQ(observe().state, NV_DAEMON_RUNNING);
}

TEST_F(ControllerTest, ANewPreferredInputRechecksAtOnce) {
  startOnConsole();
  toRunning();
  engine.input = 55;
  controller->setInputDeviceUID("usb-mic");
  controller->queue()->sync([] {});
  EXPECT_TRUE(calls.contains("input.preferred usb-mic"));
  EXPECT_EQ(lines("nuvro-daemon: writer = dsp_passthrough (device 55)"), 1u);
}

TEST_F(ControllerTest, ConsoleLossSuspendsAndTearsDown) {
  startOnConsole();
  toRunning();
  controller->setConsoleActive(false);
  const auto o = observe();
  EXPECT_EQ(o.state, NV_DAEMON_SUSPENDED);
  EXPECT_FALSE(o.attached || o.hasDsp || o.hasProducer || o.hasCapture);
  EXPECT_EQ(calls.count("broker.close"), 1u);
}

TEST_F(ControllerTest, RefusalSuspendsLogsOnceAndProbesWithBackOff) {
  broker.grant = false;
  broker.refusal = "not_console_user";
  controller->setConsoleActive(true);
  controller->start();
  auto o = observe();
  EXPECT_EQ(o.state, NV_DAEMON_SUSPENDED);
  EXPECT_TRUE(o.refusedByBroker);
  const int afterStart = broker.opens;
  polls(7);
  EXPECT_EQ(broker.opens, afterStart);
  polls(1);
  EXPECT_EQ(broker.opens, afterStart + 1);
  polls(15);
  EXPECT_EQ(broker.opens, afterStart + 1);
  polls(1);
  EXPECT_EQ(broker.opens, afterStart + 2);
  EXPECT_EQ(lines("broker refused attach: not the console user"), 1u);
  EXPECT_EQ(observe().state, NV_DAEMON_SUSPENDED);
  // Admitted at the next probe: out of Suspended in that same poll.
  broker.grant = true;
  polls(32);
  o = observe();
  EXPECT_FALSE(o.refusedByBroker);
  EXPECT_EQ(o.state, NV_DAEMON_IDLE);
}

TEST_F(ControllerTest, AProbeThatAttachesOffTheConsoleTakesTheConsole) {
  controller->setConsoleActive(false);
  controller->start();
  polls(7);
  EXPECT_EQ(broker.opens, 0);
  polls(1);
  EXPECT_EQ(broker.opens, 1);
  const auto o = observe();
  EXPECT_TRUE(o.consoleActive);
  EXPECT_EQ(o.state, NV_DAEMON_IDLE);
  EXPECT_EQ(lines("broker admitted us as the console user before the session notification"), 1u);
}

TEST_F(ControllerTest, ARestartReplyTakesTheConsoleAndTheNextEvaluationAttaches) {
  broker.grant = false;
  broker.refusal = "broker_restarting";
  controller->start();
  polls(8);  // the probe gets the restart reply
  EXPECT_TRUE(observe().consoleActive);
  broker.grant = true;
  polls(1);
  EXPECT_TRUE(observe().attached);
}

// Without a broker the attach is tried again and again, but backing off to every 10 s, and the
// failure is logged once; a broker that never answers (a timeout holds the queue 3 s) is tried at
// most every 30 s. Both failures leave the daemon on the console, unrefused.
TEST_F(ControllerTest, AFailingAttachBacksOffAndATimeoutBacksOffFurther) {
  broker.grant = false;
  broker.refusal = "";
  controller->setConsoleActive(true);
  controller->start();
  observe();
  EXPECT_EQ(broker.opens, 1);
  polls(1);  // 0.25 s later: the second try
  EXPECT_EQ(broker.opens, 2);
  polls(240);  // a minute
  const int afterAMinute = broker.opens;
  EXPECT_LE(afterAMinute, 12);  // 0.25, 0.5, 1, 2, 4, 8 s, then every 10 s
  polls(240);
  EXPECT_NEAR(broker.opens - afterAMinute, 6, 1);  // every 10 s
  EXPECT_EQ(lines("nuvro-daemon: broker attach failed (no broker)"), 1u);
  auto o = observe();
  EXPECT_FALSE(o.refusedByBroker);
  EXPECT_EQ(o.state, NV_DAEMON_IDLE_UNATTACHED);

  broker.refusal = "timeout";
  polls(40);  // the next try times out
  const int afterTimeout = broker.opens;
  polls(4 * 120);  // two minutes
  EXPECT_LE(broker.opens - afterTimeout, 4);
  EXPECT_GE(broker.opens - afterTimeout, 3);
  EXPECT_EQ(lines("nuvro-daemon: broker attach failed (timeout)"), 1u);

  // Back: attached at the next try, and the back-off starts over.
  broker.grant = true;
  polls(4 * 30);
  o = observe();
  EXPECT_TRUE(o.attached);
  EXPECT_EQ(o.attachFailures, 0);
  EXPECT_FALSE(o.nextAttachAt.has_value());
}

// A console change starts the back-off over: the next evaluation tries at once.
TEST_F(ControllerTest, AConsoleChangeTriesTheAttachAtOnce) {
  broker.grant = false;
  broker.refusal = "";
  controller->setConsoleActive(true);
  controller->start();
  polls(4 * 30);
  const int before = broker.opens;
  broker.grant = true;
  controller->setConsoleActive(true);
  EXPECT_TRUE(observe().attached);
  EXPECT_EQ(broker.opens, before + 1);
}

TEST_F(ControllerTest, QuiesceDetachesUntilResume) {
  startOnConsole();
  toRunning();
  controller->quiesceForBrokerRestart();
  auto o = observe();
  EXPECT_TRUE(o.quiescing);
  EXPECT_EQ(o.state, NV_DAEMON_IDLE_UNATTACHED);
  EXPECT_FALSE(o.attached || o.hasCapture || o.hasDsp || o.hasProducer);
  EXPECT_EQ(lines("nuvro-daemon: broker-restart quiesce (detaching ring)"), 1u);
  const int opens = broker.opens;
  polls(200);
  EXPECT_EQ(broker.opens, opens);
  controller->resumeAfterBrokerRestart();
  o = observe();
  EXPECT_TRUE(o.attached);
  EXPECT_EQ(broker.opens, opens + 1);
  EXPECT_EQ(lines("nuvro-daemon: broker-restart resume (reattaching to fresh broker)"), 1u);
  polls(2);
  EXPECT_EQ(observe().state, NV_DAEMON_RUNNING);
}

TEST_F(ControllerTest, ShutdownStopsThePollAndReleasesEveryHandle) {
  startOnConsole();
  toRunning();
  controller->shutdown();
  auto o = observe();
  EXPECT_FALSE(o.polling);
  EXPECT_FALSE(o.attached || o.hasCapture || o.hasDsp || o.hasProducer);
  EXPECT_EQ(engine.liveCaptures + engine.liveDsps + engine.liveProducers, 0);
  EXPECT_EQ(calls.count("broker.close"), 1u);
  const auto before = calls.calls().size();
  polls(8);
  EXPECT_EQ(calls.calls().size(), before);  // no poll touched anything
}

TEST_F(ControllerTest, TelemetryCommandsStartAndStopReporting) {
  controller->setTelemetryEnabled(true);
  controller->setTelemetryEnabled(false);
  controller->queue()->sync([] {});
  EXPECT_EQ(calls.calls(), (std::vector<std::string>{"telemetry.start", "telemetry.stop"}));
}

struct ABOutcome {
  NuvroBytes raw, processed;
  std::string meta;
};

std::future<ABOutcome> takeAB(DaemonController& controller) {
  auto promise = std::make_shared<std::promise<ABOutcome>>();
  controller.runABPreview([promise](NuvroBytes raw, NuvroBytes processed, std::string meta) {
    promise->set_value({std::move(raw), std::move(processed), std::move(meta)});
  });
  return promise->get_future();
}

TEST_F(ControllerTest, ABTakeCarriesBothBuffersTheMetaAndTheUsersLimit) {
  startOnConsole();
  controller->setStrengthDb(18.0);
  controller->queue()->sync([] {});  // the fake's status is read on the queue
  models.status_.selectedID = R"(base "v2")";
  const ABOutcome out = takeAB(*controller).get();
  ASSERT_TRUE(out.raw && out.processed);
  EXPECT_EQ(out.raw->size(), 960u * 4);
  float first = 0;
  std::memcpy(&first, out.processed->data(), 4);
  EXPECT_EQ(first, 0.25f);
  EXPECT_EQ(out.meta, abSuccessMeta(48000, 960, R"(base "v2")", 5));
  EXPECT_NE(out.meta.find(R"("preset":"base \"v2\"")"), std::string::npos);
  EXPECT_EQ(ab.lastLimit.load(), 18.0f);
  EXPECT_EQ(ab.lastPath, "/models/base.onnx");
}

TEST_F(ControllerTest, ABTakeWithoutADspHasNoLimit) {
  EXPECT_TRUE(takeAB(*controller).get().raw.has_value());
  EXPECT_TRUE(std::isinf(ab.lastLimit.load()));
}

// The strength the user set is kept without a DSP thread; a take then uses it (clamped) too.
TEST_F(ControllerTest, ABTakeWithoutADspUsesTheKeptStrength) {
  controller->setStrengthDb(18.0);
  EXPECT_TRUE(takeAB(*controller).get().raw.has_value());
  EXPECT_EQ(ab.lastLimit.load(), 18.0f);
  controller->setStrengthDb(50.0);
  EXPECT_TRUE(takeAB(*controller).get().raw.has_value());
  EXPECT_EQ(ab.lastLimit.load(), 36.0f);
}

TEST_F(ControllerTest, ABSecondRequestIsBusyAndCancelDiscardsTheFirst) {
  ab.immediate = false;
  auto first = takeAB(*controller);
  const ABOutcome second = takeAB(*controller).get();
  EXPECT_EQ(second.meta, abErrorMeta("busy"));
  EXPECT_FALSE(second.raw || second.processed);
  controller->stopABPreview(true);
  const ABOutcome out = first.get();
  EXPECT_EQ(out.meta, R"({"schema":"nuvro.abpreview/1","ok":false,"error":"cancelled"})");
  EXPECT_FALSE(out.raw);
  // The reset was queued before the reply: the next take is accepted.
  ab.immediate = true;
  EXPECT_TRUE(takeAB(*controller).get().raw.has_value());
}

TEST_F(ControllerTest, ABStopKeepsTheTakeAndAStopOutsideATakeIsIgnored) {
  controller->stopABPreview(false);
  ab.immediate = false;
  auto take = takeAB(*controller);
  controller->queue()->sync([] {});
  controller->stopABPreview(false);
  EXPECT_TRUE(take.get().raw.has_value());
}

TEST_F(ControllerTest, ABWithoutASelectedModelIsLoadWithoutRecording) {
  models.manifest_.reset();
  const ABOutcome out = takeAB(*controller).get();
  EXPECT_EQ(out.meta, abErrorMeta("load"));
  EXPECT_FALSE(calls.contains("ab.run"));
}

TEST_F(ControllerTest, DiagnosticsReportWarmsTheSelectedModelAndReportsAttachment) {
  startOnConsole();
  std::promise<std::string> report;
  controller->runDiagnostics([&](std::string text) { report.set_value(std::move(text)); });
  const auto doc = nlohmann::json::parse(report.get_future().get());
  EXPECT_EQ(doc["schema"], "nuvro.diagnostics/1");
  EXPECT_TRUE(calls.contains("ab.warmup /models/base.onnx"));
  bool sawPreset = false;
  for (const auto& check : doc["checks"]) {
    if (check["id"] == "preset_ready") {
      sawPreset = true;
      EXPECT_EQ(check["status"], "pass");
    }
  }
  EXPECT_TRUE(sawPreset);
}

}  // namespace
}  // namespace nv::daemon
