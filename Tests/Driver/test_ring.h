// A ring in an anonymous memory file, written by the test as the daemon would write the output
// ring: hops of known samples, the heartbeat, the generation and attached_pid. The driver gets
// read-only slots over it, as it would from the broker's descriptor.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Broker/ring_format.h"
#include "Driver/RingSlots.h"

namespace nv::driver::test {

class TestRing {
 public:
  // frameCount slots of the broker's geometry; the session key is filled with keyByte.
  explicit TestRing(uint32_t frameCount = 64, uint8_t keyByte = 1, uint32_t generation = 1) {
    nv_ring_geometry g{};
    nv_ring_geometry_compute(frameCount, &g);
    size_ = g.total_bytes;
    fd_ = ::memfd_create("nuvro-test-ring", MFD_CLOEXEC);
    if (fd_ < 0 || ::ftruncate(fd_, off_t(size_)) != 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return;
    header_ = static_cast<NVRingHeader*>(p);
    nv_ring_header_init(header_, &g, generation);
    std::memset(header_->session_key, keyByte, sizeof header_->session_key);
  }
  ~TestRing() {
    if (header_ != nullptr) ::munmap(header_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  TestRing(const TestRing&) = delete;
  TestRing& operator=(const TestRing&) = delete;

  NVRingHeader* header() const { return header_; }
  int fd() const { return fd_; }
  // Which ring this is, in the broker's terms ("current_out"): its memory file's inode.
  uint64_t identity() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? uint64_t(st.st_ino) : 0;
  }
  uint64_t size() const { return size_; }

  // Writes one hop whose samples are value(index * 480 + i), then publishes it.
  template <typename F>
  void writeHop(F value) {
    const uint64_t index = header_->write_index.load(std::memory_order_acquire);
    float* slot = nv_ring_slot(header_, index);
    for (uint32_t i = 0; i < kNVRingFrameSamps; ++i) slot[i] = value(index * kNVRingFrameSamps + i);
    header_->write_index.store(index + 1, std::memory_order_release);
  }
  // Hop n holds the sample numbers n*480 ... as floats (exact up to 2^24).
  void writeCountingHops(uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) writeHop([](uint64_t s) { return float(s); });
  }
  void beat() { header_->heartbeat.fetch_add(1, std::memory_order_relaxed); }

  // A read-only slot over this ring, as the driver would attach it (its outcome line logged, or
  // written into report).
  std::unique_ptr<RingSlot> slot(AttachReport* report = nullptr) const {
    return RingSlot::fromDescriptor(::dup(fd_), report);
  }

 private:
  int fd_ = -1;
  NVRingHeader* header_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace nv::driver::test
