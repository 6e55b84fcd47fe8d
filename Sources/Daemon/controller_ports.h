// What the daemon controller drives, as small interfaces: the broker connection, the virtual
// microphone and the microphone permission, the engine's real-time handles, the model manager,
// crash reporting and the A/B session. The daemon injects the real ones (engine_ports.h); tests
// inject fakes where an audio server or a broker cannot run inside a unit test.
//
// Every call comes from the controller's serial queue, except the A/B session's run, which comes
// from the A/B worker, and its stop and cancel, which may come from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Engine/ModelManager.h"
#include "Engine/ab_session.h"
#include "Engine/capture.h"
#include "Engine/dsp_thread.h"
#include "Engine/ring_attach.h"
#include "Engine/silence_producer.h"

namespace nv::daemon {

// Microphone permission, as the platform's capture authorization reports it.
enum class MicAuthorization : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

class BrokerClient {
 public:
  virtual ~BrokerClient() = default;
  // As nv_attach_open: 0 attached (the record holds its connection), -1 with last_error filled.
  virtual int open(nv_attach* attach, const char* service, nv_attach_invalid_fn onInvalid,
                   void* context) = 0;
  // As nv_attach_close. Safe on a closed record.
  virtual void close(nv_attach* attach) = 0;
};

class DeviceProbe {
 public:
  virtual ~DeviceProbe() = default;
  // The virtual microphone's device id; 0 when absent.
  virtual uint32_t findDriver() = 0;
  // Its external client count ('nvex'): 0 with *count set, else -1.
  virtual int clientCount(uint32_t device, int32_t* count) = 0;
  virtual MicAuthorization micAuthorization() = 0;
};

// The engine's handles. Null handles are never passed in.
class EngineControl {
 public:
  virtual ~EngineControl() = default;

  virtual nv_producer* producerStart(nv_attach* attach) = 0;
  virtual void producerStop(nv_producer* producer) = 0;
  virtual void producerSetEnabled(nv_producer* producer, bool enabled) = 0;
  virtual uint64_t producerWriteIndex(const nv_producer* producer) = 0;

  virtual nv_dsp* dspStart(nv_attach* attach) = 0;
  virtual void dspStop(nv_dsp* dsp) = 0;
  virtual void dspSetEnabled(nv_dsp* dsp, bool enabled) = 0;
  virtual void dspSetInferenceEnabled(nv_dsp* dsp, bool enabled) = 0;
  virtual void dspSetAttnLimitDb(nv_dsp* dsp, double db) = 0;
  virtual void dspSetModelLoaded(nv_dsp* dsp, bool loaded) = 0;
  virtual void dspSetModelGeometry(nv_dsp* dsp, uint32_t sampleRate, uint32_t hop,
                                   uint32_t nfft) = 0;
  virtual void dspSetModelLookahead(nv_dsp* dsp, uint32_t frames) = 0;
  virtual void dspSetIdleWaitNs(nv_dsp* dsp, uint64_t ns) = 0;
  // NV_DSP_POLICY_*: what the thread got when it asked for real-time priority.
  virtual uint32_t dspThreadPolicy(const nv_dsp* dsp, int* error) = 0;
  // Installs the inference engine as the spectrum processor; null removes the processor.
  virtual void dspSetInferenceEngine(nv_dsp* dsp, nv_inference* engine) = 0;
  virtual void dspResetModelPipeline(nv_dsp* dsp) = 0;
  virtual uint64_t dspWriteIndex(const nv_dsp* dsp) = 0;
  virtual nv_dsp_stats dspStats(const nv_dsp* dsp) = 0;
  virtual nv_dsp_tuning dspTuning(const nv_dsp* dsp) = 0;

  // Null when the input is unusable or the start fails.
  virtual nv_capture* captureStart(nv_attach* attach) = 0;
  virtual void captureStop(nv_capture* capture) = 0;
  virtual void captureSetEnabled(nv_capture* capture, bool enabled) = 0;
  // Makes the DSP thread the capture's hop listener.
  virtual void captureFeedDsp(nv_capture* capture, nv_dsp* dsp) = 0;
  virtual uint32_t captureDevice(const nv_capture* capture) = 0;
  // The input a start would use now; 0 when none qualifies.
  virtual uint32_t resolvedInput() = 0;
  virtual void setPreferredInput(const std::string& uid) = 0;
  virtual bool preferredInputUnavailable() = 0;
};

// The model manager as the controller uses it.
class ModelControl {
 public:
  virtual ~ModelControl() = default;
  virtual void reload() = 0;
  virtual void resetInferenceState() = 0;
  virtual const engine::ModelStatus& status() const = 0;
  virtual nv_inference* inferenceEngine() const = 0;
  virtual const std::optional<nv_model_manifest>& selectedManifest() const = 0;
  virtual const std::string& selectedOnnxPath() const = 0;
};

class TelemetryControl {
 public:
  virtual ~TelemetryControl() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// The A/B capture session (one at a time; the controller keeps the busy rule).
class ABSession {
 public:
  virtual ~ABSession() = default;
  virtual void reset() = 0;  // when a request is accepted
  virtual void run(const nv_ab_request& request, nv_ab_result* result) = 0;
  virtual void free(nv_ab_result* result) = 0;
  // Loads the model into an engine of its own, warms it up and unloads it: whether it ran.
  virtual bool warmup(const nv_model_preflight& preflight, uint32_t* warmupMs) = 0;
  virtual void stop() = 0;    // keep the take
  virtual void cancel() = 0;  // discard it
};

}  // namespace nv::daemon
