/*
 * Turns one set of status inputs into the daemon's status document and keeps the latest document
 * for readers. buildStatusJSON works only on its argument and takes no lock; Writer appends each
 * member straight to the output string. StatusCache shares a finished document between threads
 * under a mutex, so a reader gets the whole old text or the whole new one, never a mixture.
 */
#include "Daemon/status_json.h"

#include <utility>

#include "Daemon/json_text.h"

namespace nv::daemon {
namespace {

// Writes the members in order; the first call opens the object.
class Writer {
 public:
  // The string is held by reference and must outlive the writer. Nothing closes the object
  // automatically, so close has to be called once, after the last member.
  explicit Writer(std::string& out) : out_(out) { out_ += '{'; }
  // Puts a comma before every key but the first, so callers never handle separators. The key is
  // not escaped and must be a plain literal.
  void key(const char* k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }
  void str(const char* k, std::string_view v) {
    key(k);
    appendJsonString(out_, v);
  }
  void boolean(const char* k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  template <typename I>
  void integer(const char* k, I v) {
    key(k);
    out_ += std::to_string(v);
  }
  void real(const char* k, float v) {
    key(k);
    out_ += formatFloat32(v);  // null when infinite
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

const char* statusOutputName(const StatusInputs& in) {
  // Capturing is tested first because it takes precedence over the state: a running daemon with a
  // capture reports "dsp_passthrough", and only without one "zero_fill".
  if (in.capturing) return "dsp_passthrough";
  if (in.state == NV_DAEMON_RUNNING || in.state == NV_DAEMON_COOLING) return "zero_fill";
  return "none";
}

uint64_t statusWriteIndex(const StatusInputs& in) {
  // The index follows the same precedence as the output name: the DSP's while capturing, else the
  // producer's, and 0 when there is no producer. It can therefore jump, even backwards, when the
  // source changes.
  if (in.capturing) return in.dspWriteIndex;
  return in.hasProducer ? in.producerWriteIndex : 0;
}

std::string buildStatusJSON(const StatusInputs& in) {
  std::string out;
  // Only a size hint to avoid repeated growth; a longer document still fits, as the string grows.
  out.reserve(1450);
  Writer w(out);
  const engine::ModelStatus& m = in.model;
  const nv_dsp_stats& s = in.dsp;
  const nv_dsp_tuning& t = in.tuning;
  // Members appear in the order of these calls, so moving a line changes the bytes of the
  // document.
  w.str("state", nv_daemon_state_name(in.state));
  w.boolean("attached", in.attached);
  w.integer("external_clients", in.externalClients);
  w.str("output", statusOutputName(in));
  w.integer("write_index", statusWriteIndex(in));
  w.integer("models_discovered", m.discovered);
  w.integer("models_usable", m.usable);
  w.integer("models_rejected", m.rejected);
  w.str("selected_model", m.selectedID);
  w.integer("selected_model_sample_rate_hz", m.selectedSampleRateHz);
  w.integer("selected_model_n_fft", m.selectedNFFT);
  w.integer("selected_model_spec_bins", m.selectedSpecBins);
  w.integer("selected_model_hop", m.selectedHopSamples);
  w.integer("selected_model_lookahead_frames", m.selectedLookaheadFrames);
  w.str("selected_model_window", m.selectedWindow);
  w.boolean("input_pinned_unavailable", in.inputPinnedUnavailable);
  w.str("inference_backend_state", m.backendState);
  w.boolean("inference_ready", m.inferenceReady);
  w.str("dsp_mode", nv_dsp_mode_name(s.mode));
  w.str("dsp_reason", nv_dsp_reason_name(s.reason));
  w.integer("dsp_hops_in", s.hops_in);
  w.integer("dsp_hops_out", s.hops_out);
  w.integer("dsp_passthrough_hops", s.passthrough_hops);
  w.integer("dsp_active_hops", s.active_hops);
  w.integer("dsp_inference_failures", s.inference_failures);
  w.integer("dsp_no_model_hops", s.no_model_hops);
  w.integer("dsp_geometry_failures", s.geometry_failures);
  w.integer("dsp_pipeline_init_failures", s.pipeline_init_failures);
  w.integer("dsp_resampled_hops", s.resampled_hops);
  w.integer("dsp_spectral_frames", s.spectral_frames);
  w.integer("dsp_overrun_skips", s.overrun_skips);
  w.real("dsp_last_input_peak", s.last_input_peak);
  w.real("dsp_last_output_peak", s.last_output_peak);
  w.real("dsp_attn_limit_db", t.attn_limit_db);
  w.real("dsp_gate_input_noise_rms", t.gate_input_noise_rms);
  w.real("dsp_gate_input_noise_peak", t.gate_input_noise_peak);
  w.real("dsp_gate_speech_rms", t.gate_speech_rms);
  w.real("dsp_gate_speech_peak", t.gate_speech_peak);
  w.real("dsp_gate_hard_mute_rms", t.gate_hard_mute_rms);
  w.real("dsp_gate_floor_rms", t.gate_floor_rms);
  w.real("dsp_gate_open_mult", t.gate_open_mult);
  w.integer("dsp_gate_hold_hops", t.gate_hold_hops);
  w.str("dsp_thread_policy", in.dspThreadPolicy);
  w.close();
  return out;
}

std::string StatusCache::statusJSON() const {
  // The returned copy is made before the lock is released, so a later store cannot change what the
  // caller holds.
  std::lock_guard lock(lock_);
  return cached_;
}

void StatusCache::store(std::string document) {
  // The document arrives already built, so the lock covers just a swap and readers wait very
  // briefly.
  std::lock_guard lock(lock_);
  cached_.swap(document);  // the old document is freed with the argument, outside the lock
}

}  // namespace nv::daemon
