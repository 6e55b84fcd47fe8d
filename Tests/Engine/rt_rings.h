// Private rings for the real-time engine's tests: an attachment whose capture and output rings
// live in ordinary memory, laid out as the broker lays out its rings, and a writer that plays
// the capture IOProc.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "Engine/ring_attach.h"

namespace nv::test {

struct PrivateAttach {
  explicit PrivateAttach(uint32_t slots = 64) {
    std::memset(static_cast<void*>(&attach), 0, sizeof(attach));
    attach.cap.fd = attach.out.fd = attach.out_fd = -1;
    EXPECT_EQ(nv_ring_private_init(&attach.cap, slots), 0);
    EXPECT_EQ(nv_ring_private_init(&attach.out, slots), 0);
    attach.hdr = attach.out.hdr;
    attach.map = attach.out.map;
    attach.map_bytes = attach.out.map_bytes;
    attach.payload_base = attach.out.payload_base;
    attach.frame_count = attach.out.frame_count;
    attach.slot_bytes = attach.out.slot_bytes;
    attach.frame_samps = attach.out.frame_samps;
    attach.sample_rate = attach.out.sample_rate;
  }
  ~PrivateAttach() {
    nv_ring_private_free(&attach.cap);
    nv_ring_private_free(&attach.out);
  }
  PrivateAttach(const PrivateAttach&) = delete;
  PrivateAttach& operator=(const PrivateAttach&) = delete;

  // Writes one hop into the capture ring as the capture does.
  void writeCapture(const float* hop) { writeHop(&attach.cap, hop); }
  static void writeHop(nv_ring* ring, const float* hop) {
    const uint64_t w = ring->hdr->write_index.load(std::memory_order_acquire);
    std::memcpy(nv_ring_slot_at(ring, w), hop, ring->frame_samps * sizeof(float));
    ring->hdr->write_index.store(w + 1, std::memory_order_release);
  }
  std::vector<float> outputHop(uint64_t index) const {
    const float* s = nv_ring_slot_at(&attach.out, index);
    return std::vector<float>(s, s + attach.out.frame_samps);
  }

  nv_attach attach;
};

// Energy of (out[i] - in[i - delay]) against that of in[i - delay], for i from `from` on, in dB:
// how far out is from the input `delay` samples late.
inline double delayedErrorDb(const float* out, const float* in, size_t n, size_t delay, size_t from) {
  double err = 0.0, ref = 0.0;
  for (size_t i = from; i < n; ++i) {
    const double d = static_cast<double>(out[i]) - in[i - delay];
    err += d * d;
    ref += static_cast<double>(in[i - delay]) * in[i - delay];
  }
  return 10.0 * std::log10(err / ref);
}

// Polls pred every millisecond until it holds or the timeout passes.
inline bool waitUntil(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace nv::test
