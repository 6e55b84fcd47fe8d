// The broker's two rings: it creates them at start under fresh random names, keeps its read-write
// descriptors and mappings for its whole life (the descriptors are what it hands out; the output
// mapping is where `generation` and `attached_pid` live), and lets go of them on the way out. It
// re-creates them only when a different daemon process takes over attachment (ring_renew), so that
// what an earlier holder kept stops reaching live audio; revoking them from another user means
// exiting, and the next run makes new ones.
//
// A ring is an anonymous memory file sealed against shrinking and growing, so no holder of a
// descriptor can cut the object under another holder's mapping (which would end that holder with
// SIGBUS). It lives only through descriptors: the broker's, the daemon's and the driver's. Its name
// ("/nuvro-cap-<suffix>", "/nuvro-out-<suffix>", as the active file and the status show them) is
// the ring instance's label: the memory file is called by it without the slash, which is what
// /proc/<pid>/fd of every holder shows ("/memfd:nuvro-out-<suffix> (deleted)"). Nothing opens a
// ring by name, and nothing of a ring outlives its last holder.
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

// Creates one ring labelled `name` (mode 0600), sizes it, seals its size, maps it read-write and
// writes its header with a random session key and generation 1. 0 with *fd and *header set; -1
// after logging the failed step at error level, with nothing left behind. Start-up thread only.
int create_one_ring(const char* name, const nv_ring_geometry* geometry, int* fd,
                    NVRingHeader** header);

// Geometry for frame_count slots, a fresh suffix, both names, both rings. 0, or -1 with no ring
// left behind (a failed output ring removes the capture ring again). Start-up thread only.
int ring_setup(nv_broker_rings* rings, uint32_t frame_count);

// ring_setup with a given suffix instead of a random one (the names then are predictable, which
// only tests want).
int ring_setup_with_suffix(nv_broker_rings* rings, uint32_t frame_count, const char* suffix);

// A fresh pair of rings (new names and session keys, same geometry, the output ring's generation
// carried over) in place of the current pair, which is let go as ring_teardown does: descriptors
// and mappings handed out before keep the old objects, which nothing writes any more. 0, or -1
// with the current pair left as it was. Events queue only.
int ring_renew(nv_broker_rings* rings);

// Unmaps and closes both rings; the names stay in the record. Holders of descriptors or mappings
// keep using them; a ring goes with its last holder. Runs on the way out.
void ring_teardown(nv_broker_rings* rings);

// A new read-only descriptor of the output ring (the driver's), opened afresh on the broker's own
// descriptor so that it cannot be used to write the ring. -1 (errno set) when the broker holds no
// output ring or the open fails. Events queue only.
int ring_open_out_readonly(const nv_broker_rings* rings);

// Which output ring is current: the inode of its memory file, which no holder of a ring can change
// (unlike anything inside it). 0 when the broker holds no output ring. Events queue only.
uint64_t ring_out_identity(const nv_broker_rings* rings);

// Adds 1 to the output ring's `generation` when it is mapped. Events queue only.
void ring_bump_out_generation(nv_broker_rings* rings);

// Start-up step: when the previous run's active file parses, unlinks the shared-memory objects
// under the names it holds (results ignored; only a broker from before the rings were sealed
// memory files left objects there) and logs "cleaned prior shm: cap=<name> out=<name>"; returns
// true then. A missing or unparsable file is skipped silently (false).
bool ring_cleanup_prior();
