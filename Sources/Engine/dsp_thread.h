// The DSP thread: the daemon's real-time worker. While enabled it takes each new hop of the
// capture ring through the hop processing (model path or passthrough) into the output ring and
// keeps the output ring's heartbeats moving; disabled, it sleeps without a time limit and drops
// any backlog. It asks for the real-time policy with a period of one hop.
//
//   nv_dsp* dsp = nv_dsp_start(&attach);          // running, disabled, inference on, no model
//   nv_dsp_set_model_geometry(dsp, 48000, 480, 960); nv_dsp_set_model_lookahead(dsp, 2);
//   nv_dsp_set_spectrum_processor(dsp, nv_inference_process_spectrum_cb, engine);
//   nv_dsp_set_model_loaded(dsp, true);
//   nv_dsp_set_enabled(dsp, true);                // only while the silence producer is disabled
//   ... capture's hop listener: nv_dsp_notify_input_ctx(dsp) ...
//   nv_dsp_stop(dsp);                             // after the capture, before nv_attach_close
//
// A pipeline whose set-up fails is tried again at most once per hop period, not on every idle
// wake-up. The pipeline is (re)built on the DSP thread only when the geometry changes.
//
// Threads: setters and readers from any (controller) thread; settings cross as atomics, the
// processor, its context and the attenuation limit under a mutex held only to copy them once
// per hop. The enabled loop allocates nothing (except when the pipeline is rebuilt for a new
// geometry) and never logs.
#pragma once

#include <cstdint>

#include "Engine/hop_processing.h"
#include "Engine/ring_attach.h"

struct nv_dsp;

// The environment's tunables (NUVRO_DSP_*), read by nv_dsp_start; exposed for tests.
nv_dsp_tuning nv_dsp_tuning_from_environment();
// Not finite -> 12; below 0 -> 0; above 36 -> 36.
float nv_dsp_clamp_attn_limit_db(double db);

// Null when attach is null, the rings are not compatible, or memory, the semaphore or the thread
// cannot be had (nothing is left behind). Nothing is logged.
nv_dsp* nv_dsp_start(nv_attach* attach);
void nv_dsp_stop(nv_dsp* dsp);  // null ignored

// Disabling waits until a hop in flight (a model call included) is published, so the silence
// producer may be enabled right after without a second writer on the output ring.
void nv_dsp_set_enabled(nv_dsp* dsp, bool enabled);
void nv_dsp_set_inference_enabled(nv_dsp* dsp, bool enabled);
void nv_dsp_set_model_loaded(nv_dsp* dsp, bool loaded);
void nv_dsp_set_model_geometry(nv_dsp* dsp, uint32_t sample_rate, uint32_t hop, uint32_t n_fft);
void nv_dsp_set_model_lookahead(nv_dsp* dsp, uint32_t frames);
void nv_dsp_set_attn_limit_db(nv_dsp* dsp, double db);
void nv_dsp_set_spectrum_processor(nv_dsp* dsp, nv_spectrum_processor processor, void* context);
// Re-initialises a ready pipeline with its geometry. Only while the DSP is disabled.
void nv_dsp_reset_model_pipeline(nv_dsp* dsp);
// Wakes the thread (the capture's hop listener). Real-time safe.
void nv_dsp_notify_input(nv_dsp* dsp);
void nv_dsp_notify_input_ctx(void* dsp);
// How long an enabled thread with no hop waits for the next notification (1 ms at start). The
// wait never runs past the next 50 ms heartbeat, so the controller, whose capture notifies every
// hop, sets it to the heartbeat period and the thread wakes for work only.
void nv_dsp_set_idle_wait_ns(nv_dsp* dsp, uint64_t ns);
// The heartbeat period of an enabled thread.
inline constexpr uint64_t kNvDspHeartbeatNs = 50000000;

uint64_t nv_dsp_read_index(const nv_dsp* dsp);   // 0 for null
uint64_t nv_dsp_write_index(const nv_dsp* dsp);  // 0 for null
// Counters loaded one by one (neighbouring hops may mix); all zero for null.
nv_dsp_stats nv_dsp_get_stats(const nv_dsp* dsp);
nv_dsp_tuning nv_dsp_get_tuning(const nv_dsp* dsp);  // the default table for null
// The thread runs under the real-time policy with a nonzero period.
bool nv_dsp_thread_is_realtime(const nv_dsp* dsp);

// What the thread got when it asked for the real-time policy at its start: pending until it has
// asked, then realtime, or refused (it runs at normal priority; *error, when given, receives the
// errno of the refusal). The thread itself never logs; its owner reports a refusal.
enum : uint32_t {
  NV_DSP_POLICY_PENDING = 0,
  NV_DSP_POLICY_REALTIME = 1,
  NV_DSP_POLICY_REFUSED = 2,
};
uint32_t nv_dsp_thread_policy(const nv_dsp* dsp, int* error);  // pending for null
// "pending", "realtime", "normal" (refused), else "unknown". Static strings.
const char* nv_dsp_policy_name(uint32_t policy);
