/*
 * Computes and checks the layout of a shared ring, maps it and locates its slots. A creator
 * computes the geometry, maps the object, initialises the header and then fills the session key,
 * since initialising zeroes it. A process opening an existing ring takes the object's size, maps
 * it, then checks the header and its geometry against the mapping. Slot lookup comes last because
 * it trusts the header's fields without checking them.
 */
#include "Broker/ring_format.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Platform/Host/entropy.h"

namespace {

// Subtracting 1 flips the lowest set bit and the zeros below it, so the AND is zero only if no
// other bit was set: 8 & 7 is 0, 6 & 5 is 4. Zero would pass that test, hence the separate check.
bool isPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// header + count * slot in 64 bits; false when the product or the sum overflows.
bool ringTotal(uint32_t headerBytes, uint32_t frameCount, uint32_t slotBytes, uint64_t* total) {
  uint64_t slots = 0;
  // The factors are widened before multiplying: 2097152 slots of 3904 bytes need 8187281408 bytes,
  // which would wrap in 32 bits.
  if (__builtin_mul_overflow(static_cast<uint64_t>(frameCount), static_cast<uint64_t>(slotBytes),
                             &slots)) {
    return false;
  }
  return !__builtin_add_overflow(slots, static_cast<uint64_t>(headerBytes), total);
}

// With 8 slots, hop 10 falls in slot 2, at 192 + 2 * 3904 = 8000 bytes. The cast comes before the
// multiplication so that the product has pointer width.
uintptr_t slotOffset(const NVRingHeader* header, uint64_t index) {
  return header->header_bytes +
         static_cast<uintptr_t>(index % header->frame_count) * header->slot_bytes;
}

}  // namespace

bool nv_header_valid(const NVRingHeader* header) {
  return header != nullptr && header->magic == kNVRingMagic && header->ring_abi == kNVRingAbi;
}

int nv_ring_geometry_compute(uint32_t frame_count, nv_ring_geometry* out) {
  if (out == nullptr || !isPowerOfTwo(frame_count)) return -1;
  // 2 * 480 * 4 + 16 is 3856, rounded up to 3904; 8 slots then make 192 + 31232 = 31424 bytes in
  // total.
  const uint32_t slotBytes = nv_round_up_64(kNVRingSlotReserveBytes);
  const uint32_t headerBytes = nv_round_up_64(kNVRingHeaderBytes);
  uint64_t total = 0;
  if (!ringTotal(headerBytes, frame_count, slotBytes, &total)) return -1;
  out->header_bytes = headerBytes;
  out->slot_bytes = slotBytes;
  out->frame_count = frame_count;
  out->total_bytes = total;
  return 0;
}

int nv_ring_geometry_validate(const nv_ring_geometry* geometry, uint64_t mapping_bytes) {
  if (geometry == nullptr || !isPowerOfTwo(geometry->frame_count)) return -1;
  // The lower bounds here and on the slot size also reject zero, which the multiple-of-64 test
  // alone would let through.
  if (geometry->header_bytes < kNVRingHeaderBytes || geometry->header_bytes % 64 != 0) return -1;
  if (geometry->slot_bytes < 20 || geometry->slot_bytes % 64 != 0) return -1;
  uint64_t total = 0;
  if (!ringTotal(geometry->header_bytes, geometry->frame_count, geometry->slot_bytes, &total))
    return -1;
  return total <= mapping_bytes ? 0 : -1;
}

void nv_ring_header_init(NVRingHeader* header, const nv_ring_geometry* geometry,
                         uint32_t generation) {
  if (header == nullptr || geometry == nullptr) return;
  // Besides the key, this clears attached_pid and the reserved bytes, which no line below sets.
  // Running it on a ring in use would erase its identity and rewind its indices.
  std::memset(static_cast<void*>(header), 0, sizeof(NVRingHeader));
  header->magic = kNVRingMagic;
  header->ring_abi = kNVRingAbi;
  header->header_bytes = geometry->header_bytes;
  header->slot_bytes = geometry->slot_bytes;
  header->frame_count = geometry->frame_count;
  header->channels = kNVRingChannels;
  header->sample_rate.store(kNVRingSampleRate);
  header->frame_samps.store(kNVRingFrameSamps);
  header->generation.store(generation);
  header->write_index.store(0);
  header->read_index.store(0);
  header->dsp_heartbeat.store(0);
  header->heartbeat.store(0);
}

int nv_ring_session_key_fill(NVRingHeader* header) {
  if (header == nullptr) return -1;
  return nv_entropy_fill(header->session_key, sizeof header->session_key) == 0 ? 0 : -1;
}

int gen_suffix(char* buffer, size_t size) {
  // The buffer needs 17 bytes, 16 digits and the terminator.
  if (buffer == nullptr || size <= kNVSuffixChars) return -1;
  unsigned char bytes[kNVSuffixChars / 2];
  if (nv_entropy_fill(bytes, sizeof bytes) != 0) return -1;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof bytes; ++i) {
    // High nibble first, so byte 0xA7 becomes "a7".
    buffer[2 * i] = kDigits[bytes[i] >> 4];
    buffer[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  buffer[kNVSuffixChars] = '\0';
  return 0;
}

int nv_shm_names_format(const char* suffix, char* cap, char* out) {
  if (suffix == nullptr || cap == nullptr || out == nullptr) return -1;
  // Both names are built locally and copied out only once both fit, so a failure can't leave the
  // caller one new name and one old.
  char capName[kNVShmNameSize];
  char outName[kNVShmNameSize];
  const int capLen = std::snprintf(capName, sizeof capName, "/nuvro-cap-%s", suffix);
  const int outLen = std::snprintf(outName, sizeof outName, "/nuvro-out-%s", suffix);
  // snprintf returns the length it wanted, so a result of 64 or more means truncation. The prefix
  // takes 11 characters, which leaves room for a suffix of up to 52.
  if (capLen < 0 || outLen < 0 || static_cast<size_t>(capLen) >= kNVShmNameSize ||
      static_cast<size_t>(outLen) >= kNVShmNameSize) {
    return -1;
  }
  std::memcpy(cap, capName, static_cast<size_t>(capLen) + 1);
  std::memcpy(out, outName, static_cast<size_t>(outLen) + 1);
  return 0;
}

int nv_ring_map(int fd, uint64_t bytes, bool writable, NVRingHeader** out) {
  // The upper bound keeps the cast to size_t below from cutting the length short where size_t is
  // narrower than 64 bits.
  if (fd < 0 || out == nullptr || bytes < kNVRingHeaderBytes ||
      bytes > static_cast<uint64_t>(std::numeric_limits<size_t>::max())) {
    return -1;
  }
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  // MAP_SHARED makes stores visible to the other processes mapping the object; a private mapping
  // would keep them local.
  void* map = mmap(nullptr, static_cast<size_t>(bytes), prot, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return -1;
  *out = static_cast<NVRingHeader*>(map);
  return 0;
}

int nv_ring_object_size(int fd, uint64_t* size) {
  struct stat st {};
  if (size == nullptr || fd < 0 || fstat(fd, &st) != 0) return -1;
  // Cast to unsigned, a negative size would look enormous and pass any later check that the
  // mapping fits.
  if (st.st_size < 0) {
    errno = EINVAL;
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

void nv_ring_unmap(NVRingHeader* header, uint64_t bytes) {
  if (header == nullptr) return;
  munmap(static_cast<void*>(header), static_cast<size_t>(bytes));
}

float* nv_ring_slot(NVRingHeader* header, uint64_t index) {
  // The offset counts bytes, so it is added to a byte pointer; added to the header pointer it
  // would be scaled by 192.
  return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(header) + slotOffset(header, index));
}

const float* nv_ring_slot(const NVRingHeader* header, uint64_t index) {
  return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(header) +
                                        slotOffset(header, index));
}
