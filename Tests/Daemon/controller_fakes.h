// Stand-ins for what the controller drives that cannot run inside a unit test (a broker, an
// audio server, real-time threads, a model): each records what it was asked, in order, as short
// texts ("dsp.start 1", "producer.enabled 1 on"), and answers as the test sets it up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Daemon/DaemonController.h"
#include "Daemon/controller_ports.h"
#include "Daemon/diagnostics_report.h"

namespace nv::daemon::test {

// The shared record of calls. Thread-safe (the A/B worker writes it too).
class CallLog {
 public:
  void add(std::string text);
  std::vector<std::string> calls() const;
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeBroker final : public BrokerClient {
 public:
  explicit FakeBroker(CallLog& log) : log_(log) {}
  int open(nv_attach* attach, const char* service, nv_attach_invalid_fn onInvalid,
           void* context) override;
  void close(nv_attach* attach) override;
  // Breaks the current connection as the broker's death would.
  void breakConnection();

  std::atomic<bool> grant{true};
  std::string refusal;  // last_error of a refused open (set before the open)
  std::atomic<int> opens{0};

 private:
  CallLog& log_;
  std::mutex mutex_;
  nv_attach_invalid_fn onInvalid_ = nullptr;
  void* context_ = nullptr;
  int token_ = 0;
};

class FakeDevices final : public DeviceProbe {
 public:
  explicit FakeDevices(CallLog& log) : log_(log) {}
  uint32_t findDriver() override;
  int clientCount(uint32_t device, int32_t* count) override;
  MicAuthorization micAuthorization() override { return auth; }

  uint32_t driver = 7;       // what findDriver answers
  int32_t clients = 0;       // the 'nvex' count
  int failReads = 0;         // this many reads fail first
  MicAuthorization auth = MicAuthorization::Authorized;

 private:
  CallLog& log_;
};

// Handles are numbered per kind from 1; the record keeps the state of the live ones.
class FakeEngine final : public EngineControl {
 public:
  explicit FakeEngine(CallLog& log) : log_(log) {}
  nv_producer* producerStart(nv_attach* attach) override;
  void producerStop(nv_producer* producer) override;
  void producerSetEnabled(nv_producer* producer, bool enabled) override;
  uint64_t producerWriteIndex(const nv_producer*) override { return 11; }
  nv_dsp* dspStart(nv_attach* attach) override;
  void dspStop(nv_dsp* dsp) override;
  void dspSetEnabled(nv_dsp* dsp, bool enabled) override;
  void dspSetInferenceEnabled(nv_dsp* dsp, bool enabled) override;
  void dspSetAttnLimitDb(nv_dsp* dsp, double db) override;
  void dspSetModelLoaded(nv_dsp* dsp, bool loaded) override;
  void dspSetModelGeometry(nv_dsp* dsp, uint32_t sampleRate, uint32_t hop,
                           uint32_t nfft) override;
  void dspSetModelLookahead(nv_dsp* dsp, uint32_t frames) override;
  void dspSetIdleWaitNs(nv_dsp* dsp, uint64_t ns) override;
  uint32_t dspThreadPolicy(const nv_dsp*, int* error) override {
    if (error != nullptr) *error = dspPolicyError;
    return dspPolicy;
  }
  void dspSetInferenceEngine(nv_dsp* dsp, nv_inference* engine) override;
  void dspResetModelPipeline(nv_dsp* dsp) override;
  uint64_t dspWriteIndex(const nv_dsp*) override { return 22; }
  nv_dsp_stats dspStats(const nv_dsp*) override { return stats; }
  nv_dsp_tuning dspTuning(const nv_dsp* dsp) override;
  nv_capture* captureStart(nv_attach* attach) override;
  void captureStop(nv_capture* capture) override;
  void captureSetEnabled(nv_capture* capture, bool enabled) override;
  void captureFeedDsp(nv_capture* capture, nv_dsp* dsp) override;
  uint32_t captureDevice(const nv_capture* capture) override;
  uint32_t resolvedInput() override { return input; }
  void setPreferredInput(const std::string& uid) override;
  bool preferredInputUnavailable() override { return false; }

  bool producerFails = false, dspFails = false, captureFails = false;
  uint32_t input = 40;  // the resolved input; a capture runs on the one resolved at its start
  // The live handles and their state.
  int liveProducers = 0, liveDsps = 0, liveCaptures = 0;
  bool producerOn = false, dspOn = false, captureOn = false;
  double dspLimit = 0;  // the DSP thread's attenuation limit; +inf: none
  nv_dsp_stats stats{};  // what every DSP thread reports
  uint32_t dspPolicy = NV_DSP_POLICY_REALTIME;  // what every DSP thread got at its start
  int dspPolicyError = 0;
  std::vector<double> limits;  // every limit set, in order

 private:
  CallLog& log_;
  int producers_ = 0, dsps_ = 0, captures_ = 0;
  uint32_t captureDevice_[64] = {};
};

class FakeModels final : public ModelControl {
 public:
  explicit FakeModels(CallLog& log);
  void reload() override;
  void resetInferenceState() override { log_.add("model.reset"); }
  const engine::ModelStatus& status() const override { return status_; }
  nv_inference* inferenceEngine() const override { return engine_; }
  const std::optional<nv_model_manifest>& selectedManifest() const override { return manifest_; }
  const std::string& selectedOnnxPath() const override { return path_; }

  engine::ModelStatus status_;
  nv_inference* engine_;
  std::optional<nv_model_manifest> manifest_;
  std::string path_ = "/models/base.onnx";

 private:
  CallLog& log_;
  int engineTag_ = 0;
};

class FakeTelemetry final : public TelemetryControl {
 public:
  explicit FakeTelemetry(CallLog& log) : log_(log) {}
  void start() override { log_.add("telemetry.start"); }
  void stop() override { log_.add("telemetry.stop"); }

 private:
  CallLog& log_;
};

// A take that waits for a stop or cancel (or runs through when `immediate`).
class FakeAB final : public ABSession {
 public:
  explicit FakeAB(CallLog& log) : log_(log) {}
  void reset() override;
  void run(const nv_ab_request& request, nv_ab_result* result) override;
  void free(nv_ab_result* result) override;
  bool warmup(const nv_model_preflight& preflight, uint32_t* warmupMs) override;
  void stop() override;
  void cancel() override;

  std::atomic<bool> immediate{true};
  std::atomic<float> lastLimit{0};
  std::string lastPath;

 private:
  CallLog& log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int requested_ = 0;  // 1 stop, 2 cancel
};

class FakeProbes final : public DiagnosticsProbes {
 public:
  bool micAuthorized() override { return true; }
  int measureMic(double, double* dbfs) override {
    *dbfs = -30.0;
    return 0;
  }
  uint32_t findDriver() override { return 7; }
  int driverClientCount(uint32_t, int32_t* count) override {
    *count = 0;
    return 0;
  }
  bool warmupProbe(uint32_t*) override { return false; }  // the controller answers this one
};

// Every fake of the controller's ports, on one call log, and the ports that name them.
struct FakeAudioPath {
  ControllerPorts ports(dispatch::Clock& clock) {
    ControllerPorts p;
    p.clock = &clock;
    p.broker = &broker;
    p.devices = &devices;
    p.engine = &engine;
    p.models = &models;
    p.telemetry = &telemetry;
    p.ab = &ab;
    p.diagnostics = &probes;
    return p;
  }

  CallLog calls;
  FakeBroker broker{calls};
  FakeDevices devices{calls};
  FakeEngine engine{calls};
  FakeModels models{calls};
  FakeTelemetry telemetry{calls};
  FakeAB ab{calls};
  FakeProbes probes;
};

}  // namespace nv::daemon::test
