// Logging a failure that repeats: the first time, whenever its text changes, and otherwise at most
// once per interval, with the count of repeats held back since it last went out. Keeps a log that
// a retry loop writes to from growing by a line per retry.
//
//   RepeatGate gate(std::chrono::seconds(60));
//   uint64_t held = 0;
//   if (gate.pass(text, clock.now(), &held)) log(text, held);
//   ...                                   // on success: gate.reset(), so the next failure shows
//
// Not thread-safe: one owner (a serial queue or one thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nv::log {

class RepeatGate {
 public:
  explicit RepeatGate(std::chrono::nanoseconds interval) : interval_(interval) {}

  // Whether to log `text` now (time `now` on any monotonic time line). *held (when present)
  // receives how many identical texts were held back since it last went out.
  bool pass(std::string_view text, std::chrono::nanoseconds now, uint64_t* held = nullptr) {
    if (held != nullptr) *held = 0;
    if (last_ && text == *last_ && now - lastAt_ < interval_) {
      ++held_;
      return false;
    }
    if (held != nullptr && last_ && text == *last_) *held = held_;
    last_ = std::string(text);
    lastAt_ = now;
    held_ = 0;
    return true;
  }
  // Forgets the last text: the next one goes out whatever it says.
  void reset() {
    last_.reset();
    held_ = 0;
  }

 private:
  std::chrono::nanoseconds interval_;
  std::optional<std::string> last_;
  std::chrono::nanoseconds lastAt_{0};
  uint64_t held_ = 0;
};

}  // namespace nv::log
