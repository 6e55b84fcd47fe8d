// Hop processing on the rings: one hop of the capture ring becomes one hop of the output ring
// through nv_dsp_process_hop (model path or passthrough), with the ring cursor and indices kept
// by the single-writer rule of the ring format (acquire before reading, release after writing).
//
// A cursor the capture writer has overtaken (a whole ring or more behind) is not replayed: its
// slots already hold newer audio. It jumps to the capture ring's write_index, as the driver's
// reader does, the skip is counted (overrun_skips) and the pipeline's stream state (overlap-add,
// analysis history, crossfade) starts afresh so no stale audio is mixed into the new.
//
// Real-time safe: no allocation, no lock, no log.
#pragma once

#include <cstdint>

#include "Engine/hop_processing.h"
#include "Engine/ring_attach.h"

// Both rings and headers present, both frame_count > 0, capture frame_samps > 0 and at most one
// processable hop, output frame_samps equal to the capture's, and each slot large enough for its
// hop. Sample rates are not compared.
bool nv_rings_compatible(const nv_ring* capture, const nv_ring* output);

// Consumes one hop at *cursor from the capture ring and writes one hop to the output ring.
// true when a hop was consumed and written; false when nothing was waiting, when the cursor was
// overtaken (skipped to the newest hop, nothing written), or when the rings are incompatible or
// the cursor missing (geometry_failures + 1).
bool nv_dsp_process_one_configured(nv_ring* capture, nv_ring* output, uint64_t* cursor,
                                   const nv_dsp_config* config, nv_dsp_stats* stats);

// The same without configuration or statistics: always passthrough.
bool nv_dsp_process_one(nv_ring* capture, nv_ring* output, uint64_t* cursor);

// Restarts the pipeline's stream state without touching its transforms (no allocation): the
// next hops prime, discard the first synthesis and crossfade in, as after a reset.
void nv_model_pipeline_restart_stream(nv_model_pipeline* pipeline);
