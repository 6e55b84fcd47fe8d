// The controller's ports on the real engine, broker connection, audio server, model manager,
// crash reporting and A/B session, as nuvro-daemon injects them.
#pragma once

#include <memory>

#include "Daemon/controller_ports.h"
#include "Daemon/diagnostics_report.h"

namespace nv::daemon {

class EngineBroker final : public BrokerClient {
 public:
  // The service name goes through NUVRO_BROKER_SERVICE when that is set.
  int open(nv_attach* attach, const char* service, nv_attach_invalid_fn onInvalid,
           void* context) override;
  void close(nv_attach* attach) override;
};

// The microphone permission the user gave the app (the daemon runs from its bundle and is
// restarted after a grant), read afresh from the permission store for this user.
MicAuthorization appMicAuthorization();

class AudioServerDevices final : public DeviceProbe {
 public:
  uint32_t findDriver() override;
  int clientCount(uint32_t device, int32_t* count) override;
  MicAuthorization micAuthorization() override { return appMicAuthorization(); }
};

class RealtimeEngine final : public EngineControl {
 public:
  nv_producer* producerStart(nv_attach* attach) override;
  void producerStop(nv_producer* producer) override;
  void producerSetEnabled(nv_producer* producer, bool enabled) override;
  uint64_t producerWriteIndex(const nv_producer* producer) override;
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
  uint32_t dspThreadPolicy(const nv_dsp* dsp, int* error) override;
  void dspSetInferenceEngine(nv_dsp* dsp, nv_inference* engine) override;
  void dspResetModelPipeline(nv_dsp* dsp) override;
  uint64_t dspWriteIndex(const nv_dsp* dsp) override;
  nv_dsp_stats dspStats(const nv_dsp* dsp) override;
  nv_dsp_tuning dspTuning(const nv_dsp* dsp) override;
  nv_capture* captureStart(nv_attach* attach) override;
  void captureStop(nv_capture* capture) override;
  void captureSetEnabled(nv_capture* capture, bool enabled) override;
  void captureFeedDsp(nv_capture* capture, nv_dsp* dsp) override;
  uint32_t captureDevice(const nv_capture* capture) override;
  uint32_t resolvedInput() override;
  void setPreferredInput(const std::string& uid) override;
  bool preferredInputUnavailable() override;
};

class ManagedModels final : public ModelControl {
 public:
  ManagedModels() : manager_(std::make_unique<engine::ModelManager>()) {}
  void reload() override { manager_->reload(); }
  void resetInferenceState() override { manager_->resetInferenceState(); }
  const engine::ModelStatus& status() const override { return manager_->status(); }
  nv_inference* inferenceEngine() const override { return manager_->inferenceEngine(); }
  const std::optional<nv_model_manifest>& selectedManifest() const override {
    return manager_->selectedManifest();
  }
  const std::string& selectedOnnxPath() const override { return manager_->selectedOnnxPath(); }

 private:
  std::unique_ptr<engine::ModelManager> manager_;
};

class CrashTelemetry final : public TelemetryControl {
 public:
  void start() override;
  void stop() override;
};

class EngineABSession final : public ABSession {
 public:
  void reset() override;
  void run(const nv_ab_request& request, nv_ab_result* result) override;
  void free(nv_ab_result* result) override;
  bool warmup(const nv_model_preflight& preflight, uint32_t* warmupMs) override;
  void stop() override;
  void cancel() override;
};

// The audio test's platform checks on the audio server: the resolved input measured through an
// IOProc and the virtual microphone's 'nvex'. The model warm-up needs the selected model as the
// controller saw it, so the controller answers that check itself (through its A/B session port);
// this one says the model did not run.
class AudioServerDiagnostics final : public DiagnosticsProbes {
 public:
  bool micAuthorized() override { return appMicAuthorization() == MicAuthorization::Authorized; }
  int measureMic(double seconds, double* dbfs) override;
  uint32_t findDriver() override;
  int driverClientCount(uint32_t device, int32_t* count) override;
  bool warmupProbe(uint32_t* warmupMs) override;
};

// nv_diag_mic_measure: measures the resolved input for `seconds`; 0 with *out in dBFS, else -1.
int nv_diag_mic_measure(double seconds, double* out);

}  // namespace nv::daemon
