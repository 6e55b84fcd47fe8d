// Benchmark-only count of heap calls made by one thread: while a MallocCount is alive, every
// malloc, calloc, realloc and aligned allocation on its thread is counted, whoever makes it (the
// engine, the C++ runtime or ONNX Runtime inside its Run). Linking this file replaces the C
// allocator's entry points of the whole binary, forwarding to glibc's own.
//
//   nv::bench::MallocCount count;
//   nv_dsp_process_hop(...);
//   count.calls();  // heap calls since the count began
#pragma once

#include <cstdint>

namespace nv::bench {

class MallocCount {
 public:
  MallocCount();
  ~MallocCount();
  MallocCount(const MallocCount&) = delete;
  MallocCount& operator=(const MallocCount&) = delete;

  uint64_t calls() const;

 private:
  uint64_t start_;
};

}  // namespace nv::bench
