#include "Broker/broker_rings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Broker/runfiles.h"
#include "Platform/Log/log.h"

namespace {

const nv::log::Logger& log() { return nv::log::defaultLog(); }

// Undoes a partly created ring.
void discardRing(const char* name, int fd, NVRingHeader* header, uint64_t bytes) {
  nv_ring_unmap(header, bytes);
  if (fd >= 0) close(fd);
  shm_unlink(name);
}

}  // namespace

int create_one_ring(const char* name, const nv_ring_geometry* geometry, int* fd,
                    NVRingHeader** header) {
  if (name == nullptr || geometry == nullptr || fd == nullptr || header == nullptr) return -1;
  const int ringFd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (ringFd < 0) {
    log().error("shm_open %{public}s: %{public}s", name, std::strerror(errno));
    return -1;
  }
  // Some systems apply the umask to shm_open; the mode must be exact.
  fchmod(ringFd, 0600);
  if (ftruncate(ringFd, static_cast<off_t>(geometry->total_bytes)) != 0) {
    log().error("ftruncate %{public}s: %{public}s", name, std::strerror(errno));
    discardRing(name, ringFd, nullptr, 0);
    return -1;
  }
  NVRingHeader* map = nullptr;
  if (nv_ring_map(ringFd, geometry->total_bytes, true, &map) != 0) {
    log().error("mmap %{public}s: %{public}s", name, std::strerror(errno));
    discardRing(name, ringFd, nullptr, 0);
    return -1;
  }
  // A new object reads as zeros, so every slot starts silent.
  nv_ring_header_init(map, geometry, 1);
  if (nv_ring_session_key_fill(map) != 0) {
    log().error("getentropy session_key: %{public}s", std::strerror(errno));
    discardRing(name, ringFd, map, geometry->total_bytes);
    return -1;
  }
  *fd = ringFd;
  *header = map;
  return 0;
}

int ring_setup_with_suffix(nv_broker_rings* rings, uint32_t frame_count, const char* suffix) {
  if (rings == nullptr) return -1;
  nv_ring_geometry geometry{};
  if (nv_ring_geometry_compute(frame_count, &geometry) != 0) {
    log().error("ring_geometry_compute(%u) failed", frame_count);
    return -1;
  }
  rings->map_bytes = geometry.total_bytes;
  if (nv_shm_names_format(suffix, rings->cap_shm, rings->out_shm) != 0) return -1;
  if (create_one_ring(rings->cap_shm, &geometry, &rings->cap_fd, &rings->cap_hdr) != 0) return -1;
  if (create_one_ring(rings->out_shm, &geometry, &rings->out_fd, &rings->out_hdr) != 0) {
    discardRing(rings->cap_shm, rings->cap_fd, rings->cap_hdr, rings->map_bytes);
    rings->cap_fd = -1;
    rings->cap_hdr = nullptr;
    return -1;
  }
  log().notice("rings created: cap=%{public}s out=%{public}s slot=%u frames=%u", rings->cap_shm,
               rings->out_shm, geometry.slot_bytes, geometry.frame_count);
  return 0;
}

int ring_setup(nv_broker_rings* rings, uint32_t frame_count) {
  char suffix[kNVSuffixChars + 1];
  if (gen_suffix(suffix, sizeof suffix) != 0) return -1;
  return ring_setup_with_suffix(rings, frame_count, suffix);
}

void ring_teardown(nv_broker_rings* rings) {
  if (rings == nullptr) return;
  nv_ring_unmap(rings->cap_hdr, rings->map_bytes);
  rings->cap_hdr = nullptr;
  nv_ring_unmap(rings->out_hdr, rings->map_bytes);
  rings->out_hdr = nullptr;
  if (rings->cap_fd >= 0) close(rings->cap_fd);
  rings->cap_fd = -1;
  if (rings->out_fd >= 0) close(rings->out_fd);
  rings->out_fd = -1;
  if (rings->cap_shm[0] != '\0') shm_unlink(rings->cap_shm);
  if (rings->out_shm[0] != '\0') shm_unlink(rings->out_shm);
}

void ring_bump_out_generation(nv_broker_rings* rings) {
  if (rings != nullptr && rings->out_hdr != nullptr) rings->out_hdr->generation.fetch_add(1);
}

bool ring_cleanup_prior() {
  char cap[kNVShmNameSize] = {};
  char out[kNVShmNameSize] = {};
  if (runfiles_read_prior(cap, sizeof cap, out, sizeof out) != 0) return false;
  if (cap[0] != '\0') shm_unlink(cap);
  if (out[0] != '\0') shm_unlink(out);
  log().notice("cleaned prior shm: cap=%{public}s out=%{public}s", cap, out);
  return true;
}
