// The A/B capture session: records a take of the resolved input (up to 15 s, ended early by a
// stop or a cancel), judges whether it is usable, loads and warms up a private copy of the
// selected model and denoises the take offline through the same hop processing as the live DSP.
// It returns the raw and the processed 48 kHz mono samples and the warm-up time.
//
//   nv_ab_capture_reset();                  // when the request is accepted
//   worker: nv_ab_result r; nv_ab_session_run(&request, &r); ... nv_ab_result_free(&r);
//   controller, any time: nv_ab_capture_stop() (keep the take) / nv_ab_capture_cancel()
//
// The stop and cancel requests are atomics. They are cleared by nv_ab_capture_reset and when a
// session ends, not when it begins, so a cancel sent after the request was accepted but before
// the worker got to it still ends that take.
//
// Threads: one session at a time (the caller's busy rule), on a worker thread; the requests from
// any thread. The session's IOProc writes only its accumulator (no allocation, no lock). The live
// capture, DSP and model are not touched.
#pragma once

#include <cstdint>

#include "Engine/hop_processing.h"
#include "Engine/model_manifest.h"

inline constexpr uint32_t kNvAbCapacity = 720000;  // 15 s at 48 kHz
inline constexpr uint32_t kNvAbRate = 48000;

struct nv_ab_request {
  nv_model_preflight preflight;
  uint32_t lookahead_frames;
  float attn_limit_db;
  nv_dsp_tuning tuning;
};

struct nv_ab_result {
  bool ok;
  char error[64];  // "", "cancelled", "capture", "too_short", "silent", "load", "process"
  uint32_t warmup_ms;
  uint32_t sample_rate;  // 48000
  uint32_t frames;       // samples in each buffer
  float* raw;            // owned; nv_ab_result_free
  float* processed;      // owned; nv_ab_result_free
};

void nv_ab_capture_reset();
void nv_ab_capture_stop();
void nv_ab_capture_cancel();
// 2 when a cancel is requested, else 1 when a stop is, else 0.
int nv_ab_capture_requested();

// Records from the resolved input into buffer (kNvAbCapacity floats) until it is full, a request
// arrives, or 16 s pass. Samples captured, or -1 (no buffer, no input device, IOProc failure).
int32_t nv_ab_capture(float* buffer);
// The error code of a take ("" when usable).
const char* nv_ab_classify_take(int32_t count, int requested, const float* buffer);

// Loads and warms up the model. -1 when an argument is missing; else 0 with ok, error ("load")
// and warmup_ms filled and sample_rate 48000.
int nv_ab_warmup_probe(const nv_model_preflight* preflight, nv_ab_result* result);
// One whole session. -1 when an argument is missing; else 0 with the outcome in result.
int nv_ab_session_run(const nv_ab_request* request, nv_ab_result* result);
void nv_ab_result_free(nv_ab_result* result);
