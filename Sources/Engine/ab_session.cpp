/*
 * Records a take from the resolved input and runs it through a freshly opened model, handing back
 * raw and processed samples together. In nv_ab_session_run the IOProc downmixes device buffers
 * into one buffer while the worker polls the published count and the two request flags; the take
 * is then classified, and only a usable one reaches the model. Once the arguments are accepted, a
 * failure is reported as a code in the result, not by the return value. The flags are global to
 * the process, so sessions must not overlap.
 */
#include "Engine/ab_session.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Engine/capture.h"
#include "Engine/offline_denoise.h"
#include "Platform/Log/log.h"

namespace {

// Longer than the 15 s that fill the buffer, so this limit ends a take only when the device
// delivers too little or nothing.
constexpr int kPollLimit = 1600;  // 16 s of 10 ms polls
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// One second at 48 kHz.
constexpr int32_t kMinimumTake = 48000;
// About -66 dB relative to full scale.
constexpr float kSilenceLevel = 0.0005f;

std::atomic<bool> g_stop{false};
std::atomic<bool> g_cancel{false};

// Shared between the IOProc and the waiting worker. The buffer is borrowed; samples below
// published are complete and may be read after an acquire load.
struct Accumulator {
  float* buffer = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;  // IO thread only
  std::atomic<uint32_t> published{0};
};

OSStatus abIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                  const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto* acc = static_cast<Accumulator*>(client);
  if (input == nullptr || input->mNumberBuffers == 0 || input->mBuffers[0].mNumberChannels == 0 ||
      input->mBuffers[0].mData == nullptr) {
    return 0;
  }
  const AudioBuffer& b = input->mBuffers[0];
  const uint32_t channels = b.mNumberChannels;
  // 4096 bytes of stereo give 4096 / (2 * 4) = 512 frames.
  const uint32_t frames = b.mDataByteSize / (channels * static_cast<uint32_t>(sizeof(float)));
  const auto* in = static_cast<const float*>(b.mData);
  // Frames beyond the capacity are dropped, so count never passes the end of the buffer.
  for (uint32_t f = 0; f < frames && acc->count < acc->capacity; ++f) {
    nv_downmix_to_mono(acc->buffer + acc->count, in + uint64_t{f} * channels, 1, channels);
    ++acc->count;
  }
  // The release makes the samples written above visible to the thread that reads this count.
  acc->published.store(acc->count, std::memory_order_release);
  return 0;
}

void setError(nv_ab_result* result, const char* code) {
  std::snprintf(result->error, sizeof(result->error), "%s", code);
}

}  // namespace

void nv_ab_capture_reset() {
  g_stop.store(false, std::memory_order_release);
  g_cancel.store(false, std::memory_order_release);
}

void nv_ab_capture_stop() { g_stop.store(true, std::memory_order_release); }

void nv_ab_capture_cancel() { g_cancel.store(true, std::memory_order_release); }

int nv_ab_capture_requested() {
  if (g_cancel.load(std::memory_order_acquire)) return 2;
  if (g_stop.load(std::memory_order_acquire)) return 1;
  return 0;
}

int32_t nv_ab_capture(float* buffer) {
  if (buffer == nullptr) return -1;
  const AudioObjectID device = nv_capture_resolved_input();
  if (device == 0) {
    nv::log::defaultLog().notice("nuvro-daemon ab: no input device");
    return -1;
  }
  Accumulator acc;
  acc.buffer = buffer;
  acc.capacity = kNvAbCapacity;
  AudioDeviceIOProcID proc = nullptr;
  // The IOProc receives a pointer to this stack frame's accumulator, so it has to be destroyed
  // before the function returns, also when the start fails.
  OSStatus status = AudioDeviceCreateIOProcID(device, abIOProc, &acc, &proc);
  if (status != 0 || proc == nullptr) {
    nv::log::defaultLog().notice("nuvro-daemon ab: create ioproc failed: %d", static_cast<int>(status));
    return -1;
  }
  status = AudioDeviceStart(device, proc);
  if (status != 0) {
    nv::log::defaultLog().notice("nuvro-daemon ab: device start failed: %d", static_cast<int>(status));
    AudioDeviceDestroyIOProcID(device, proc);
    return -1;
  }
  for (int i = 0; i < kPollLimit && acc.published.load(std::memory_order_acquire) < kNvAbCapacity &&
                  nv_ab_capture_requested() == 0;
       ++i) {
    std::this_thread::sleep_for(kPollInterval);
  }
  AudioDeviceStop(device, proc);
  AudioDeviceDestroyIOProcID(device, proc);
  // Read again after the stop, so frames that arrived since the last poll are counted.
  return static_cast<int32_t>(acc.published.load(std::memory_order_acquire));
}

// The order of the tests decides the code: a cancel wins over a failed capture, so -1 samples with
// a cancel gives "cancelled" and without one "capture". 47999 samples are too short. A single
// sample at or above the silence level makes the take usable.
const char* nv_ab_classify_take(int32_t count, int requested, const float* buffer) {
  if (requested == 2) return "cancelled";
  if (count < 1 || buffer == nullptr) return "capture";
  if (count < kMinimumTake) return "too_short";
  for (int32_t i = 0; i < count; ++i) {
    if (std::fabs(buffer[i]) >= kSilenceLevel) return "";
  }
  return "silent";
}

int nv_ab_warmup_probe(const nv_model_preflight* preflight, nv_ab_result* result) {
  if (preflight == nullptr || result == nullptr) return -1;
  std::memset(static_cast<void*>(result), 0, sizeof(*result));
  result->sample_rate = kNvAbRate;
  nv_offline_model model{};
  const char* error = nullptr;
  if (nv_offline_model_open(preflight, k_default_tuning.attn_limit_db, nullptr, &model, &error) != 0) {
    setError(result, error != nullptr ? error : "load");
    return 0;
  }
  result->warmup_ms = model.warmup_ms;
  result->ok = true;
  nv_offline_model_close(&model);
  return 0;
}

int nv_ab_session_run(const nv_ab_request* request, nv_ab_result* result) {
  if (request == nullptr || result == nullptr) return -1;
  std::memset(static_cast<void*>(result), 0, sizeof(*result));
  result->sample_rate = kNvAbRate;
  // The requests belong to this take until it ends; an early cancel is honoured.
  struct ClearRequests {
    // Runs on every return below, failures included, so a leftover request cannot end the next
    // take.
    ~ClearRequests() { nv_ab_capture_reset(); }
  } clear_at_end;

  auto* raw = static_cast<float*>(std::calloc(kNvAbCapacity, sizeof(float)));
  if (raw == nullptr) {
    setError(result, "capture");
    return 0;
  }
  int32_t n = -1;
  // A cancel that came before recording skips the device altogether; n stays -1, but the
  // classification still says "cancelled".
  if (nv_ab_capture_requested() != 2) n = nv_ab_capture(raw);
  // The flags are read again here, so a cancel that arrived during the recording also discards the
  // take.
  const char* code = nv_ab_classify_take(n, nv_ab_capture_requested(), raw);
  if (*code != '\0') {
    std::free(raw);
    setError(result, code);
    return 0;
  }
  // Drops the incomplete hop at the end. If a hop were 480 samples, 48100 would become 48000.
  const uint32_t usable = static_cast<uint32_t>(n) / kNvOfflineHop * kNvOfflineHop;

  nv_offline_model model{};
  const char* error = nullptr;
  if (nv_offline_model_open(&request->preflight, request->attn_limit_db, &request->tuning, &model,
                            &error) != 0) {
    std::free(raw);
    setError(result, error != nullptr ? error : "load");
    return 0;
  }
  result->warmup_ms = model.warmup_ms;
  // The open call takes no lookahead, so it is set on the opened model and must be in place before
  // the denoise call.
  model.config.lookahead_frames = request->lookahead_frames;

  // Asks for at least one element because calloc may return null for zero, which would read as a
  // failure below.
  auto* processed = static_cast<float*>(std::calloc(usable > 0 ? usable : 1, sizeof(float)));
  uint32_t written = 0;
  if (processed == nullptr ||
      nv_offline_denoise(raw, usable, &model.config, processed, usable, &written) != 0) {
    std::free(raw);
    std::free(processed);
    nv_offline_model_close(&model);
    setError(result, "process");
    return 0;
  }
  nv_offline_model_close(&model);
  result->ok = true;
  result->frames = written;
  // Ownership of both buffers passes to the result only here. The failure paths free them
  // themselves and leave the result's pointers null.
  result->raw = raw;
  result->processed = processed;
  return 0;
}

void nv_ab_result_free(nv_ab_result* result) {
  if (result == nullptr) return;
  std::free(result->raw);
  std::free(result->processed);
  // Nulling the pointers lets a second call free nothing.
  result->raw = nullptr;
  result->processed = nullptr;
}
