// The gate for repeated failure lines: first and changed texts pass, repeats pass once per
// interval with the count held back, and a reset lets the next one out.
#include "Platform/Log/repeat_gate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(RepeatGate, PassesChangesAtOnceAndRepeatsOncePerIntervalWithTheirCount) {
  nv::log::RepeatGate gate(60s);
  struct Step {
    const char* text;
    std::chrono::seconds at;
    bool passes;
    uint64_t held;
  };
  const Step steps[] = {
      {"no broker", 0s, true, 0},    {"no broker", 1s, false, 0},  {"no broker", 59s, false, 0},
      {"no broker", 60s, true, 2},   // a minute after it last went out, with the two held back
      {"no broker", 61s, false, 0},  {"timeout", 62s, true, 0},    // changed: at once
      {"no broker", 63s, true, 0},   // changed back: at once, and nothing was held of it
  };
  for (const Step& s : steps) {
    uint64_t held = 99;
    EXPECT_EQ(gate.pass(s.text, s.at, &held), s.passes) << s.text << " at " << s.at.count();
    EXPECT_EQ(held, s.held) << s.text << " at " << s.at.count();
  }
  gate.reset();
  EXPECT_TRUE(gate.pass("no broker", 64s));
}

}  // namespace
