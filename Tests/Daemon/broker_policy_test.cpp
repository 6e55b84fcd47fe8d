/*
 * Checks the rules that decide when a daemon off the console, or refused there, asks the broker
 * again. Free functions give the interval and classify replies; the probe object counts polls
 * through tick, and its caller must report each outcome with probed, since that is what lengthens
 * or resets the wait.
 */
#include "Daemon/broker_policy.h"

#include <gtest/gtest.h>

namespace nv::daemon {
namespace {

TEST(BrokerPolicy, ProbeIntervalBacksOffFromTwoToThirtySeconds) {
  // The wait is 8 ticks doubled per attempt and capped at 120: attempt 3 gives 64, while attempt 4
  // would give 128 and is cut. Negative attempts count as 0, and 1000 must not overflow.
  const struct { int64_t attempt, ticks; } cases[] = {
      {-3, 8}, {0, 8}, {1, 16}, {2, 32}, {3, 64}, {4, 120}, {7, 120}, {8, 120}, {1000, 120}};
  for (const auto& c : cases) {
    EXPECT_EQ(nuvroBrokerProbeIntervalTicks(c.attempt), c.ticks) << "attempt " << c.attempt;
  }
}

TEST(BrokerPolicy, ReattachOnlyOnTheConsoleUnrefusedDetachedAndNotQuiescing) {
  EXPECT_TRUE(nuvroShouldReattach(true, false, false, false));
  EXPECT_FALSE(nuvroShouldReattach(false, false, false, false));
  EXPECT_FALSE(nuvroShouldReattach(true, true, false, false));
  EXPECT_FALSE(nuvroShouldReattach(true, false, true, false));
  EXPECT_FALSE(nuvroShouldReattach(true, false, false, true));
}

TEST(BrokerPolicy, RefusalTextsMatchWholeAndCaseSensitive) {
  EXPECT_TRUE(nuvroIsNonConsoleRefusal("not_console_user"));
  EXPECT_FALSE(nuvroIsNonConsoleRefusal(std::nullopt));
  EXPECT_FALSE(nuvroIsNonConsoleRefusal("Not_console_user"));
  EXPECT_TRUE(nuvroIsConsoleRestartReply("broker_restarting"));
  EXPECT_FALSE(nuvroIsConsoleRestartReply("broker_restarting "));
  EXPECT_FALSE(nuvroIsConsoleRestartReply(std::nullopt));
}

TEST(BrokerPolicy, TickWantsNoProbeWhileAttachedQuiescingOrOnTheConsole) {
  const struct { bool console, refused, attached, quiescing; } cases[] = {
      {false, false, true, false}, {false, true, false, true}, {true, false, false, false}};
  for (const auto& c : cases) {
    // Both counters start above zero so that the reset is visible.
    NuvroBrokerProbe probe{5, 3};
    EXPECT_FALSE(probe.tick(c.console, c.refused, c.attached, c.quiescing));
    EXPECT_EQ(probe.ticks, 0);
    EXPECT_EQ(probe.attempts, 0);
  }
}

TEST(BrokerPolicy, FailingProbesComeAfter8Then16324And120Polls) {
  NuvroBrokerProbe probe;
  std::vector<int> gaps;
  int since = 0;
  // The loop is exactly as long as the six gaps together, 360 polls, so the last probe falls on
  // the final poll.
  for (int poll = 0; poll < 8 + 16 + 32 + 64 + 120 + 120; ++poll) {
    ++since;
    if (probe.tick(false, false, false, false)) {
      gaps.push_back(since);
      since = 0;
      probe.probed(false);
    }
  }
  EXPECT_EQ(gaps, (std::vector<int>{8, 16, 32, 64, 120, 120}));
}

TEST(BrokerPolicy, RefusedRestartsTheCountAndAnAttachClearsAttempts) {
  NuvroBrokerProbe probe;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(probe.tick(true, true, false, false));
  probe.refused();
  // Had the five earlier polls still counted, the third of these would have probed.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(probe.tick(true, true, false, false));
  EXPECT_TRUE(probe.tick(true, true, false, false));
  probe.probed(false);
  EXPECT_EQ(probe.attempts, 1);
  probe.probed(true);
  EXPECT_EQ(probe.attempts, 0);
}

}  // namespace
}  // namespace nv::daemon
