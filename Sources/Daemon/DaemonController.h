// The one object that runs the daemon's audio path: owns the broker attachment and the three
// engine handles (silence producer, DSP thread, capture), polls the virtual microphone's client
// count every 0.25 s, steps the control state machine and performs each transition's work, picks
// the output ring's writer, follows the console session and the broker's refusals and restarts,
// and serves the app's commands, the status document, the audio test and the A/B take.
//
// Threads: every member is touched only on the serial queue "com.nuvro.daemon.controller". The
// public operations schedule a block there and return at once, except shutdown(), which waits
// for it (never call it from the queue), and statusJSON(), which only takes the snapshot lock.
// The broker attach (bounded by the engine's reply timeout) and the model reload hold the queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Daemon/broker_policy.h"
#include "Daemon/controller_ports.h"
#include "Daemon/daemon_state.h"
#include "Daemon/diagnostics_report.h"
#include "Daemon/status_json.h"
#include "Daemon/xpc_protocol.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/Timer.h"

namespace nv::daemon {

inline constexpr const char* kControllerQueueLabel = "com.nuvro.daemon.controller";
inline constexpr std::chrono::milliseconds kPollInterval{250};

struct ControllerPorts {
  dispatch::Clock* clock = nullptr;  // the poll timer and the cooling deadline
  BrokerClient* broker = nullptr;
  DeviceProbe* devices = nullptr;
  EngineControl* engine = nullptr;
  ModelControl* models = nullptr;
  TelemetryControl* telemetry = nullptr;
  ABSession* ab = nullptr;
  DiagnosticsProbes* diagnostics = nullptr;
  std::string brokerService = kNvBrokerServiceDefault;
};

class DaemonController : public std::enable_shared_from_this<DaemonController> {
 public:
  // Every port must outlive the controller.
  static std::shared_ptr<DaemonController> create(ControllerPorts ports);
  ~DaemonController();
  DaemonController(const DaemonController&) = delete;
  DaemonController& operator=(const DaemonController&) = delete;

  // Schedules the first evaluation and starts the 0.25 s poll. Once.
  void start();
  // Waits until the queue has cancelled the poll and torn down capture, DSP thread, producer
  // and attachment. Not from the controller's queue.
  void shutdown();

  void setConsoleActive(bool active);
  void quiesceForBrokerRestart();
  void resumeAfterBrokerRestart();

  void setInferenceEnabled(bool enabled);
  void setStrengthDb(double db);
  void setInputDeviceUID(std::string uid);
  void setTelemetryEnabled(bool enabled);

  // The cached status document. Any thread; never waits for the queue.
  std::string statusJSON() const { return cache_.statusJSON(); }

  // Each reply runs exactly once, on a worker or on the controller's queue.
  void runDiagnostics(std::function<void(std::string)> reply);
  void runABPreview(NuvroDaemonXPC::ABReply reply);
  void stopABPreview(bool cancel);

  // What tests look at, copied on the queue (waits for it).
  struct Observed {
    nv_daemon_state state;
    bool consoleActive, attached, quiescing, refusedByBroker, polling;
    int64_t externalClients;
    bool hasProducer, hasDsp, hasCapture;
    NuvroBrokerProbe probe;
    std::optional<dispatch::Duration> coolingDeadline;
    int64_t attachFailures;
    std::optional<dispatch::Duration> nextAttachAt;
  };
  Observed observe();
  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

 private:
  explicit DaemonController(ControllerPorts ports);

  void startPolling();
  void poll();
  void evaluate();
  void applyTransition(nv_daemon_state from, nv_daemon_state to);
  void tryAttach();
  void teardownAttach();
  void refindDevice();
  void syncDSPModelReadiness();
  void probeBrokerWhileSuspended();
  void handleRefusal(std::string_view text);
  void updateWriter();
  void tryStartCapture();
  void stopCapture(bool resumeProducing);
  void captureRecheck();
  void logAudioAuthIfChanged(MicAuthorization status);
  void logModelRefusals();
  bool attachDue() const;
  void resetAttachBackoff();
  void applyInferenceGate();
  void refreshStatusSnapshot();
  void reportDspPolicy();  // a refused real-time policy, logged once
  void applyStrength();
  static void onBrokerInvalid(void* context);

  ControllerPorts ports_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::weak_ptr<DaemonController> self_;  // the broker callback's context

  bool consoleActive_ = false;
  bool attached_ = false;
  bool quiescing_ = false;
  int64_t externalClients_ = 0;
  std::optional<dispatch::Duration> coolingDeadline_;
  bool refusedByBroker_ = false;
  NuvroBrokerProbe brokerProbe_;
  nv_daemon_state state_ = NV_DAEMON_SUSPENDED;
  nv_attach attach_{};
  nv_producer* producer_ = nullptr;
  nv_dsp* dsp_ = nullptr;
  bool dspPolicyRefusalLogged_ = false;
  nv_capture* capture_ = nullptr;
  int64_t recheckTick_ = 0;
  std::optional<MicAuthorization> lastLoggedAudioAuthStatus_;
  // Attach attempts that failed in a row without a refusal, and when the next may run.
  int64_t attachFailures_ = 0;
  std::optional<dispatch::Duration> nextAttachAt_;
  std::string lastAttachFailure_;  // logged once per change
  std::vector<std::string> loggedModelRefusals_;  // the refusals last logged
  uint32_t device_ = 0;
  std::unique_ptr<dispatch::Timer> pollTimer_;
  bool desiredInference_ = true;
  bool abPreviewActive_ = false;
  // The user's last strength: applied to every DSP thread started after it was sent, so a
  // re-attach keeps it as it keeps the inference wish.
  std::optional<double> strengthDb_;
  StatusCache cache_;
};

const char* audioAuthName(MicAuthorization status);

}  // namespace nv::daemon
