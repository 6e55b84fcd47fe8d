// The broker's two rings: it creates them at start under fresh random names, keeps its read-write
// descriptors and mappings for its whole life (the descriptors are what it hands out; the output
// mapping is where `generation` and `attached_pid` live), and unlinks them on the way out. It never
// re-creates rings while running: revoking them means exiting, and the next run makes new ones.
#pragma once

#include <cstdint>

#include "Broker/ring_format.h"

inline constexpr uint32_t kNVBrokerFrameCount = 64;

struct nv_broker_rings {
  char cap_shm[kNVShmNameSize] = {};
  char out_shm[kNVShmNameSize] = {};
  int cap_fd = -1;
  int out_fd = -1;
  NVRingHeader* cap_hdr = nullptr;
  NVRingHeader* out_hdr = nullptr;
  uint64_t map_bytes = 0;  // both rings share one geometry
};

// Creates one shared-memory ring exclusively (mode 0600), sizes it, maps it read-write and writes
// its header with a random session key and generation 1. 0 with *fd and *header set; -1 after
// logging the failed step at error level, with nothing left behind (descriptor closed, name
// unlinked). Start-up thread only.
int create_one_ring(const char* name, const nv_ring_geometry* geometry, int* fd,
                    NVRingHeader** header);

// Geometry for frame_count slots, a fresh suffix, both names, both rings. 0, or -1 with no ring
// left behind (a failed output ring removes the capture ring again). Start-up thread only.
int ring_setup(nv_broker_rings* rings, uint32_t frame_count);

// ring_setup with a given suffix instead of a random one (the names then are predictable, which
// only tests want).
int ring_setup_with_suffix(nv_broker_rings* rings, uint32_t frame_count, const char* suffix);

// Unmaps, closes and unlinks both rings; the names stay in the record. Holders of descriptors or
// mappings keep using them; the names can no longer be opened. Runs on the way out.
void ring_teardown(nv_broker_rings* rings);

// Adds 1 to the output ring's `generation` when it is mapped. Events queue only.
void ring_bump_out_generation(nv_broker_rings* rings);

// Start-up step: when the previous run's active file parses, unlinks the rings it names (results
// ignored) and logs "cleaned prior shm: cap=<name> out=<name>"; returns true then. A missing or
// unparsable file is skipped silently (false).
bool ring_cleanup_prior();
