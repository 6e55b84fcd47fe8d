// Waiting in a test for something another thread or process brings about, with a deadline
// generous enough for a loaded machine rather than a fixed sleep.
#pragma once

#include <chrono>
#include <functional>

namespace nv::test {

// Polls condition every 20 ms; false when the timeout passes first.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace nv::test
