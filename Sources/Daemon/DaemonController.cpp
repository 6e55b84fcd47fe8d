/*
 * Drives the audio path from one serial queue. Commands that affect the state, the poll and the
 * broker's callback change a few flags there and call evaluate(), which attaches if due, asks
 * nv_daemon_next for the next state, does the transition's work and picks who writes the output
 * ring: the DSP fed by a capture, the silence producer, or nobody. The three engine handles are
 * built on the broker attachment, so they are stopped before it is closed. The audio test and the
 * A/B take copy what they need on the queue and then run on a global one.
 */
#include "Daemon/DaemonController.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Daemon/ab_meta.h"
#include "Daemon/json_text.h"
#include "Platform/Log/log.h"

namespace nv::daemon {

const char* audioAuthName(MicAuthorization status) {
  switch (status) {
    case MicAuthorization::NotDetermined: return "notDetermined";
    case MicAuthorization::Restricted: return "restricted";
    case MicAuthorization::Denied: return "denied";
    case MicAuthorization::Authorized: return "authorized";
  }
  return "unknown";
}

std::shared_ptr<DaemonController> DaemonController::create(ControllerPorts ports) {
  std::shared_ptr<DaemonController> controller(new DaemonController(std::move(ports)));
  // self_ can only be filled once a shared_ptr owns the object, so this cannot move into the
  // constructor. tryAttach() later passes its address to the broker as callback context.
  controller->self_ = controller;
  return controller;
}

DaemonController::DaemonController(ControllerPorts ports)
    : ports_(std::move(ports)), queue_(dispatch::Queue::serial(kControllerQueueLabel)) {
  // Value initialisation leaves 0 in these fields, and 0 is a valid descriptor; -1 marks them as
  // not open.
  attach_.cap.fd = -1;
  attach_.out.fd = -1;
  attach_.out_fd = -1;
}

DaemonController::~DaemonController() {
  if (pollTimer_) pollTimer_->cancel();
}

void DaemonController::start() {
  auto self = shared_from_this();
  queue_->async([self] { self->evaluate(); });
  startPolling();
}

// The controller owns the timer, so the handler holds it weakly: a strong pointer would form a
// cycle and the controller would never be destroyed.
void DaemonController::startPolling() {
  std::weak_ptr<DaemonController> weak = self_;
  pollTimer_ = std::make_unique<dispatch::Timer>(
      queue_, kPollInterval, kPollInterval,
      [weak] {
        if (auto self = weak.lock()) self->poll();
      },
      *ports_.clock);
}

void DaemonController::shutdown() {
  auto self = shared_from_this();
  queue_->sync([self] {
    // The timer goes first, since a poll after the teardown would evaluate and could attach again.
    if (self->pollTimer_) self->pollTimer_->cancel();
    self->teardownAttach();
  });
}

// --- console session and broker restart ---

void DaemonController::setConsoleActive(bool active) {
  auto self = shared_from_this();
  queue_->async([self, active] {
    self->consoleActive_ = active;
    self->refusedByBroker_ = false;
    self->brokerProbe_.reset();
    self->resetAttachBackoff();
    self->evaluate();
  });
}

// The flag stays set until resumeAfterBrokerRestart(). Both the reattach decision in evaluate()
// and the suspended probe take it as an input, so it has to be set before evaluate() runs.
void DaemonController::quiesceForBrokerRestart() {
  auto self = shared_from_this();
  queue_->async([self] {
    log::nslog("nuvro-daemon: broker-restart quiesce (detaching ring)");
    self->quiescing_ = true;
    self->teardownAttach();
    self->evaluate();
  });
}

void DaemonController::resumeAfterBrokerRestart() {
  auto self = shared_from_this();
  queue_->async([self] {
    log::nslog("nuvro-daemon: broker-restart resume (reattaching to fresh broker)");
    self->quiescing_ = false;
    // Failures counted against the old broker must not delay the first attempt on the fresh one.
    self->resetAttachBackoff();
    self->evaluate();
  });
}

// --- settings ---

void DaemonController::setInferenceEnabled(bool enabled) {
  auto self = shared_from_this();
  queue_->async([self, enabled] {
    self->desiredInference_ = enabled;
    self->evaluate();
  });
}

// The value is stored even when no DSP thread exists; tryAttach() applies it to the next one. No
// input of the state machine changes, so refreshing the snapshot is enough and evaluate() is not
// needed.
void DaemonController::setStrengthDb(double db) {
  auto self = shared_from_this();
  queue_->async([self, db] {
    self->strengthDb_ = db;
    self->applyStrength();
    self->refreshStatusSnapshot();
  });
}

void DaemonController::applyStrength() {
  if (dsp_ != nullptr && strengthDb_) ports_.engine->dspSetAttnLimitDb(dsp_, *strengthDb_);
}

void DaemonController::setInputDeviceUID(std::string uid) {
  auto self = shared_from_this();
  queue_->async([self, uid = std::move(uid)] {
    self->ports_.engine->setPreferredInput(uid);
    // Drops a running capture if the new preference resolves to another device, and evaluates in
    // that case. The call after it covers the case where nothing was dropped, so the status still
    // picks up the new preference.
    self->captureRecheck();
    self->evaluate();
  });
}

void DaemonController::setTelemetryEnabled(bool enabled) {
  auto self = shared_from_this();
  queue_->async([self, enabled] {
    if (enabled) {
      self->ports_.telemetry->start();
    } else {
      self->ports_.telemetry->stop();
    }
  });
}

// --- poll and evaluation ---

void DaemonController::poll() {
  probeBrokerWhileSuspended();
  if (attached_) {
    if (device_ == 0) refindDevice();
    if (device_ != 0) {
      int32_t count = 0;
      if (ports_.devices->clientCount(device_, &count) == 0) {
        externalClients_ = count;
      } else {
        // A failed count may mean that the device id is out of date, so the driver is looked up
        // again and asked once more. If that fails too, the count becomes 0 instead of keeping an
        // old value.
        refindDevice();
        if (device_ != 0 && ports_.devices->clientCount(device_, &count) == 0) {
          externalClients_ = count;
        } else {
          externalClients_ = 0;
        }
      }
    }
  }
  reportDspPolicy();
  // The tick reaches 4 on every fourth poll, so with 250 ms polls the capture is rechecked about
  // once a second, and only while there are clients.
  if (++recheckTick_ >= 4) {
    recheckTick_ = 0;
    if (externalClients_ != 0) captureRecheck();
  }
  evaluate();
}

void DaemonController::refindDevice() { device_ = ports_.devices->findDriver(); }

// One step of the control loop; it may be called at any time on the queue. The attach attempt
// comes first so that the state machine sees its outcome in the same step. applyTransition() runs
// before state_ changes, while updateWriter() and the cooling deadline read the new state. With
// nothing changed, a repeat mainly reapplies the same settings, so the poll can call it every 250
// ms.
void DaemonController::evaluate() {
  if (nuvroShouldReattach(consoleActive_, refusedByBroker_, attached_, quiescing_) && attachDue()) {
    tryAttach();
  }
  const dispatch::Duration now = ports_.clock->now();
  nv_daemon_inputs inputs{};
  inputs.console_active = consoleActive_;
  inputs.not_refused = !refusedByBroker_;
  inputs.attached = attached_;
  inputs.external_clients = static_cast<int32_t>(externalClients_);
  inputs.cooling_expired = coolingExpired(coolingDeadline_, now);
  const nv_daemon_state next = nv_daemon_next(state_, &inputs);
  if (next != state_) applyTransition(state_, next);
  state_ = next;
  updateWriter();
  // The clock is read again because the transition and the writer change above can take time,
  // which would otherwise be taken off a newly set deadline.
  coolingDeadline_ = nextCoolingDeadline(state_, coolingDeadline_, ports_.clock->now());
  applyInferenceGate();
  refreshStatusSnapshot();
}

void DaemonController::applyTransition(nv_daemon_state from, nv_daemon_state to) {
  log::nslog("nuvro-daemon: %s -> %s", nv_daemon_state_name(from), nv_daemon_state_name(to));
  if (to == NV_DAEMON_WARMING) {
    if (dsp_ != nullptr) {
      // The DSP lets go of the inference engine before reload(), which may replace it.
      // syncDSPModelReadiness() below hands over the new one if it is ready.
      ports_.engine->dspSetModelLoaded(dsp_, false);
      ports_.engine->dspSetInferenceEngine(dsp_, nullptr);
    }
    ports_.models->reload();
    logModelRefusals();
    syncDSPModelReadiness();
  }
  // Audio starts afresh here, so the model's state and the DSP's pipeline are cleared together.
  // Clearing just one would pair old history with new input.
  if (to == NV_DAEMON_RUNNING && (from == NV_DAEMON_WARMING || from == NV_DAEMON_COOLING)) {
    ports_.models->resetInferenceState();
    if (dsp_ != nullptr) ports_.engine->dspResetModelPipeline(dsp_);
  }
  // This clears attached_ and the handles before evaluate() reaches updateWriter(), which then
  // finds nothing left to switch.
  if (to == NV_DAEMON_SUSPENDED || to == NV_DAEMON_IDLE_UNATTACHED) teardownAttach();
}

// Copies the selected model's properties into the DSP. It runs after a model reload and after an
// attach, because a newly started DSP has not been told about the model. Geometry and lookahead
// are set before the model is marked as loaded, and the engine pointer is null unless inference is
// ready.
void DaemonController::syncDSPModelReadiness() {
  if (dsp_ == nullptr) return;
  const engine::ModelStatus& status = ports_.models->status();
  ports_.engine->dspSetModelGeometry(dsp_, status.selectedSampleRateHz, status.selectedHopSamples,
                                     status.selectedNFFT);
  ports_.engine->dspSetModelLookahead(dsp_, status.selectedLookaheadFrames);
  ports_.engine->dspSetModelLoaded(dsp_, status.inferenceReady);
  nv_inference* engine = ports_.models->inferenceEngine();
  ports_.engine->dspSetInferenceEngine(dsp_, status.inferenceReady ? engine : nullptr);
}

// --- broker attachment ---

void DaemonController::onBrokerInvalid(void* context) {
  auto* weak = static_cast<std::weak_ptr<DaemonController>*>(context);
  auto self = weak->lock();
  if (!self) return;
  self->queue_->async([self] {
    self->attached_ = false;
    self->evaluate();
  });
}

void DaemonController::tryAttach() {
  // A connection still held means the previous attachment has not been torn down; opening over it
  // would overwrite what its handles were started on.
  if (attach_.conn != nullptr) return;
  if (ports_.broker->open(&attach_, ports_.brokerService.c_str(), &onBrokerInvalid, &self_) == 0) {
    refusedByBroker_ = false;
    attached_ = true;
    if (attachFailures_ > 0) log::nslog("nuvro-daemon: broker attach succeeded after %lld failures",
                                        static_cast<long long>(attachFailures_));
    resetAttachBackoff();
    producer_ = ports_.engine->producerStart(&attach_);
    dsp_ = ports_.engine->dspStart(&attach_);
    // The capture posts the DSP on every hop, so its idle wait only has to keep the heartbeats.
    if (dsp_ != nullptr) ports_.engine->dspSetIdleWaitNs(dsp_, kNvDspHeartbeatNs);
    // The DSP thread is new, so the user's strength and the model are given to it again; neither
    // carries over from the previous thread.
    applyStrength();
    syncDSPModelReadiness();
    refindDevice();
    return;
  }
  // strnlen stops at the end of the buffer, so the view stays in bounds even if the text fills it
  // without a terminator.
  const std::string_view text(attach_.last_error, strnlen(attach_.last_error, sizeof attach_.last_error));
  handleRefusal(text);
  // These two replies show a broker that is alive, so they neither count as failures nor move
  // nextAttachAt_. After a refusal, brokerProbe_ sets the pace of further attempts.
  if (nuvroIsNonConsoleRefusal(text) || nuvroIsConsoleRestartReply(text)) return;
  // No broker, or one that does not answer: try again later, later still after each failure.
  ++attachFailures_;
  const bool timedOut = text == "timeout";
  const auto delay = nuvroAttachRetryDelay(attachFailures_, timedOut);
  nextAttachAt_ = ports_.clock->now() + delay;
  const std::string failure = text.empty() ? std::string("no broker") : std::string(text);
  // Only a change of reason is logged, so retries with the same error stay quiet. A success or a
  // reset clears the stored text, and the same error is then logged again. The interval shown is
  // the upper limit in whole seconds, not the delay just chosen.
  if (failure != lastAttachFailure_) {
    lastAttachFailure_ = failure;
    log::nslog("nuvro-daemon: broker attach failed (%@); retrying, backing off to every %lld s",
               failure, static_cast<long long>((timedOut ? kAttachRetryAfterTimeout : kAttachRetryMax).count() / 1000));
  }
}

// No time set means due now. After a failure at 10 s with a delay of 2 s, attempts are held back
// until the clock reads 12 s, and the next evaluation from then on makes one.
bool DaemonController::attachDue() const {
  return !nextAttachAt_ || ports_.clock->now() >= *nextAttachAt_;
}

void DaemonController::resetAttachBackoff() {
  attachFailures_ = 0;
  nextAttachAt_.reset();
  lastAttachFailure_.clear();
}

void DaemonController::handleRefusal(std::string_view text) {
  // This reply is taken as proof that the broker sees us as the console user, so the flag is
  // raised without waiting for the session notification.
  if (nuvroIsConsoleRestartReply(text)) {
    consoleActive_ = true;
    refusedByBroker_ = false;
  } else if (nuvroIsNonConsoleRefusal(text)) {
    if (!refusedByBroker_) {
      log::nslog(
          "nuvro-daemon: broker refused attach: not the console user (retrying, backing off to "
          "every 30 s)");
    }
    refusedByBroker_ = true;
    // The probe hears of every refusal, while the log line above is written only for the first in
    // a row.
    brokerProbe_.refused();
  }
}

// Calls tryAttach() directly, past the back-off and the reattach decision in evaluate(), because
// the probe's tick() has its own timing. Its result goes back through probed().
void DaemonController::probeBrokerWhileSuspended() {
  if (!brokerProbe_.tick(consoleActive_, refusedByBroker_, attached_, quiescing_)) return;
  tryAttach();
  brokerProbe_.probed(attached_);
  if (attached_ && !consoleActive_) {
    log::nslog("nuvro-daemon: broker admitted us as the console user before the session "
               "notification");
    // Has to be set before poll() reaches evaluate(), or the state machine would be told of an
    // attachment without an active console.
    consoleActive_ = true;
  }
}

// Stops in the order of the data flow: the capture feeds the DSP, so it goes first, and the
// connection closes after everything started on attach_. Each handle is checked and then nulled,
// so repeated calls do no harm. The client count is cleared because it belonged to this
// attachment.
void DaemonController::teardownAttach() {
  if (capture_ != nullptr) {
    ports_.engine->captureStop(capture_);
    capture_ = nullptr;
  }
  if (dsp_ != nullptr) {
    ports_.engine->dspStop(dsp_);
    dsp_ = nullptr;
  }
  if (producer_ != nullptr) {
    ports_.engine->producerStop(producer_);
    producer_ = nullptr;
  }
  if (attach_.conn != nullptr) ports_.broker->close(&attach_);
  attached_ = false;
  externalClients_ = 0;
}

// --- ring writer ---

void DaemonController::updateWriter() {
  if (state_ == NV_DAEMON_RUNNING && attached_) {
    if (capture_ != nullptr) return;
    // Silence is switched on before the microphone is asked for, so the ring has a writer while
    // permission is absent or the capture fails to start.
    if (producer_ != nullptr) ports_.engine->producerSetEnabled(producer_, true);
    const MicAuthorization status = ports_.devices->micAuthorization();
    logAudioAuthIfChanged(status);
    if (status == MicAuthorization::Authorized) tryStartCapture();
    return;
  }
  if (state_ == NV_DAEMON_COOLING && attached_) {
    if (capture_ != nullptr) {
      // stopCapture(true) also disables the DSP and enables the producer, so the two lines below
      // are needed only when no capture was running.
      stopCapture(true);
      return;
    }
    if (dsp_ != nullptr) ports_.engine->dspSetEnabled(dsp_, false);
    if (producer_ != nullptr) ports_.engine->producerSetEnabled(producer_, true);
    return;
  }
  if (capture_ != nullptr) stopCapture(false);
  if (dsp_ != nullptr) ports_.engine->dspSetEnabled(dsp_, false);
  if (producer_ != nullptr) ports_.engine->producerSetEnabled(producer_, false);
}

// Hands the ring from silence to the DSP. The producer is disabled only once a capture exists, so
// a failed start leaves silence running. It is off before the DSP is enabled, which keeps the two
// from writing together. The capture is enabled last, when the DSP is reset, connected and ready
// for its first hop.
void DaemonController::tryStartCapture() {
  if (capture_ != nullptr || !attached_ || dsp_ == nullptr) return;
  nv_capture* capture = ports_.engine->captureStart(&attach_);
  if (capture == nullptr) return;
  if (producer_ != nullptr) ports_.engine->producerSetEnabled(producer_, false);
  // A new capture is a new stream: no overlap, analysis history or model state of the one
  // before may be mixed into it. The DSP is disabled here, with no hop in flight.
  ports_.models->resetInferenceState();
  ports_.engine->dspResetModelPipeline(dsp_);
  ports_.engine->captureFeedDsp(capture, dsp_);
  ports_.engine->dspSetEnabled(dsp_, true);
  capture_ = capture;  // the inference gate below reads the DSP only
  applyInferenceGate();
  ports_.engine->captureSetEnabled(capture, true);
  log::nslog("nuvro-daemon: writer = dsp_passthrough (device %u)",
             ports_.engine->captureDevice(capture));
}

// The reverse of tryStartCapture(): input stops, then the DSP, and only then may the producer
// write again. With resumeProducing false, the ring is left without a writer.
void DaemonController::stopCapture(bool resumeProducing) {
  if (capture_ == nullptr) return;
  ports_.engine->captureSetEnabled(capture_, false);
  ports_.engine->captureStop(capture_);
  capture_ = nullptr;
  if (dsp_ != nullptr) ports_.engine->dspSetEnabled(dsp_, false);
  if (producer_ != nullptr) ports_.engine->producerSetEnabled(producer_, resumeProducing);
  log::nslog("nuvro-daemon: writer = silence");
}

// Drops the capture when permission is gone or the input now resolves to a different device. The
// evaluate() at the end can start a new capture in the same call: a switch from device 5 to 7
// while RUNNING stops the one on 5, lets silence in and opens 7.
void DaemonController::captureRecheck() {
  if (capture_ == nullptr) return;
  const MicAuthorization status = ports_.devices->micAuthorization();
  logAudioAuthIfChanged(status);
  const bool authed = status == MicAuthorization::Authorized;
  const bool changed = ports_.engine->resolvedInput() != ports_.engine->captureDevice(capture_);
  if (authed && !changed) return;
  log::nslog("nuvro-daemon: capture recheck drop (authed=%d changed=%d)", authed ? 1 : 0,
             changed ? 1 : 0);
  stopCapture(state_ == NV_DAEMON_RUNNING || state_ == NV_DAEMON_COOLING);
  evaluate();
}

// Logs only refusals that were not in the previous list. With a and b logged before and b and c
// now, only c is written. The list is then replaced, so a would be logged again if it came back.
void DaemonController::logModelRefusals() {
  const std::vector<std::string>& refusals = ports_.models->status().refusals;
  if (refusals == loggedModelRefusals_) return;
  for (const std::string& refusal : refusals) {
    if (std::find(loggedModelRefusals_.begin(), loggedModelRefusals_.end(), refusal) ==
        loggedModelRefusals_.end()) {
      log::nslog("nuvro-daemon: model refused: %@", refusal);
    }
  }
  loggedModelRefusals_ = refusals;
}

void DaemonController::logAudioAuthIfChanged(MicAuthorization status) {
  // The optional starts empty, so the first status is logged whatever its value.
  if (lastLoggedAudioAuthStatus_ == status) return;
  lastLoggedAudioAuthStatus_ = status;
  log::nslog("nuvro-daemon: mic authorization = %@", audioAuthName(status));
}

// --- status ---

void DaemonController::applyInferenceGate() {
  if (dsp_ != nullptr) ports_.engine->dspSetInferenceEnabled(dsp_, desiredInference_);
}

void DaemonController::reportDspPolicy() {
  // The flag is not cleared on a re-attach, so the refusal is logged once in the controller's
  // lifetime, not once per DSP thread.
  if (dsp_ == nullptr || dspPolicyRefusalLogged_) return;
  int error = 0;
  if (ports_.engine->dspThreadPolicy(dsp_, &error) != NV_DSP_POLICY_REFUSED) return;
  dspPolicyRefusalLogged_ = true;
  log::nslog("nuvro-daemon: the DSP thread was refused real-time priority (%s); it runs at "
             "normal priority and may drop audio when the machine is busy",
             std::strerror(error));
}

// Builds the status document on the queue and stores it, so readers get the last finished copy and
// never reach the engine handles. Without a DSP or producer, their fields keep the defaults of
// StatusInputs.
void DaemonController::refreshStatusSnapshot() {
  StatusInputs in;
  in.state = state_;
  in.attached = attached_;
  in.externalClients = externalClients_;
  in.capturing = capture_ != nullptr;
  in.hasProducer = producer_ != nullptr;
  if (dsp_ != nullptr) {
    in.dspWriteIndex = ports_.engine->dspWriteIndex(dsp_);
    in.dsp = ports_.engine->dspStats(dsp_);
    in.tuning = ports_.engine->dspTuning(dsp_);
    in.dspThreadPolicy = nv_dsp_policy_name(ports_.engine->dspThreadPolicy(dsp_, nullptr));
  }
  if (producer_ != nullptr) in.producerWriteIndex = ports_.engine->producerWriteIndex(producer_);
  in.model = ports_.models->status();
  in.inputPinnedUnavailable = ports_.engine->preferredInputUnavailable();
  cache_.store(buildStatusJSON(in));
}

// --- audio test and A/B take ---

namespace {

// The platform checks of the injected probes, with the model warm-up made on the selected model
// as the controller saw it when the run began (the manager itself belongs to the queue).
class SnapshotProbes final : public DiagnosticsProbes {
 public:
  SnapshotProbes(DiagnosticsProbes& platform, ABSession& ab, const nv_model_preflight& preflight)
      : platform_(platform), ab_(ab), preflight_(preflight) {}
  bool micAuthorized() override { return platform_.micAuthorized(); }
  int measureMic(double seconds, double* dbfs) override {
    return platform_.measureMic(seconds, dbfs);
  }
  uint32_t findDriver() override { return platform_.findDriver(); }
  int driverClientCount(uint32_t device, int32_t* count) override {
    return platform_.driverClientCount(device, count);
  }
  bool warmupProbe(uint32_t* warmupMs) override { return ab_.warmup(preflight_, warmupMs); }

 private:
  DiagnosticsProbes& platform_;
  ABSession& ab_;
  const nv_model_preflight& preflight_;
};

}  // namespace

// Works in two hops: the queue copies the state, then a global worker measures and replies. The
// microphone measurement and the warm-up take time, and on the controller's queue they would hold
// up polls and commands.
void DaemonController::runDiagnostics(std::function<void(std::string)> reply) {
  auto self = shared_from_this();
  queue_->async([self, reply = std::move(reply)]() mutable {
    DiagnosticsSnapshot snapshot;
    snapshot.capturing = self->capture_ != nullptr;
    if (self->dsp_ != nullptr) {
      // One read of the counters: the peak and the skips come from the same moment.
      const nv_dsp_stats stats = self->ports_.engine->dspStats(self->dsp_);
      if (snapshot.capturing) snapshot.lastInputPeak = stats.last_input_peak;
      snapshot.overrunSkips = stats.overrun_skips;
      snapshot.dspThreadPolicy =
          nv_dsp_policy_name(self->ports_.engine->dspThreadPolicy(self->dsp_, nullptr));
    }
    snapshot.attached = self->attached_;
    snapshot.model = self->ports_.models->status();
    snapshot.hasSelectedManifest = self->ports_.models->selectedManifest().has_value();
    snapshot.abPreviewActive = self->abPreviewActive_;
    // Without a selected manifest this stays zeroed, and hasSelectedManifest in the snapshot tells
    // the report so.
    nv_model_preflight preflight{};
    if (const auto& manifest = self->ports_.models->selectedManifest()) {
      preflight.manifest = *manifest;
      AudioTestSupport::setCString(preflight.onnx_realpath, sizeof preflight.onnx_realpath,
                                   self->ports_.models->selectedOnnxPath());
    }
    dispatch::Queue::global(dispatch::Qos::UserInitiated)
        ->async([self, snapshot = std::move(snapshot), preflight, reply = std::move(reply)] {
          SnapshotProbes probes(*self->ports_.diagnostics, *self->ports_.ab, preflight);
          reply(runDiagnosticsReport(snapshot, probes));
        });
  });
}

void DaemonController::runABPreview(NuvroDaemonXPC::ABReply reply) {
  auto self = shared_from_this();
  queue_->async([self, reply = std::move(reply)]() mutable {
    // Test and set both happen on the serial queue, so two requests close together cannot both get
    // past this point.
    if (self->abPreviewActive_) {
      reply(std::nullopt, std::nullopt, abErrorMeta("busy"));
      return;
    }
    const auto& manifest = self->ports_.models->selectedManifest();
    if (!manifest) {
      reply(std::nullopt, std::nullopt, abErrorMeta("load"));
      return;
    }
    self->abPreviewActive_ = true;
    // Reset here, ahead of any stop or cancel block for this take. On the worker it could run
    // after one of them.
    self->ports_.ab->reset();
    nv_ab_request request{};
    request.preflight.manifest = *manifest;
    AudioTestSupport::setCString(request.preflight.onnx_realpath,
                                 sizeof request.preflight.onnx_realpath,
                                 self->ports_.models->selectedOnnxPath());
    request.tuning = self->dsp_ != nullptr ? self->ports_.engine->dspTuning(self->dsp_)
                                           : k_default_tuning;
    // Without a DSP thread the user's kept strength still applies, as it would to the next one.
    if (self->dsp_ == nullptr && self->strengthDb_) {
      request.tuning.attn_limit_db = nv_dsp_clamp_attn_limit_db(*self->strengthDb_);
    }
    request.lookahead_frames = self->ports_.models->status().selectedLookaheadFrames;
    // Copied after the override above, so the request's two limits agree, with or without a DSP
    // thread.
    request.attn_limit_db = request.tuning.attn_limit_db;
    std::string preset = self->ports_.models->status().selectedID;
    dispatch::Queue::global(dispatch::Qos::UserInitiated)
        ->async([self, request, preset = std::move(preset), reply = std::move(reply)] {
          nv_ab_result result{};
          self->ports_.ab->run(request, &result);
          auto finish = [self] {
            // Queued before the reply, so a request that follows the reply finds no take.
            self->queue_->async([self] { self->abPreviewActive_ = false; });
          };
          if (!result.ok) {
            // The error text is copied before free(), since the reply is sent after the result has
            // been released.
            std::string code = result.error;
            self->ports_.ab->free(&result);
            finish();
            reply(std::nullopt, std::nullopt, abErrorMeta(code));
            return;
          }
          const size_t bytes = size_t{result.frames} * sizeof(float);
          std::vector<uint8_t> raw(bytes), processed(bytes);
          // The check keeps memcpy from being given null pointers for an empty take. Otherwise 480
          // frames of 4-byte floats make 1920 bytes per buffer.
          if (bytes != 0) {
            std::memcpy(raw.data(), result.raw, bytes);
            std::memcpy(processed.data(), result.processed, bytes);
          }
          std::string meta =
              abSuccessMeta(result.sample_rate, result.frames, preset, result.warmup_ms);
          self->ports_.ab->free(&result);
          finish();
          reply(std::move(raw), std::move(processed), std::move(meta));
        });
  });
}

// Runs on the queue while the take is busy on its worker, which is how it can reach a run in
// progress. With no take active it does nothing, so a late stop is not passed to the session.
void DaemonController::stopABPreview(bool cancel) {
  auto self = shared_from_this();
  queue_->async([self, cancel] {
    if (!self->abPreviewActive_) return;
    if (cancel) {
      self->ports_.ab->cancel();
    } else {
      self->ports_.ab->stop();
    }
  });
}

// --- tests ---

DaemonController::Observed DaemonController::observe() {
  Observed o{};
  auto self = shared_from_this();
  // Capturing the local by reference works because sync() returns only after the block has
  // finished.
  queue_->sync([&] {
    o.state = state_;
    o.consoleActive = consoleActive_;
    o.attached = attached_;
    o.quiescing = quiescing_;
    o.refusedByBroker = refusedByBroker_;
    o.polling = pollTimer_ && !pollTimer_->isCancelled();
    o.externalClients = externalClients_;
    o.hasProducer = producer_ != nullptr;
    o.hasDsp = dsp_ != nullptr;
    o.hasCapture = capture_ != nullptr;
    o.probe = brokerProbe_;
    o.coolingDeadline = coolingDeadline_;
    o.attachFailures = attachFailures_;
    o.nextAttachAt = nextAttachAt_;
  });
  return o;
}

}  // namespace nv::daemon
