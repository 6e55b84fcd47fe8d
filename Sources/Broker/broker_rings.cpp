#include "Broker/broker_rings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Broker/runfiles.h"
#include "Platform/Log/log.h"

namespace {

const nv::log::Logger& log() { return nv::log::defaultLog(); }

constexpr unsigned kRingSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Undoes a partly created ring.
void discardRing(int fd, NVRingHeader* header, uint64_t bytes) {
  nv_ring_unmap(header, bytes);
  if (fd >= 0) close(fd);
}

// The size the broker is about to map is the size that was sealed: a mapper asks the object, never
// trusts its own arithmetic alone.
bool sealedAtSize(int fd, uint64_t bytes) {
  uint64_t size = 0;
  const int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (unsigned(seals) & kRingSeals) == kRingSeals &&
         nv_ring_object_size(fd, &size) == 0 && size == bytes;
}

}  // namespace

int create_one_ring(const char* name, const nv_ring_geometry* geometry, int* fd,
                    NVRingHeader** header) {
  if (name == nullptr || geometry == nullptr || fd == nullptr || header == nullptr) return -1;
  // The memory file carries the ring's name without the leading slash, as its label.
  const char* label = name[0] == '/' ? name + 1 : name;
  const int ringFd = memfd_create(label, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (ringFd < 0) {
    log().error("memfd_create %{public}s: %{public}s", name, std::strerror(errno));
    return -1;
  }
  fchmod(ringFd, 0600);
  if (ftruncate(ringFd, static_cast<off_t>(geometry->total_bytes)) != 0) {
    log().error("ftruncate %{public}s: %{public}s", name, std::strerror(errno));
    discardRing(ringFd, nullptr, 0);
    return -1;
  }
  // From here on no holder can shrink or grow the object, and nobody can lift the seals.
  if (fcntl(ringFd, F_ADD_SEALS, kRingSeals) != 0 ||
      !sealedAtSize(ringFd, geometry->total_bytes)) {
    log().error("seal %{public}s: %{public}s", name, std::strerror(errno));
    discardRing(ringFd, nullptr, 0);
    return -1;
  }
  NVRingHeader* map = nullptr;
  if (nv_ring_map(ringFd, geometry->total_bytes, true, &map) != 0) {
    log().error("mmap %{public}s: %{public}s", name, std::strerror(errno));
    discardRing(ringFd, nullptr, 0);
    return -1;
  }
  // A new object reads as zeros, so every slot starts silent.
  nv_ring_header_init(map, geometry, 1);
  if (nv_ring_session_key_fill(map) != 0) {
    log().error("getentropy session_key: %{public}s", std::strerror(errno));
    discardRing(ringFd, map, geometry->total_bytes);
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
    discardRing(rings->cap_fd, rings->cap_hdr, rings->map_bytes);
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

int ring_renew(nv_broker_rings* rings) {
  if (rings == nullptr || rings->out_hdr == nullptr) return -1;
  nv_broker_rings fresh;
  if (ring_setup(&fresh, rings->out_hdr->frame_count) != 0) return -1;
  // The count of attachments goes on across rings, so that status never shows it going back.
  fresh.out_hdr->generation.store(rings->out_hdr->generation.load());
  ring_teardown(rings);
  *rings = fresh;
  return 0;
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
}

int ring_open_out_readonly(const nv_broker_rings* rings) {
  if (rings == nullptr || rings->out_fd < 0) {
    errno = EBADF;
    return -1;
  }
  // A fresh open of the same memory file, read-only: its seals and size come with it.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", rings->out_fd);
  return open(path, O_RDONLY | O_CLOEXEC);
}

uint64_t ring_out_identity(const nv_broker_rings* rings) {
  struct stat st {};
  if (rings == nullptr || rings->out_fd < 0 || fstat(rings->out_fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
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
