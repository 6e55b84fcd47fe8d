// The silence producer: while the daemon is attached but not capturing, a plain thread writes
// silent hops into the output ring at the ring's own pace (one hop every frame_samps /
// sample_rate seconds) and moves the ring's heartbeat, which the driver watches for liveness.
// Disabled, it writes nothing but still beats about every five hop periods.
//
//   nv_producer* p = nv_producer_start(&attach);   // running, disabled
//   nv_producer_set_enabled(p, true);              // only while the DSP thread is disabled
//   ...
//   nv_producer_stop(p);                           // before nv_attach_close
//
// Every hop continues from the ring's current write_index (the DSP thread may have advanced it
// between two of our hops), so write_index never moves backwards for the driver. Pacing
// stays on the time grid of the first start, without a burst of catch-up hops after a pause.
//
// Threads: the setters from the controller; the thread allocates nothing and logs nothing, and
// shares the ring only through the header's atomics.
#pragma once

#include <cstdint>

#include "Engine/ring_attach.h"

struct nv_producer;

// Null when attach is null, its output ring is not mapped, its sample_rate or frame_count is 0,
// or the semaphore or thread cannot be made (nothing is left behind). Nothing is logged.
nv_producer* nv_producer_start(nv_attach* attach);
// Wakes the thread at once when the value changes. Disabling returns only once a hop in flight
// is published, so the DSP thread may be enabled right after. Null is ignored.
void nv_producer_set_enabled(nv_producer* producer, bool enabled);
// The last write_index the producer published (0 for null).
uint64_t nv_producer_write_index(const nv_producer* producer);
// Stops and joins the thread and frees the record. Null is ignored.
void nv_producer_stop(nv_producer* producer);

// Monotonic nanoseconds.
uint64_t nv_now_ns();
// Sleeps until the monotonic clock reaches deadline_ns (absolute, so repeated sleeps never drift).
void nv_sleep_until_ns(uint64_t deadline_ns);
