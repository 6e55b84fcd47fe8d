// The output ring's hand-over between its two writers (the DSP thread and the silence producer):
// a writer is "in a hop" from the moment it decides to write until it has published the hop's
// write_index. Disabling a writer waits until it is out of its hop, so the other writer, enabled
// next, starts from a write_index that nobody else will store again.
//
//   writer thread:  if (gate.enter()) { write slot; store write_index; gate.leave(); }
//   controller:     gate.disable();   // returns once no hop of this writer is in flight
//                   other.enable();
//
// enter() and disable() use sequentially consistent order on both flags: either the writer sees
// the writer disabled, or disable() sees the hop in flight and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace nv::engine {

class WriterGate {
 public:
  // Enables or disables the writer; true when the value changed. Disabling returns only after
  // any hop in flight has been published. Never from the writer thread.
  bool set(bool enabled) {
    const bool changed = enabled_.exchange(enabled) != enabled;
    if (!enabled) {
      while (in_hop_.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return changed;
  }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  // Writer thread: true when enabled, and then the writer is in a hop until leave().
  bool enter() {
    in_hop_.store(true);
    if (enabled_.load()) return true;
    in_hop_.store(false, std::memory_order_release);
    return false;
  }
  void leave() { in_hop_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<bool> in_hop_{false};
};

}  // namespace nv::engine
