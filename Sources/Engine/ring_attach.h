// The daemon's side of the broker protocol: ask the broker for the capture and output rings
// ("attach"), map both read-write, check their headers, and hold the connection open for as long
// as the rings are held (the broker sees its closing as the daemon detaching).
//
//   nv_attach a;                                         // zero-filled, or after nv_attach_close
//   if (nv_attach_open(&a, "com.nuvro.broker", onBrokerGone, ctx) == 0) {
//     ... producer, DSP thread and capture use a.cap / a.out ...
//     nv_attach_close(&a);                               // once, after they have been stopped
//   }
//
// The wait for the broker's reply is bounded (kNvAttachReplyTimeoutMs): a broker that accepts
// but never answers makes the open fail with last_error "timeout" instead of blocking the
// controller. The invalidation callback reports only the connection of the current attachment:
// events of a connection that was closed (or of an open that failed) are ignored, so closing an
// attachment never triggers a new attach through its own cancel.
//
// Threads: open and close on the owner's (controller) thread. The callback runs on the
// connection's event queue; the owner hops to its own queue before touching its state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Broker/ring_format.h"

inline constexpr uint32_t kNvAttachReplyTimeoutMs = 3000;
inline constexpr size_t kNvAttachErrorSize = 96;
inline constexpr const char* kNvBrokerServiceDefault = "com.nuvro.broker";

// One ring as the daemon maps it; the numbers are copied from its header at mapping time.
struct nv_ring {
  int32_t fd;  // -1 when closed
  void* map;
  size_t map_bytes;  // header_bytes + frame_count * slot_bytes
  NVRingHeader* hdr;  // == map
  float* payload_base;  // map + header_bytes (slot 0)
  uint32_t frame_count;
  uint32_t slot_bytes;
  uint32_t frame_samps;
  uint32_t sample_rate;
};

// Called when the current attachment's broker connection breaks (invalid or interrupted).
using nv_attach_invalid_fn = void (*)(void* context);

struct nv_attach_link;  // the connection and its "still current" flag (internal)

struct nv_attach {
  nv_attach_link* conn;  // null when not attached
  nv_ring cap;
  nv_ring out;
  // Flat copy of the output ring, taken once after both rings are mapped (silence producer).
  int32_t out_fd;
  void* map;
  size_t map_bytes;
  NVRingHeader* hdr;
  float* payload_base;
  uint32_t frame_count;
  uint32_t slot_bytes;
  uint32_t frame_samps;
  uint32_t sample_rate;
  nv_attach_invalid_fn on_invalid_cb;
  void* on_invalid_ctx;
  char last_error[kNvAttachErrorSize];  // the broker's refusal text of the last failed open
};

// NUVRO_BROKER_SERVICE when set and non-empty; else `name` when non-empty; else the default.
const char* nv_attach_resolve_service(const char* name);

// 0 attached; -1 failed (last_error holds the broker's "error" text, "no reply" or "timeout"
// when the broker did not grant the rings, "connection lost" when the broker's connection broke
// before the attachment was complete, "" for local failures). The record is overwritten:
// it must not hold an open attachment.
int nv_attach_open(nv_attach* attach, const char* service, nv_attach_invalid_fn on_invalid,
                   void* context);

// Unmaps and closes both rings, ends the broker connection (the broker's detach) and returns the
// record to the closed state. Safe on a closed record.
void nv_attach_close(nv_attach* attach);

// Maps the ring behind fd (taking ownership of fd on success and on failure) after checking the
// object's size and its header: an object smaller than a header, or than the ring its header
// describes, is refused. `label` ("cap", "out") starts each failure's log line. 0/-1.
int nv_ring_map_fd(nv_ring* ring, int fd, const char* label);
// Unmaps and closes; the ring is left closed (fd -1).
void nv_ring_close(nv_ring* ring);

// A private ring in ordinary memory (offline runs, tests, benchmarks): `frame_count` slots of 480
// samples at 48 kHz, header as the broker writes it, fd -1. 0/-1; release with
// nv_ring_private_free.
int nv_ring_private_init(nv_ring* ring, uint32_t frame_count);
void nv_ring_private_free(nv_ring* ring);

// Slot `index` (taken modulo frame_count) of a mapped ring. Real-time safe.
inline float* nv_ring_slot_at(const nv_ring* ring, uint64_t index) {
  return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(ring->payload_base) +
                                  (index % ring->frame_count) * uint64_t{ring->slot_bytes});
}
