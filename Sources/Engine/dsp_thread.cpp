/*
 * Runs one worker thread that moves hops from the capture ring to the output ring and lets
 * controller threads steer it while it runs. Setters store into the shared nv_dsp record; dspBody
 * takes a fresh snapshot of those settings on each enabled pass, makes the model pipeline ready,
 * processes at most one hop and publishes indices and counters for the readers. The writer gate
 * decides whether the thread may touch the output ring, and the semaphore ends its sleeps when
 * input arrives, when the thread is enabled or when it must stop. The attach handed to
 * nv_dsp_start has to outlive the thread, which nv_dsp_stop joins.
 */
#include "Engine/dsp_thread.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "Engine/ring_hop.h"
#include "Engine/writer_gate.h"
#include "Platform/Host/host_time.h"
#include "Platform/Host/rt_thread.h"
#include "Platform/Host/semaphore.h"

namespace {

constexpr uint64_t kHeartbeatNs = kNvDspHeartbeatNs;
constexpr uint64_t kDefaultIdleWaitNs = 1000000;
// Upper bound for both the setter and the environment; a positive infinity from the environment
// passes around it.
constexpr float kMaxAttnLimitDb = 36.0f;
constexpr float kNonFiniteAttnLimitDb = 12.0f;
constexpr uint32_t kMaxHoldHops = 500;

}  // namespace

// Shared between the DSP thread and its controllers. Atomics cross on their own, the mutex covers
// the values that must be copied together or that are not atomic, and the pipeline fields belong
// to the DSP thread while it is enabled.
struct nv_dsp {
  nv_attach* attach = nullptr;
  std::thread thread;
  std::atomic<bool> running{true};
  nv::engine::WriterGate gate;  // enabled, and the hand-over to the silence producer
  std::atomic<bool> inference_enabled{true};
  std::atomic<bool> model_loaded{false};
  std::atomic<uint32_t> model_sample_rate{0};
  std::atomic<uint32_t> model_hop{0};
  std::atomic<uint32_t> model_n_fft{0};
  std::atomic<uint32_t> lookahead_frames{0};
  // Copy of the thread's private cursor for outside readers; storing to it would not move the
  // thread.
  std::atomic<uint64_t> read_index{0};
  std::atomic<uint64_t> write_index{0};
  std::atomic<uint32_t> mode{NV_DSP_MODE_PASSTHROUGH};
  std::atomic<uint32_t> reason{NV_DSP_REASON_NO_MODEL};
  std::atomic<uint64_t> hops_in{0}, hops_out{0}, passthrough_hops{0}, active_hops{0},
      inference_failures{0}, no_model_hops{0}, geometry_failures{0}, pipeline_init_failures{0},
      resampled_hops{0}, spectral_frames{0}, overrun_skips{0};
  // Peaks are kept as millionths in an integer: 0.5 is stored as 500000, and nv_dsp_get_stats
  // divides it back.
  std::atomic<uint32_t> last_input_peak{0};
  std::atomic<uint32_t> last_output_peak{0};
  // Mutable so that nv_dsp_get_tuning can lock it through a const pointer.
  mutable std::mutex mutex;  // processor, context, tuning.attn_limit_db
  nv::host::Semaphore wake;
  std::atomic<uint64_t> idle_wait_ns{kDefaultIdleWaitNs};
  std::atomic<uint32_t> policy{NV_DSP_POLICY_PENDING};  // what the thread got at its start
  std::atomic<int> policy_error{0};
  nv_spectrum_processor processor = nullptr;
  void* processor_context = nullptr;
  nv_model_pipeline pipeline{};  // the thread's own
  // Set by preparePipeline on the DSP thread; nv_dsp_reset_model_pipeline may clear it, which
  // makes the next pass with a loaded model build anew.
  bool pipeline_ready = false;
  uint64_t last_init_failure_ns = 0;  // thread only: when a set-up last failed (0: never)
  nv_dsp_tuning tuning{};
};

namespace {

// Unset, empty or unparsable text gives the fallback, as do NaN and infinities that are not
// allowed. Finite values are clamped: with bounds 0 to 36, "50" gives 36 and "-3" gives 0. With
// allow_inf a positive infinity is returned as it is, before the clamp.
float envFloat(const char* name, float fallback, float lo, float hi, bool allow_inf) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  if (end == text) return fallback;
  if (std::isinf(v) && v > 0.0f && allow_inf) return v;
  if (!std::isfinite(v)) return fallback;
  return std::fmin(std::fmax(v, lo), hi);
}

// Caps the parsed number while it is still 64 bits wide, so the narrowing cast cannot wrap: with
// hi 500, "900" gives 500.
uint32_t envU32(const char* name, uint32_t fallback, uint32_t hi) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return fallback;
  return v > hi ? hi : static_cast<uint32_t>(v);
}

uint32_t peakToMicrounits(float peak) {
  // Written as a negated comparison so that NaN also lands here and becomes 0.
  if (!(peak > 0.0f)) return 0;
  // 32 bits hold at most 4294.967295 units in millionths, so larger peaks, infinity included,
  // saturate instead of overflowing the cast.
  if (peak >= 4294.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(static_cast<double>(peak) * 1000000.0);
}

// The outcome is published for the controller to report: this thread never logs.
void makeThreadRealtime(nv_dsp* d, uint32_t frame_samps, uint32_t sample_rate) {
  // A zero frame count or rate would give a meaningless period or a division by zero. This refusal
  // leaves policy_error at 0, as no errno belongs to it.
  nv_host_timebase tb{};
  if (frame_samps == 0 || sample_rate == 0 || nv_host_timebase_info(&tb) != 0 || tb.numer == 0) {
    d->policy.store(NV_DSP_POLICY_REFUSED, std::memory_order_release);
    return;
  }
  const uint64_t period_ns = 1000000000ull * frame_samps / sample_rate;
  // For 480 samples at 48000 Hz the period is 10 ms, the computation budget 6 ms and the deadline
  // again the full 10 ms.
  const nv_rt_policy policy{period_ns, period_ns * 6 / 10, period_ns, true};
  if (nv_thread_set_time_constraint(&policy) == 0) {
    d->policy.store(NV_DSP_POLICY_REALTIME, std::memory_order_release);
  } else {
    // The errno goes in before the release store of the policy, so a reader that sees the refusal
    // through its acquire load also sees the error.
    d->policy_error.store(errno, std::memory_order_relaxed);
    d->policy.store(NV_DSP_POLICY_REFUSED, std::memory_order_release);
  }
}

// Folds one processed hop into the running totals. Mode, reason and peaks describe the latest hop
// and are replaced, while the counters add up. Relaxed order is enough because no other data is
// reached through these values.
void mergeStats(nv_dsp* d, const nv_dsp_stats& s) {
  d->mode.store(s.mode, std::memory_order_relaxed);
  d->reason.store(s.reason, std::memory_order_relaxed);
  d->hops_in.fetch_add(s.hops_in, std::memory_order_relaxed);
  d->hops_out.fetch_add(s.hops_out, std::memory_order_relaxed);
  d->passthrough_hops.fetch_add(s.passthrough_hops, std::memory_order_relaxed);
  d->active_hops.fetch_add(s.active_hops, std::memory_order_relaxed);
  d->inference_failures.fetch_add(s.inference_failures, std::memory_order_relaxed);
  d->no_model_hops.fetch_add(s.no_model_hops, std::memory_order_relaxed);
  d->geometry_failures.fetch_add(s.geometry_failures, std::memory_order_relaxed);
  d->pipeline_init_failures.fetch_add(s.pipeline_init_failures, std::memory_order_relaxed);
  d->resampled_hops.fetch_add(s.resampled_hops, std::memory_order_relaxed);
  d->spectral_frames.fetch_add(s.spectral_frames, std::memory_order_relaxed);
  d->overrun_skips.fetch_add(s.overrun_skips, std::memory_order_relaxed);
  d->last_input_peak.store(peakToMicrounits(s.last_input_peak), std::memory_order_relaxed);
  d->last_output_peak.store(peakToMicrounits(s.last_output_peak), std::memory_order_relaxed);
}

// Hands the thread's pipeline to the hop when it fits the geometry, building it when needed. A
// failed set-up is retried at most once per hop period.
bool preparePipeline(nv_dsp* d, const nv_ring& cap, nv_dsp_config& config, uint64_t now,
                     uint64_t period_ns) {
  if (!config.model_loaded) return false;
  nv_model_pipeline& p = d->pipeline;
  // Both sides of the geometry must match: the ring's rate and hop, and the model's rate, hop and
  // transform size. An unloaded model returns earlier but leaves the pipeline in place, so loading
  // one with the same geometry reuses it.
  if (d->pipeline_ready && p.input_rate_hz == cap.sample_rate && p.input_hop == cap.frame_samps &&
      p.model_rate_hz == config.model_sample_rate && p.model_hop == config.model_hop &&
      p.n_fft == config.model_n_fft) {
    config.pipeline = &p;
    return true;
  }
  // Idle passes can come every millisecond; with a 10 ms period a failing set-up is therefore
  // tried on roughly every tenth of them. Success clears the stamp, so a later geometry change is
  // handled without delay.
  if (d->last_init_failure_ns != 0 && now - d->last_init_failure_ns < period_ns) return false;
  if (d->pipeline_ready) nv_model_pipeline_destroy(&p);
  if (nv_model_pipeline_init(&p, cap.sample_rate, cap.frame_samps, config.model_sample_rate,
                             config.model_hop, config.model_n_fft) == 0) {
    d->pipeline_ready = true;
    d->last_init_failure_ns = 0;
    config.pipeline = &p;
    return true;
  }
  d->pipeline_ready = false;
  // Zero means "never failed", so a clock reading of 0 is stored as 1.
  d->last_init_failure_ns = now != 0 ? now : 1;
  d->pipeline_init_failures.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The thread's whole life: ask for the real-time policy, then loop until running is cleared. Each
// pass either sleeps behind a closed gate or, inside the gate, handles one hop and any due
// heartbeat, and then publishes the result or waits.
void dspBody(nv_dsp* d) {
  nv_ring& cap = d->attach->cap;
  nv_ring& out = d->attach->out;
  makeThreadRealtime(d, cap.frame_samps, cap.sample_rate);
  // The division relies on nv_dsp_start having refused a sample rate of 0.
  const uint64_t period_ns = 1000000000ull * cap.frame_samps / cap.sample_rate;
  // Starting at the current write index leaves out hops captured before the thread existed.
  uint64_t cursor = cap.hdr->write_index.load(std::memory_order_acquire);
  d->read_index.store(cursor, std::memory_order_release);
  d->write_index.store(out.hdr->write_index.load(std::memory_order_acquire),
                       std::memory_order_release);
  uint64_t last_beat = nv_host_now_ns();
  bool previous_inference = false;

  while (d->running.load(std::memory_order_acquire)) {
    if (!d->gate.enter()) {
      cursor = cap.hdr->write_index.load(std::memory_order_acquire);  // drop any backlog
      d->read_index.store(cursor, std::memory_order_release);
      d->wake.wait();
      // Sampled after the wake-up, so enabling the thread with inference already on does not count
      // as inference being switched on, and the stream restart below is not triggered by it.
      previous_inference = d->inference_enabled.load(std::memory_order_acquire);
      continue;
    }

    nv_dsp_config config{};
    config.inference_enabled = d->inference_enabled.load(std::memory_order_acquire);
    // Loaded before the geometry on purpose: seeing true through this acquire load also makes
    // visible the geometry and lookahead that the controller stored before setting the flag.
    config.model_loaded = d->model_loaded.load(std::memory_order_acquire);
    config.model_sample_rate = d->model_sample_rate.load(std::memory_order_acquire);
    config.model_hop = d->model_hop.load(std::memory_order_acquire);
    config.model_n_fft = d->model_n_fft.load(std::memory_order_acquire);
    config.lookahead_frames = d->lookahead_frames.load(std::memory_order_acquire);
    // Passed by pointer because after the start only attn_limit_db is written; that one is copied
    // separately under the lock.
    config.tuning = &d->tuning;
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      config.processor = d->processor;
      config.processor_context = d->processor_context;
      config.attn_limit_db = d->tuning.attn_limit_db;
      // Only the off-to-on change restarts the stream, so that audio from before the pause does
      // not run into the new one. While inference stays on, the pipeline keeps its state from hop
      // to hop.
      if (config.inference_enabled && !previous_inference && d->pipeline_ready) {
        nv_model_pipeline_restart_stream(&d->pipeline);
      }
      previous_inference = config.inference_enabled;
    }
    const uint64_t now = nv_host_now_ns();
    // The result may be ignored: on failure config.pipeline keeps its initial value and the hop is
    // still processed with that configuration.
    preparePipeline(d, cap, config, now, period_ns);

    nv_dsp_stats hop{};
    const bool processed = nv_dsp_process_one_configured(&cap, &out, &cursor, &config, &hop);
    // Beaten while the ring is still this writer's: once disabling returns, no beat follows.
    const uint64_t after = nv_host_now_ns();
    // The stamp is taken after the hop, so a slow model call counts towards the period. With 10 ms
    // hops a beat falls on about every fifth one. Setting last_beat to the present, not adding a
    // period, gives a single beat after a long sleep instead of a burst.
    if (after - last_beat >= kHeartbeatNs) {
      out.hdr->dsp_heartbeat.fetch_add(1, std::memory_order_relaxed);
      out.hdr->heartbeat.fetch_add(1, std::memory_order_relaxed);
      last_beat = after;
    }
    d->gate.leave();  // the hop is published: a writer enabled after this starts beyond it
    if (processed) {
      mergeStats(d, hop);
      d->read_index.store(cursor, std::memory_order_release);
      d->write_index.store(out.hdr->write_index.load(std::memory_order_acquire),
                           std::memory_order_release);
    } else {
      // No hop came out, but the pass was not idle either. Its skips and failures are counted, the
      // cursor is published, mode and reason keep the last processed hop's values, and the loop
      // tries again without waiting.
      if (hop.overrun_skips != 0 || hop.geometry_failures != 0) {
        d->overrun_skips.fetch_add(hop.overrun_skips, std::memory_order_relaxed);
        d->geometry_failures.fetch_add(hop.geometry_failures, std::memory_order_relaxed);
        d->read_index.store(cursor, std::memory_order_release);
      } else {
        // The hop's arrival posts the semaphore; the timeout is only there for the heartbeats,
        // so a long idle wait never lets one fall due unseen.
        const uint64_t since_beat = nv_host_now_ns() - last_beat;
        // With the last beat 20 ms ago, 30 ms remain: an idle wait of 1 ms stays 1 ms, one of 50
        // ms is cut to 30 ms. When nothing remains the wait is skipped and the next pass beats.
        const uint64_t to_beat = since_beat >= kHeartbeatNs ? 0 : kHeartbeatNs - since_beat;
        const uint64_t idle = d->idle_wait_ns.load(std::memory_order_relaxed);
        if (to_beat > 0) d->wake.waitFor(idle < to_beat ? idle : to_beat);
      }
    }
  }
}

}  // namespace

// Starts from the default table and replaces an entry only where its variable holds a usable
// value. The attenuation limit is the one entry that accepts infinity.
nv_dsp_tuning nv_dsp_tuning_from_environment() {
  nv_dsp_tuning t = k_default_tuning;
  t.attn_limit_db = envFloat("NUVRO_DSP_ATTN_LIMIT_DB", t.attn_limit_db, 0.0f, kMaxAttnLimitDb, true);
  t.gate_input_noise_rms = envFloat("NUVRO_DSP_GATE_INPUT_NOISE_RMS", t.gate_input_noise_rms, 0.0f, 0.1f, false);
  t.gate_input_noise_peak = envFloat("NUVRO_DSP_GATE_INPUT_NOISE_PEAK", t.gate_input_noise_peak, 0.0f, 0.5f, false);
  t.gate_speech_rms = envFloat("NUVRO_DSP_GATE_SPEECH_RMS", t.gate_speech_rms, 0.0f, 0.5f, false);
  t.gate_speech_peak = envFloat("NUVRO_DSP_GATE_SPEECH_PEAK", t.gate_speech_peak, 0.0f, 1.0f, false);
  t.gate_hard_mute_rms = envFloat("NUVRO_DSP_GATE_HARD_MUTE_RMS", t.gate_hard_mute_rms, 0.0f, 0.1f, false);
  t.gate_floor_rms = envFloat("NUVRO_DSP_GATE_FLOOR_RMS", t.gate_floor_rms, 0.0f, 0.1f, false);
  t.gate_open_mult = envFloat("NUVRO_DSP_GATE_OPEN_MULT", t.gate_open_mult, 1.0f, 20.0f, false);
  t.gate_hold_hops = envU32("NUVRO_DSP_GATE_HOLD_HOPS", t.gate_hold_hops, kMaxHoldHops);
  return t;
}

// NaN and both infinities give 12, unlike the environment path, which lets positive infinity
// through. Otherwise -3 gives 0 and 48 gives 36.
float nv_dsp_clamp_attn_limit_db(double db) {
  if (!std::isfinite(db)) return kNonFiniteAttnLimitDb;
  if (db < 0.0) return 0.0f;
  if (db > kMaxAttnLimitDb) return kMaxAttnLimitDb;
  return static_cast<float>(db);
}

nv_dsp* nv_dsp_start(nv_attach* attach) {
  if (attach == nullptr || !nv_rings_compatible(&attach->cap, &attach->out) ||
      attach->cap.sample_rate == 0) {
    return nullptr;
  }
  auto* d = new (std::nothrow) nv_dsp;
  if (d == nullptr) return nullptr;
  if (!d->wake.valid()) {
    delete d;
    return nullptr;
  }
  // The attach and the tuning must be in place before the thread is created, as dspBody reads the
  // attach at once and without a lock.
  d->attach = attach;
  d->tuning = nv_dsp_tuning_from_environment();
  try {
    // Thread creation reports failure by throwing; the catch turns that into the null result.
    d->thread = std::thread(dspBody, d);
  } catch (...) {
    delete d;
    return nullptr;
  }
  return d;
}

// The order matters: clear running, wake the thread, join it, and only then destroy the pipeline
// it was using. Without the signal a disabled thread would stay in its unlimited wait and the join
// would not return.
void nv_dsp_stop(nv_dsp* dsp) {
  if (dsp == nullptr) return;
  dsp->running.store(false, std::memory_order_release);
  dsp->wake.signal();
  if (dsp->thread.joinable()) dsp->thread.join();
  nv_model_pipeline_destroy(&dsp->pipeline);
  delete dsp;
}

void nv_dsp_set_enabled(nv_dsp* dsp, bool enabled) {
  if (dsp == nullptr) return;
  // A disabled thread sleeps without a time limit, so it needs the signal to try the gate again.
  if (dsp->gate.set(enabled)) dsp->wake.signal();
}

void nv_dsp_set_inference_enabled(nv_dsp* dsp, bool enabled) {
  if (dsp != nullptr) dsp->inference_enabled.store(enabled, std::memory_order_release);
}

void nv_dsp_set_model_loaded(nv_dsp* dsp, bool loaded) {
  if (dsp != nullptr) dsp->model_loaded.store(loaded, std::memory_order_release);
}

// These are three separate stores, and a pass in between can see a mixture. Set the geometry while
// the model is marked as not loaded, since preparePipeline ignores it until then.
void nv_dsp_set_model_geometry(nv_dsp* dsp, uint32_t sample_rate, uint32_t hop, uint32_t n_fft) {
  if (dsp == nullptr) return;
  dsp->model_sample_rate.store(sample_rate, std::memory_order_release);
  dsp->model_hop.store(hop, std::memory_order_release);
  dsp->model_n_fft.store(n_fft, std::memory_order_release);
}

void nv_dsp_set_model_lookahead(nv_dsp* dsp, uint32_t frames) {
  if (dsp != nullptr) dsp->lookahead_frames.store(frames, std::memory_order_release);
}

void nv_dsp_set_attn_limit_db(nv_dsp* dsp, double db) {
  if (dsp == nullptr) return;
  const float v = nv_dsp_clamp_attn_limit_db(db);
  std::lock_guard<std::mutex> lock(dsp->mutex);
  dsp->tuning.attn_limit_db = v;
}

// Function and context change under one lock, so the thread always copies a matching pair. It
// calls them after releasing the lock, so a hop in flight may still use the old pair when this
// returns; keep the old context alive until that hop is over, for instance by disabling the thread
// first.
void nv_dsp_set_spectrum_processor(nv_dsp* dsp, nv_spectrum_processor processor, void* context) {
  if (dsp == nullptr) return;
  std::lock_guard<std::mutex> lock(dsp->mutex);
  dsp->processor = processor;
  dsp->processor_context = context;
}

// Works on the thread's own pipeline without a lock, hence the need for a disabled thread. A
// failed reset marks the pipeline as not ready and leaves the rebuild to preparePipeline.
void nv_dsp_reset_model_pipeline(nv_dsp* dsp) {
  if (dsp == nullptr || !dsp->pipeline_ready) return;
  if (nv_model_pipeline_reset(&dsp->pipeline) != 0) dsp->pipeline_ready = false;
}

void nv_dsp_notify_input(nv_dsp* dsp) {
  if (dsp != nullptr) dsp->wake.signal();
}

void nv_dsp_notify_input_ctx(void* dsp) { nv_dsp_notify_input(static_cast<nv_dsp*>(dsp)); }

void nv_dsp_set_idle_wait_ns(nv_dsp* dsp, uint64_t ns) {
  if (dsp != nullptr) dsp->idle_wait_ns.store(ns, std::memory_order_relaxed);
}

uint64_t nv_dsp_read_index(const nv_dsp* dsp) {
  return dsp != nullptr ? dsp->read_index.load(std::memory_order_acquire) : 0;
}

uint64_t nv_dsp_write_index(const nv_dsp* dsp) {
  return dsp != nullptr ? dsp->write_index.load(std::memory_order_acquire) : 0;
}

nv_dsp_stats nv_dsp_get_stats(const nv_dsp* dsp) {
  nv_dsp_stats s{};
  if (dsp == nullptr) return s;
  s.mode = dsp->mode.load(std::memory_order_relaxed);
  s.reason = dsp->reason.load(std::memory_order_relaxed);
  s.hops_in = dsp->hops_in.load(std::memory_order_relaxed);
  s.hops_out = dsp->hops_out.load(std::memory_order_relaxed);
  s.passthrough_hops = dsp->passthrough_hops.load(std::memory_order_relaxed);
  s.active_hops = dsp->active_hops.load(std::memory_order_relaxed);
  s.inference_failures = dsp->inference_failures.load(std::memory_order_relaxed);
  s.no_model_hops = dsp->no_model_hops.load(std::memory_order_relaxed);
  s.geometry_failures = dsp->geometry_failures.load(std::memory_order_relaxed);
  s.pipeline_init_failures = dsp->pipeline_init_failures.load(std::memory_order_relaxed);
  s.resampled_hops = dsp->resampled_hops.load(std::memory_order_relaxed);
  s.spectral_frames = dsp->spectral_frames.load(std::memory_order_relaxed);
  s.overrun_skips = dsp->overrun_skips.load(std::memory_order_relaxed);
  s.last_input_peak = static_cast<float>(dsp->last_input_peak.load(std::memory_order_relaxed) / 1000000.0);
  s.last_output_peak = static_cast<float>(dsp->last_output_peak.load(std::memory_order_relaxed) / 1000000.0);
  return s;
}

nv_dsp_tuning nv_dsp_get_tuning(const nv_dsp* dsp) {
  if (dsp == nullptr) return k_default_tuning;
  std::lock_guard<std::mutex> lock(dsp->mutex);
  return dsp->tuning;
}

// The error is filled in on every call with a non-null dsp: 0 unless refused, and possibly 0 even
// then, when the period or the timebase could not be worked out.
uint32_t nv_dsp_thread_policy(const nv_dsp* dsp, int* error) {
  if (dsp == nullptr) return NV_DSP_POLICY_PENDING;
  const uint32_t policy = dsp->policy.load(std::memory_order_acquire);
  if (error != nullptr) *error = policy == NV_DSP_POLICY_REFUSED ? dsp->policy_error.load() : 0;
  return policy;
}

const char* nv_dsp_policy_name(uint32_t policy) {
  switch (policy) {
    case NV_DSP_POLICY_PENDING:
      return "pending";
    case NV_DSP_POLICY_REALTIME:
      return "realtime";
    case NV_DSP_POLICY_REFUSED:
      return "normal";
    default:
      return "unknown";
  }
}

// Asks the system for the thread's present policy instead of relying on the outcome recorded at
// its start. The const_cast is needed because native_handle is not a const member.
bool nv_dsp_thread_is_realtime(const nv_dsp* dsp) {
  if (dsp == nullptr) return false;
  nv_rt_policy p{};
  return nv_thread_get_time_constraint(const_cast<nv_dsp*>(dsp)->thread.native_handle(), &p) == 0 &&
         p.period_ns != 0;
}
