/*
 * Sets up the shared ring and moves audio frames through it. create() lays out a header, the input
 * samples and the output samples in an anonymous memory file, and map() attaches to such a file
 * after checking its header against its size. The read and write calls turn a sample time into a
 * ring position and split the copy at the end. They move samples only: readers learn of new input
 * through publishCycle(), which has to come after writeInput().
 */
#include "Platform/Audio/Base/io_ring.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

namespace nv::audio {
namespace {

// Must stay a power of two, because copyIn and copyOut find the position by masking with cap - 1.
constexpr uint32_t kCapacityFrames = 16384;  // 341 ms at 48 kHz: many cycles of slack
// Room kept for IoRingHeader, whose last field starts at byte 128. Samples begin right after it.
constexpr size_t kHeaderBytes = 256;
constexpr uint32_t kMaxChannels = 64;

// Size of the whole mapping: with 2 input and 2 output channels it is 256 + 16384 * 4 * 4 = 262400
// bytes.
size_t ringBytes(uint32_t cap, uint32_t in, uint32_t out) {
  return kHeaderBytes + size_t(cap) * (in + out) * sizeof(float);
}

}  // namespace

IoRing::~IoRing() { unmap(); }

bool IoRing::create(uint32_t inputChannels, uint32_t outputChannels, uint32_t cycleFrames,
                    double sampleRate) {
  unmap();
  // A cycle may be at most 4096 frames, so the ring holds at least four cycles.
  if (inputChannels > kMaxChannels || outputChannels > kMaxChannels || cycleFrames == 0 ||
      cycleFrames > kCapacityFrames / 4)
    return false;
  int fd = ::memfd_create("nuvro-audio-io", MFD_CLOEXEC);
  if (fd < 0) return false;
  const size_t bytes = ringBytes(kCapacityFrames, inputChannels, outputChannels);
  // The file grows from empty and the new bytes read as zero, so both sample areas start out
  // silent.
  if (::ftruncate(fd, off_t(bytes)) != 0) {
    ::close(fd);
    return false;
  }
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  auto* h = new (p) IoRingHeader{};
  h->magic = IoRingHeader::kMagic;
  h->version = IoRingHeader::kVersion;
  h->capacityFrames = kCapacityFrames;
  h->inputChannels = inputChannels;
  h->outputChannels = outputChannels;
  h->cycleFrames = cycleFrames;
  h->sampleRate = sampleRate;
  // Members are set only after every step has succeeded, so a failed create leaves the ring
  // unmapped.
  fd_ = fd;
  bytes_ = bytes;
  header_ = h;
  input_ = reinterpret_cast<float*>(static_cast<char*>(p) + kHeaderBytes);
  output_ = input_ + size_t(kCapacityFrames) * inputChannels;
  return true;
}

bool IoRing::map(int fd) {
  unmap();
  struct stat st {};
  // The size is checked before mapping, so that the header fields read below lie inside the file.
  if (fd < 0 || ::fstat(fd, &st) != 0 || size_t(st.st_size) < kHeaderBytes) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  auto* h = static_cast<IoRingHeader*>(p);
  // The counts in the header later serve as strides and wrap points for the copies, so the file
  // size has to match them exactly.
  const bool ok = h->magic == IoRingHeader::kMagic && h->version == IoRingHeader::kVersion &&
                  h->capacityFrames == kCapacityFrames && h->inputChannels <= kMaxChannels &&
                  h->outputChannels <= kMaxChannels && h->cycleFrames > 0 &&
                  h->cycleFrames <= kCapacityFrames / 4 &&
                  size_t(st.st_size) == ringBytes(h->capacityFrames, h->inputChannels, h->outputChannels);
  if (!ok) {
    ::munmap(p, size_t(st.st_size));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  bytes_ = size_t(st.st_size);
  header_ = h;
  input_ = reinterpret_cast<float*>(static_cast<char*>(p) + kHeaderBytes);
  output_ = input_ + size_t(h->capacityFrames) * h->inputChannels;
  return true;
}

// Works in any state and may be repeated, since the members return to their empty values. The
// header sits at the start of the mapping, so its address is the one to unmap.
void IoRing::unmap() {
  if (header_ != nullptr) ::munmap(header_, bytes_);
  if (fd_ >= 0) ::close(fd_);
  header_ = nullptr;
  input_ = output_ = nullptr;
  fd_ = -1;
  bytes_ = 0;
}

void IoRing::copyIn(float* base, uint32_t cap, uint32_t ch, uint64_t t, const float* src, uint32_t n) {
  if (ch == 0) return;
  n = std::min(n, cap);
  // With cap 16384, t = 16380 and n = 10, at is 16380 and first is 4. The other 6 frames go to the
  // start of the ring.
  uint32_t at = uint32_t(t & (cap - 1));
  uint32_t first = std::min(n, cap - at);
  std::memcpy(base + size_t(at) * ch, src, size_t(first) * ch * sizeof(float));
  if (n > first) std::memcpy(base, src + size_t(first) * ch, size_t(n - first) * ch * sizeof(float));
}

void IoRing::copyOut(const float* base, uint32_t cap, uint32_t ch, uint64_t t, float* dst, uint32_t n) {
  if (ch == 0) return;
  // When n is cut, the rest of dst keeps its old content.
  n = std::min(n, cap);
  uint32_t at = uint32_t(t & (cap - 1));
  uint32_t first = std::min(n, cap - at);
  std::memcpy(dst, base + size_t(at) * ch, size_t(first) * ch * sizeof(float));
  if (n > first) std::memcpy(dst + size_t(first) * ch, base, size_t(n - first) * ch * sizeof(float));
}

// Needs a mapped ring, as header_ is used without a check. The same holds for the three calls
// below and for publishCycle.
void IoRing::writeInput(uint64_t t, const float* src, uint32_t frames) {
  copyIn(input_, header_->capacityFrames, header_->inputChannels, t, src, frames);
}
void IoRing::readInput(uint64_t t, float* dst, uint32_t frames) const {
  copyOut(input_, header_->capacityFrames, header_->inputChannels, t, dst, frames);
}
// Does not advance outputEnd. The writer stores that itself through header() once the frames are
// in place.
void IoRing::writeOutput(uint64_t t, const float* src, uint32_t frames) {
  copyIn(output_, header_->capacityFrames, header_->outputChannels, t, src, frames);
}
void IoRing::readOutput(uint64_t t, float* dst, uint32_t frames) const {
  copyOut(output_, header_->capacityFrames, header_->outputChannels, t, dst, frames);
}

void IoRing::publishCycle(uint64_t inputEnd, uint64_t hostTime) {
  // Stored before inputEnd, whose release order carries it along: a reader that acquires the new
  // inputEnd also sees this host time or a later one.
  header_->cycleHostTime.store(hostTime, std::memory_order_relaxed);
  header_->inputEnd.store(inputEnd, std::memory_order_release);
  // The count changes before the wake, so a client about to sleep on the old value finds the word
  // different and returns at once.
  header_->seq.fetch_add(1, std::memory_order_release);
  futexWakeAll(&header_->seq);
}

// Makes one system call and does not report why it returned, so the caller has to read the word
// again. The timeout is relative: 1500000000 ns becomes 1 s and 500000000 ns. The private futex
// flag is left out because the word is shared between processes.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, uint64_t timeoutNs) {
  timespec ts{time_t(timeoutNs / 1000000000ull), long(timeoutNs % 1000000000ull)};
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace nv::audio
