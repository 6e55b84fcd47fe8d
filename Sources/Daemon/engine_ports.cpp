/*
 * Connects the controller's interfaces to the C functions that do the work. Most methods forward a
 * single call and keep no state, so pairing each start with its stop is up to the caller. A few
 * adapt what they pass on: a null engine becomes a cleared callback, a failed A/B run becomes a
 * result with an error text, and a warm-up result is reduced to a flag and a time. The microphone
 * measurement is the longer procedure: it installs a temporary IOProc that adds into sums on the
 * caller's stack, waits, removes it and turns the sums into dBFS.
 */
#include "Daemon/engine_ports.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "Daemon/diagnostics.h"
#include "Daemon/telemetry.h"
#include "Engine/inference.h"
#include "Platform/Log/log.h"
#include "Platform/Privacy/permission_client.h"

namespace nv::daemon {

int EngineBroker::open(nv_attach* attach, const char* service, nv_attach_invalid_fn onInvalid,
                       void* context) {
  return nv_attach_open(attach, service, onInvalid, context);
}
void EngineBroker::close(nv_attach* attach) { nv_attach_close(attach); }

uint32_t AudioServerDevices::findDriver() { return nv_driver_find(); }
int AudioServerDevices::clientCount(uint32_t device, int32_t* count) {
  return nv_driver_client_count(device, count);
}

nv_producer* RealtimeEngine::producerStart(nv_attach* a) { return nv_producer_start(a); }
void RealtimeEngine::producerStop(nv_producer* p) { nv_producer_stop(p); }
void RealtimeEngine::producerSetEnabled(nv_producer* p, bool on) { nv_producer_set_enabled(p, on); }
uint64_t RealtimeEngine::producerWriteIndex(const nv_producer* p) {
  return nv_producer_write_index(p);
}
nv_dsp* RealtimeEngine::dspStart(nv_attach* a) { return nv_dsp_start(a); }
void RealtimeEngine::dspStop(nv_dsp* d) { nv_dsp_stop(d); }
void RealtimeEngine::dspSetEnabled(nv_dsp* d, bool on) { nv_dsp_set_enabled(d, on); }
void RealtimeEngine::dspSetInferenceEnabled(nv_dsp* d, bool on) {
  nv_dsp_set_inference_enabled(d, on);
}
void RealtimeEngine::dspSetAttnLimitDb(nv_dsp* d, double db) { nv_dsp_set_attn_limit_db(d, db); }
void RealtimeEngine::dspSetModelLoaded(nv_dsp* d, bool on) { nv_dsp_set_model_loaded(d, on); }
void RealtimeEngine::dspSetModelGeometry(nv_dsp* d, uint32_t rate, uint32_t hop, uint32_t nfft) {
  nv_dsp_set_model_geometry(d, rate, hop, nfft);
}
void RealtimeEngine::dspSetModelLookahead(nv_dsp* d, uint32_t frames) {
  nv_dsp_set_model_lookahead(d, frames);
}
void RealtimeEngine::dspSetIdleWaitNs(nv_dsp* d, uint64_t ns) { nv_dsp_set_idle_wait_ns(d, ns); }
uint32_t RealtimeEngine::dspThreadPolicy(const nv_dsp* d, int* error) {
  return nv_dsp_thread_policy(d, error);
}
// The DSP gets the engine as the raw context of its spectrum callback and nothing here extends its
// life. Pass null to detach it before the engine is destroyed.
void RealtimeEngine::dspSetInferenceEngine(nv_dsp* d, nv_inference* engine) {
  if (engine != nullptr) {
    nv_dsp_set_spectrum_processor(d, nv_inference_process_spectrum_cb, engine);
  } else {
    nv_dsp_set_spectrum_processor(d, nullptr, nullptr);
  }
}
void RealtimeEngine::dspResetModelPipeline(nv_dsp* d) { nv_dsp_reset_model_pipeline(d); }
uint64_t RealtimeEngine::dspWriteIndex(const nv_dsp* d) { return nv_dsp_write_index(d); }
nv_dsp_stats RealtimeEngine::dspStats(const nv_dsp* d) { return nv_dsp_get_stats(d); }
nv_dsp_tuning RealtimeEngine::dspTuning(const nv_dsp* d) { return nv_dsp_get_tuning(d); }
nv_capture* RealtimeEngine::captureStart(nv_attach* a) { return nv_capture_start(a); }
void RealtimeEngine::captureStop(nv_capture* c) { nv_capture_stop(c); }
void RealtimeEngine::captureSetEnabled(nv_capture* c, bool on) { nv_capture_set_enabled(c, on); }
// The capture's hop listener receives d as its context, so the DSP has to outlive any hop the
// capture can still report to it.
void RealtimeEngine::captureFeedDsp(nv_capture* c, nv_dsp* d) {
  nv_capture_set_hop_listener(c, nv_dsp_notify_input_ctx, d);
}
uint32_t RealtimeEngine::captureDevice(const nv_capture* c) { return nv_capture_device(c); }
uint32_t RealtimeEngine::resolvedInput() { return nv_capture_resolved_input(); }
// No capture handle is involved: the preference is set apart from any one capture, and
// resolvedInput and preferredInputUnavailable are likewise asked without a handle.
void RealtimeEngine::setPreferredInput(const std::string& uid) {
  nv_capture_set_preferred_uid(uid.c_str());
}
bool RealtimeEngine::preferredInputUnavailable() { return nv_capture_preferred_unavailable(); }

MicAuthorization appMicAuthorization() {
  // The cast maps by number, so the two enumerations must keep the same values in the same order.
  // The status asked for is that of the app's bundle identifier, not one of the daemon's own.
  return static_cast<MicAuthorization>(privacy::currentMicrophoneStatus("com.nuvro.app"));
}

void CrashTelemetry::start() { nv_telemetry_start(); }
void CrashTelemetry::stop() { nv_telemetry_stop(); }

void EngineABSession::reset() { nv_ab_capture_reset(); }
void EngineABSession::run(const nv_ab_request& request, nv_ab_result* result) {
  // When the session call itself fails, the result is reset so that no partial values reach the
  // caller, and "process" is left as its error text.
  if (nv_ab_session_run(&request, result) != 0) {
    *result = nv_ab_result{};
    AudioTestSupport::setCString(result->error, sizeof result->error, "process");
  }
}
void EngineABSession::free(nv_ab_result* result) { nv_ab_result_free(result); }
bool EngineABSession::warmup(const nv_model_preflight& preflight, uint32_t* warmupMs) {
  // The result stays local: only the flag and the time leave this method, and it is freed on both
  // paths. When the probe call fails, *warmupMs keeps the caller's value, so the caller should set
  // it beforehand.
  nv_ab_result result{};
  bool ok = false;
  if (nv_ab_warmup_probe(&preflight, &result) == 0) {
    ok = result.ok;
    *warmupMs = result.warmup_ms;
  }
  nv_ab_result_free(&result);
  return ok;
}
void EngineABSession::stop() { nv_ab_capture_stop(); }
void EngineABSession::cancel() { nv_ab_capture_cancel(); }

namespace {

// Runs on the audio server's real-time thread, so it must not lock, allocate or log; it only adds
// to the atomics behind context.
OSStatus micIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                   const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* context) {
  if (input == nullptr || input->mNumberBuffers == 0) return 0;
  // Only the first buffer is read, and the accumulation takes its first channel, so a device with
  // several streams is judged by the first one.
  const AudioBuffer& buffer = input->mBuffers[0];
  nv_diag_mic_accumulate(static_cast<nv_diag_mic_sums*>(context),
                         static_cast<const float*>(buffer.mData), buffer.mDataByteSize,
                         buffer.mNumberChannels);
  return 0;
}

}  // namespace

int nv_diag_mic_measure(double seconds, double* out) {
  if (out == nullptr) return -1;
  const AudioObjectID device = nv_capture_resolved_input();
  if (device == 0) {
    log::defaultLog().notice("nuvro-daemon diag-mic: no input device");
    return -1;
  }
  // The IOProc holds a pointer to this local, so every return after a successful create has to
  // destroy the proc first.
  nv_diag_mic_sums sums{};
  AudioDeviceIOProcID proc = nullptr;
  OSStatus status = AudioDeviceCreateIOProcID(device, micIOProc, &sums, &proc);
  // A success status without a proc id also counts as failure, since there would be nothing to
  // start or destroy.
  if (status != 0 || proc == nullptr) {
    log::defaultLog().notice("nuvro-daemon diag-mic: create ioproc failed: %d", status);
    return -1;
  }
  status = AudioDeviceStart(device, proc);
  if (status != 0) {
    log::defaultLog().notice("nuvro-daemon diag-mic: device start failed: %d", status);
    AudioDeviceDestroyIOProcID(device, proc);
    return -1;
  }
  // The calling thread sleeps for the whole measurement while the IOProc adds on its own thread.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Stop comes before destroy and before the sums are read, so the level is computed from totals
  // that no longer change.
  AudioDeviceStop(device, proc);
  AudioDeviceDestroyIOProcID(device, proc);
  *out = nv_diag_mic_sums_dbfs(&sums);
  // The count is of frames, one sample each from the first channel: two seconds at 48 kHz give
  // about 96000. If no callback delivered data, the level is -120.0 and the call still returns 0.
  log::defaultLog().notice("nuvro-daemon diag-mic: measured %.1f dBFS over %.1fs (%llu samples)",
                        *out, seconds,
                        static_cast<unsigned long long>(sums.frames.load()));
  return 0;
}

int AudioServerDiagnostics::measureMic(double seconds, double* dbfs) {
  return nv_diag_mic_measure(seconds, dbfs);
}
uint32_t AudioServerDiagnostics::findDriver() { return nv_driver_find(); }
int AudioServerDiagnostics::driverClientCount(uint32_t device, int32_t* count) {
  return nv_driver_client_count(device, count);
}
bool AudioServerDiagnostics::warmupProbe(uint32_t* warmupMs) {
  *warmupMs = 0;
  // With these probes alone, gatherDiagnosticsInputs records preset_ready false and 0 ms when it
  // takes its warm-up branch.
  return false;
}

}  // namespace nv::daemon
