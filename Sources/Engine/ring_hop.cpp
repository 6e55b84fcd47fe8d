/*
 * Moves one hop per call from the capture ring to the output ring. The geometry check comes first,
 * then the caller's cursor is compared with the capture write_index to tell waiting audio from
 * none or from overwritten slots. A usable hop goes through nv_dsp_process_hop, and only then are
 * the cursor and both shared indices advanced. Progress lives in the caller's cursor, so the same
 * one must be passed on each call; read_index merely mirrors it.
 */
#include "Engine/ring_hop.h"

#include <cstring>

bool nv_rings_compatible(const nv_ring* capture, const nv_ring* output) {
  if (capture == nullptr || output == nullptr || capture->hdr == nullptr || output->hdr == nullptr ||
      capture->payload_base == nullptr || output->payload_base == nullptr) {
    return false;
  }
  // The byte check is widened to 64 bits so the product cannot wrap: 480 samples need a slot of at
  // least 1920 bytes.
  return capture->frame_count > 0 && output->frame_count > 0 && capture->frame_samps > 0 &&
         capture->frame_samps <= kNvStftMaxFrame && output->frame_samps == capture->frame_samps &&
         uint64_t{capture->slot_bytes} >= 4ull * capture->frame_samps &&
         uint64_t{output->slot_bytes} >= 4ull * output->frame_samps;
}

void nv_model_pipeline_restart_stream(nv_model_pipeline* pipeline) {
  if (pipeline == nullptr) return;
  nv_model_frame& f = pipeline->frame;
  f.primed = false;
  f.synthesized = false;
  f.frames_analysed = 0;
  f.frames_synthesized = 0;
  std::memset(f.previous_hop, 0, sizeof(f.previous_hop));
  std::memset(f.overlap, 0, sizeof(f.overlap));
  pipeline->history_count = 0;
  pipeline->gate_ready = false;
  pipeline->gate_hold_left = 0;
  pipeline->fade_in_pending = true;
  pipeline->fade_out_pending = false;
  pipeline->last_model_gain = 1.0f;
}

bool nv_dsp_process_one_configured(nv_ring* capture, nv_ring* output, uint64_t* cursor,
                                   const nv_dsp_config* config, nv_dsp_stats* stats) {
  if (!nv_rings_compatible(capture, output) || cursor == nullptr) {
    if (stats != nullptr) ++stats->geometry_failures;
    return false;
  }
  const uint64_t available = capture->hdr->write_index.load(std::memory_order_acquire);
  if (*cursor >= available) return false;
  // Exactly one ring behind already counts as overtaken. With 8 slots, cursor 10 and available 18,
  // both numbers fall on slot 2, which the writer fills next.
  if (available - *cursor >= capture->frame_count) {
    // Overtaken: the slots between hold newer audio than their numbers say.
    *cursor = available;
    capture->hdr->read_index.store(available, std::memory_order_release);
    if (config != nullptr) nv_model_pipeline_restart_stream(config->pipeline);
    if (stats != nullptr) ++stats->overrun_skips;
    return false;
  }

  const uint32_t n = capture->frame_samps;
  const float* in = nv_ring_slot_at(capture, *cursor);
  const uint64_t out_index = output->hdr->write_index.load(std::memory_order_acquire);
  float* out = nv_ring_slot_at(output, out_index);
  nv_dsp_process_hop(in, out, n, capture->sample_rate, config, stats);

  *cursor += 1;
  capture->hdr->read_index.store(*cursor, std::memory_order_release);
  // Raised after the samples are in place, so a reader that acquires this index also sees the
  // finished hop.
  output->hdr->write_index.store(out_index + 1, std::memory_order_release);
  return true;
}

bool nv_dsp_process_one(nv_ring* capture, nv_ring* output, uint64_t* cursor) {
  return nv_dsp_process_one_configured(capture, output, cursor, nullptr, nullptr);
}
