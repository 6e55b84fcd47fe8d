// The shared-memory ring: one object per ring, a fixed 192-byte header followed by a power-of-two
// number of equal slots, each slot one 10 ms hop of mono float samples.
//
//   broker  -> creates both rings, writes the static header once, bumps `generation` and
//              stores `attached_pid` on the output ring
//   daemon  -> writes the capture ring (capture) and the output ring (DSP thread or silence
//              producer), reads the capture ring
//   driver  -> reads the output ring, watches `heartbeat`
//
// Publication rule, shared by every writer and reader: a ring has one writer at a time. The writer
// copies a hop into slot (index mod frame_count), then stores index + 1 into `write_index` with
// release ordering. A reader keeps its own count n of hops consumed, loads `write_index` with
// acquire ordering and reads slot (n mod frame_count) while n < write_index; write_index - n >=
// frame_count means it was overtaken, and what to do then is the reader's own rule. No writer ever
// moves a reader's position, and no lock spans processes.
//
// This unit is compiled into the broker, the daemon and the driver; it never logs and never
// allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kNVRingMagic = 0x4E56524E;  // "NVRN"; bytes in memory 4E 52 56 4E
inline constexpr uint32_t kNVRingAbi = 2;
inline constexpr uint32_t kNVRingHeaderBytes = 192;
inline constexpr uint32_t kNVRingChannels = 1;
inline constexpr uint32_t kNVRingSampleRate = 48000;
inline constexpr uint32_t kNVRingFrameSamps = 480;  // one 10 ms hop at 48 kHz
inline constexpr size_t kNVRingSessionKeyBytes = 32;

constexpr uint32_t nv_round_up_64(uint32_t x) { return (x + 63u) & ~63u; }

// A slot keeps room for twice a hop plus 16 bytes; only the first hop's samples are ever used.
inline constexpr uint32_t kNVRingSlotReserveBytes =
    2u * kNVRingFrameSamps * static_cast<uint32_t>(sizeof(float)) + 16u;
inline constexpr uint32_t kNVRingSlotBytes = nv_round_up_64(kNVRingSlotReserveBytes);
inline constexpr uint32_t kNVRingHopBytes =
    kNVRingFrameSamps * static_cast<uint32_t>(sizeof(float));

// Shared-memory names: "/nuvro-cap-<suffix>" and "/nuvro-out-<suffix>", the suffix 16 lowercase
// hex digits from 8 random bytes; both fit in a 64-byte buffer.
inline constexpr size_t kNVShmNameSize = 64;
inline constexpr size_t kNVSuffixChars = 16;

// Byte layout of the header. Offsets 0..55 are written once by the creator before any descriptor
// leaves it and never change; the rest are atomics because other processes read them live.
struct NVRingHeader {
  uint32_t magic;
  uint32_t ring_abi;
  uint32_t header_bytes;                        // offset of slot 0
  uint32_t slot_bytes;                          // distance between slots
  uint32_t frame_count;                         // number of slots
  uint32_t channels;                            // always 1; nobody reads it
  uint8_t session_key[kNVRingSessionKeyBytes];  // identity of this ring instance
  std::atomic<uint32_t> sample_rate;
  std::atomic<uint32_t> frame_samps;
  std::atomic<uint32_t> generation;    // output ring: +1 per admitted daemon attach
  std::atomic<uint32_t> attached_pid;  // output ring: pid of the holding daemon, 0 when none
  uint8_t reserved0[56];
  std::atomic<uint64_t> write_index;    // hops written; the only publication point for slots
  std::atomic<uint64_t> read_index;     // capture ring: the DSP thread's cursor
  std::atomic<uint64_t> dsp_heartbeat;  // output ring: DSP thread, every 50 ms
  std::atomic<uint64_t> heartbeat;      // output ring: the liveness the driver watches
  uint8_t reserved1[32];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "ring atomics must be lock-free to work across processes");
static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<uint64_t>) == 8);
static_assert(sizeof(NVRingHeader) == kNVRingHeaderBytes);
static_assert(offsetof(NVRingHeader, magic) == 0);
static_assert(offsetof(NVRingHeader, ring_abi) == 4);
static_assert(offsetof(NVRingHeader, header_bytes) == 8);
static_assert(offsetof(NVRingHeader, slot_bytes) == 12);
static_assert(offsetof(NVRingHeader, frame_count) == 16);
static_assert(offsetof(NVRingHeader, channels) == 20);
static_assert(offsetof(NVRingHeader, session_key) == 24);
static_assert(offsetof(NVRingHeader, sample_rate) == 56);
static_assert(offsetof(NVRingHeader, frame_samps) == 60);
static_assert(offsetof(NVRingHeader, generation) == 64);
static_assert(offsetof(NVRingHeader, attached_pid) == 68);
static_assert(offsetof(NVRingHeader, reserved0) == 72);
static_assert(offsetof(NVRingHeader, write_index) == 128);
static_assert(offsetof(NVRingHeader, read_index) == 136);
static_assert(offsetof(NVRingHeader, dsp_heartbeat) == 144);
static_assert(offsetof(NVRingHeader, heartbeat) == 152);
static_assert(offsetof(NVRingHeader, reserved1) == 160);
static_assert(kNVRingSlotBytes == 3904);

struct nv_ring_geometry {
  uint32_t header_bytes;
  uint32_t slot_bytes;
  uint32_t frame_count;
  uint64_t total_bytes;  // header_bytes + frame_count * slot_bytes
};

// Any thread, real-time safe. true when header is non-null with the ring magic and ABI 2. Nothing
// else is examined: callers check the geometry themselves.
bool nv_header_valid(const NVRingHeader* header);

// Any thread. Fills *out with the ring geometry for frame_count slots; 0, or -1 (out untouched)
// when out is null, frame_count is not a power of two (0 is not), or the size overflows 64 bits.
int nv_ring_geometry_compute(uint32_t frame_count, nv_ring_geometry* out);

// Any thread. 0 when the geometry is sound (power-of-two slot count, header at least 192 bytes and
// 64-aligned, slot 64-aligned and at least 20 bytes) and header + slots fit in mapping_bytes;
// else -1. The record's total_bytes is not consulted.
int nv_ring_geometry_validate(const nv_ring_geometry* geometry, uint64_t mapping_bytes);

// Any thread. Zeroes the header and writes the static part from the geometry, sample rate 48000,
// 480 samples per slot, the given generation and zero indices, session key all zero. A shared
// ring's creator fills the key from the entropy source before handing the ring to anyone. No-op on
// null pointers.
void nv_ring_header_init(NVRingHeader* header, const nv_ring_geometry* geometry,
                         uint32_t generation);

// Any thread. Draws the header's 32-byte session key from the system entropy source: the identity
// by which readers tell a freshly created ring from the one they already map. 0, or -1 (errno set)
// when header is null or the entropy source fails.
int nv_ring_session_key_fill(NVRingHeader* header);

// Any thread. Writes 16 lowercase hex digits from 8 random bytes and a NUL into buffer. -1 when
// buffer is null, size is 16 or less, or the entropy source fails (buffer untouched).
int gen_suffix(char* buffer, size_t size);

// Any thread. Formats "/nuvro-cap-<suffix>" and "/nuvro-out-<suffix>" into cap and out, each
// kNVShmNameSize bytes. -1 when a pointer is null or a name would not fit (outputs untouched).
int nv_shm_names_format(const char* suffix, char* cap, char* out);

// Maps bytes of the ring object behind fd, shared, read-write or read-only. Any thread, not
// real-time. 0 and *out set; -1 (out untouched, errno from mmap) when fd < 0, bytes is smaller than
// the header or beyond the address space, or the mapping fails. fd stays the caller's.
int nv_ring_map(int fd, uint64_t bytes, bool writable, NVRingHeader** out);

// The size in bytes of the object behind fd (fstat). 0 and *size set; -1 (errno set) when fd is not
// open or reports a negative size. Every mapper asks before it touches a byte: a mapping reaches
// past the object's end without complaint, and reading there ends the process with SIGBUS.
int nv_ring_object_size(int fd, uint64_t* size);

// Undoes nv_ring_map; bytes must be the length that was mapped. Null is a no-op.
void nv_ring_unmap(NVRingHeader* header, uint64_t bytes);

// Real-time safe. Start of the slot that hop number index occupies: header_bytes +
// (index mod frame_count) * slot_bytes, from the header's own static fields. The caller has
// validated the header and geometry against its mapping; frame_count must not be 0.
float* nv_ring_slot(NVRingHeader* header, uint64_t index);
const float* nv_ring_slot(const NVRingHeader* header, uint64_t index);
