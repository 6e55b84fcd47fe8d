/*
 * Tests the step function that picks the daemon's next state, together with the two helpers that
 * keep the cooling deadline. A table of single steps pins which input wins when several compete.
 * The timed tests then feed each result back in on a manual clock, so thirty seconds of cooling
 * pass without waiting. Each poll computes the state first, derives the deadline from that new
 * state, and leaves the deadline to be compared with the clock on the next poll.
 */
#include "Daemon/daemon_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "Platform/Dispatch/Clock.h"

namespace nv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr nv_daemon_state S = NV_DAEMON_SUSPENDED, I = NV_DAEMON_IDLE,
                          U = NV_DAEMON_IDLE_UNATTACHED, W = NV_DAEMON_WARMING,
                          R = NV_DAEMON_RUNNING, C = NV_DAEMON_COOLING;

// One step with no history behind it. The inputs are filled by position, so the rows depend on the
// field order of nv_daemon_inputs: {true, false, true, 1, false} reads as on the console, refused,
// attached, one client, deadline not reached.
struct Row {
  nv_daemon_state from;
  nv_daemon_inputs in;  // console_active, not_refused, attached, external_clients, cooling_expired
  nv_daemon_state to;
  // Printed when the row fails, since the loop over the table gives the same source line for every
  // row.
  const char* rule;
};

// One row per rule of the step function, tie-breaks included.
const Row kRows[] = {
    // Leaving the console or being refused wins over everything, from every state.
    {R, {false, true, true, 3, false}, S, "running, console lost"},
    {I, {false, true, true, 0, false}, S, "idle, console lost"},
    {C, {true, false, true, 2, true}, S, "cooling, refused with clients and deadline"},
    {W, {true, false, true, 1, false}, S, "warming, refused"},
    {S, {false, false, false, 0, false}, S, "suspended stays while off console"},
    {static_cast<nv_daemon_state>(9),
     {false, true, true, 1, false},
     S,
     "unknown value, console lost"},
    // Suspended always passes through Idle, attached or not.
    {S, {true, true, false, 0, false}, I, "suspended, unattached"},
    {S, {true, true, true, 5, true}, I, "suspended, attached with clients"},
    // Idle.
    {I, {true, true, false, 4, false}, U, "idle, lost attachment beats a client"},
    {I, {true, true, true, 1, false}, W, "idle, a client"},
    {I, {true, true, true, 0, false}, I, "idle, no client"},
    {I, {true, true, true, -1, false}, I, "idle, negative count is no client"},
    // Idle-Unattached.
    {U, {true, true, true, 0, false}, I, "unattached, attached again"},
    {U, {true, true, false, 3, true}, U, "unattached, still unattached"},
    // Warming lasts one step.
    {W, {true, true, false, 1, false}, U, "warming, lost attachment"},
    {W, {true, true, true, 0, false}, R, "warming, client gone still runs"},
    {W, {true, true, true, 2, false}, R, "warming, client present"},
    // Running.
    {R, {true, true, false, 2, false}, U, "running, lost attachment beats clients"},
    {R, {true, true, true, 1, false}, R, "running, client"},
    {R, {true, true, true, 0, true}, C, "running, last client left"},
    {R, {true, true, true, -3, false}, C, "running, negative count"},
    // Cooling: lost attachment beats a client, a client beats an expired deadline.
    {C, {true, true, false, 0, true}, U, "cooling, lost attachment with deadline"},
    {C, {true, true, false, 2, false}, U, "cooling, lost attachment with client"},
    {C, {true, true, true, 2, true}, R, "cooling, client beats expired deadline"},
    {C, {true, true, true, 0, true}, I, "cooling, deadline expired"},
    {C, {true, true, true, 0, false}, C, "cooling, deadline not reached"},
    // Values outside the enumeration.
    {static_cast<nv_daemon_state>(9), {true, true, false, 0, false}, I, "unknown value"},
    {static_cast<nv_daemon_state>(0xFFFFFFFF), {true, true, true, 1, true}, I, "largest value"},
};

// EXPECT rather than ASSERT lets the loop go on, so one run reports every broken rule.
TEST(DaemonStateMachine, EveryRuleGivesItsNextState) {
  for (const Row& row : kRows) {
    EXPECT_EQ(nv_daemon_next(row.from, &row.in), row.to) << row.rule;
  }
}

// The numbers are written out instead of using the enumerators, so a change in which number
// carries which name fails here. 6 is the first value past Cooling, where a lookup with a wrong
// bound would go astray.
TEST(DaemonStateMachine, NamesCoverEveryStateAndUnknownValues) {
  const std::pair<uint32_t, const char*> names[] = {
      {0, "Suspended"}, {1, "Idle"},    {2, "Idle-Unattached"},
      {3, "Warming"},   {4, "Running"}, {5, "Cooling"},
      {6, "Unknown"},   {9, "Unknown"}, {0xFFFFFFFF, "Unknown"}};
  for (const auto& [value, name] : names) EXPECT_STREQ(nv_daemon_state_name(value), name) << value;
}

// With the clock at 100 s, entering Cooling gives 100 + 30 = 130 s. A deadline of 110 s that
// already exists is kept; if each poll renewed it, cooling would never end.
TEST(CoolingDeadline, IsSetOnEntryKeptWhileCoolingAndClearedOtherwise) {
  const MonotonicTime now = 100s;
  EXPECT_EQ(nextCoolingDeadline(C, std::nullopt, now), std::optional<MonotonicTime>(130s));
  EXPECT_EQ(nextCoolingDeadline(C, MonotonicTime(110s), now), std::optional<MonotonicTime>(110s));
  // An existing deadline is passed in to show that it is dropped, since one left over would cut
  // the next cooling short.
  for (nv_daemon_state other : {S, I, U, W, R}) {
    EXPECT_EQ(nextCoolingDeadline(other, MonotonicTime(110s), now), std::nullopt) << other;
  }
  // Without a deadline nothing expires. Otherwise expiry starts at the exact instant named: 1 ns
  // before it is too early, equality is enough.
  EXPECT_FALSE(coolingExpired(std::nullopt, now));
  EXPECT_FALSE(coolingExpired(MonotonicTime(now + 1ns), now));
  EXPECT_TRUE(coolingExpired(MonotonicTime(now), now));
  EXPECT_TRUE(coolingExpired(MonotonicTime(now - 1s), now));
}

// Drives the machine as the controller does: one evaluation per 0.25 s poll on a manual clock,
// the deadline kept after each stored state.
class Evaluator {
 public:
  // The clock is shared with the test by reference, so both read the same time, and it must
  // outlive this object.
  explicit Evaluator(dispatch::ManualClock& clock) : clock_(clock) {}
  // Time moves before the evaluation, and expiry is judged by the deadline the previous poll left.
  // The console and refusal inputs stay favourable, so only attachment, clients and time drive the
  // machine.
  nv_daemon_state poll(bool attached, int32_t clients) {
    clock_.advance(250ms);
    const nv_daemon_inputs in{true, true, attached, clients,
                              coolingExpired(deadline_, clock_.now())};
    state_ = nv_daemon_next(state_, &in);
    // Must follow the state update: the new state decides whether a deadline is started, kept or
    // cleared.
    deadline_ = nextCoolingDeadline(state_, deadline_, clock_.now());
    return state_;
  }
  nv_daemon_state state() const { return state_; }

 private:
  dispatch::ManualClock& clock_;
  nv_daemon_state state_ = NV_DAEMON_SUSPENDED;
  std::optional<MonotonicTime> deadline_;
};

// Cooling is entered with a deadline 30 s ahead. At 0.25 s a poll, the 120th poll after that lands
// exactly on it, and because equality counts as expired, that poll already gives Idle.
TEST(CoolingDeadline, LastClientLeavingCoolsForThirtySecondsThenIdles) {
  dispatch::ManualClock clock;
  Evaluator e(clock);
  EXPECT_EQ(e.poll(true, 0), I);
  EXPECT_EQ(e.poll(true, 1), W);
  EXPECT_EQ(e.poll(true, 1), R);
  EXPECT_EQ(e.poll(true, 0), C);
  const auto enteredCooling = clock.now();
  while (e.poll(true, 0) == C) {
    // Stops the loop if cooling never ends; on a manual clock it would otherwise spin for ever.
    ASSERT_LE(clock.now() - enteredCooling, 31s);
  }
  EXPECT_EQ(e.state(), I);
  EXPECT_EQ(clock.now() - enteredCooling, 30s);  // honoured at the first poll at or past it
}

TEST(CoolingDeadline, ClientReturningWithinThePeriodResumesWithoutWarmingAndRestartsTheCount) {
  dispatch::ManualClock clock;
  Evaluator e(clock);
  // These three polls walk from Suspended through Idle and Warming to Running.
  e.poll(true, 0);
  e.poll(true, 1);
  e.poll(true, 1);
  ASSERT_EQ(e.poll(true, 0), C);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(e.poll(true, 0), C);  // 10 s
  EXPECT_EQ(e.poll(true, 2), R);
  ASSERT_EQ(e.poll(true, 0), C);
  // This is 10.5 s after the first entry: 40 polls, one with clients and one without. The old
  // deadline would leave only 19.5 s, so the 30 s expected below prove it was cleared while
  // Running.
  const auto enteredAgain = clock.now();
  while (e.poll(true, 0) == C) {
  }
  EXPECT_EQ(clock.now() - enteredAgain, 30s);  // a fresh period, not the rest of the old one
}

}  // namespace
}  // namespace nv::daemon
