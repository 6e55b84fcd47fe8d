// Following the output ring and serving clients from the timeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Driver/RingReader.h"
#include "test_ring.h"

namespace nv::driver::test {
namespace {

std::vector<float> counting(uint64_t from, uint32_t n) {
  std::vector<float> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = float(from + i);
  return v;
}

struct Read {
  int result;
  std::vector<float> samples;
};

// A reader following a 64-slot ring that the test writes; read() asks for n samples (the buffer
// starts non-zero so that silence shows).
class RingReaderTest : public ::testing::Test {
 protected:
  Read read(uint32_t n) {
    Read r{0, std::vector<float>(n, 9.0f)};
    r.result = reader.read(r.samples.data(), n);
    return r;
  }
  TestRing ring;
  RingReader reader{ring.header(), ring.size()};
};

TEST(RingReader, InvalidGeometryGivesSilenceAndUnderrunOnEveryRead) {
  TestRing ring;
  ring.writeCountingHops(4);
  // Zero slots, and a mapping shorter than the geometry.
  ring.header()->frame_count = 0;
  RingReader noSlots(ring.header(), ring.size());
  ring.header()->frame_count = 64;
  RingReader shortMap(ring.header(), ring.size() - 1);
  for (RingReader* r : {&noSlots, &shortMap}) {
    EXPECT_FALSE(r->valid());
    std::vector<float> out(100, 7.0f);
    EXPECT_EQ(r->read(out.data(), 100), kReadUnderrun);
    EXPECT_EQ(out, std::vector<float>(100, 0.0f));
  }
}

// A reader starts with a margin of three complete hops behind the writer (fewer when fewer have
// been written), so that the first host cycles do not depend on the writer's next hop.
TEST_F(RingReaderTest, FirstPullStartsThreeHopsBehindTheNewest) {
  struct Case {
    uint32_t written;
    uint64_t firstHop;
  };
  for (const Case c : {Case{5, 2}, Case{3, 0}, Case{2, 0}, Case{1, 0}}) {
    TestRing fresh;
    fresh.writeCountingHops(c.written);
    RingReader r(fresh.header(), fresh.size());
    std::vector<float> out(480);
    EXPECT_EQ(r.read(out.data(), 480), kReadOK) << c.written;
    EXPECT_EQ(out, counting(c.firstHop * 480, 480)) << c.written;
    EXPECT_EQ(r.pendingCount(), 0u) << c.written;
    EXPECT_EQ(r.readSeq(), c.firstHop + 1) << c.written;
  }
}

TEST_F(RingReaderTest, ANewGenerationRestartsWithTheSameMargin) {
  ring.writeCountingHops(4);
  ASSERT_EQ(read(100).result, kReadOK);
  ring.writeCountingHops(20);  // hops 4 .. 23
  ring.header()->generation.store(2);
  const Read r = read(480);
  EXPECT_EQ(r.result, kReadOK);
  EXPECT_EQ(r.samples, counting(21 * 480, 480)) << "pending dropped, three hops behind 24";
}

TEST_F(RingReaderTest, GenerationChangeWithEmptyRingIsUnderrunAndDropsPending) {
  ring.writeCountingHops(2);
  ASSERT_EQ(read(100).result, kReadOK);
  EXPECT_EQ(reader.pendingCount(), 380u);
  ring.header()->generation.store(2);
  ring.header()->write_index.store(0);
  EXPECT_EQ(reader.pull_slot(), kReadUnderrun);
  EXPECT_EQ(reader.pendingCount(), 0u);
}

// Overtaken, the reader restarts with the same margin as at its start: three hops behind.
TEST_F(RingReaderTest, WriterAWholeRingAheadIsOverrunWithSilenceAndResyncsBehindTheWriter) {
  ring.writeCountingHops(1);
  ASSERT_EQ(read(480).result, kReadOK);
  ring.writeCountingHops(64);  // hops 1 .. 64: a whole ring ahead of the reader
  const Read lapped = read(480);
  EXPECT_EQ(lapped.result, kReadOverrun);
  EXPECT_EQ(lapped.samples, std::vector<float>(480, 0.0f));
  EXPECT_EQ(reader.readSeq(), ring.header()->write_index.load() - 3);
  // The three newest complete hops follow at once, then the next one written.
  ring.writeCountingHops(1);
  for (uint64_t hop : {62u, 63u, 64u, 65u}) {
    const Read next = read(480);
    EXPECT_EQ(next.result, kReadOK) << hop;
    EXPECT_EQ(next.samples, counting(hop * 480, 480)) << hop;
  }
}

TEST_F(RingReaderTest, WriteIndexGoingBackwardsIsOverrun) {
  ring.writeCountingHops(10);
  ASSERT_EQ(read(480).result, kReadOK);
  ring.header()->write_index.store(5);
  EXPECT_EQ(read(480).result, kReadOverrun);
  EXPECT_EQ(reader.readSeq(), 2u);
  ring.header()->write_index.store(1);
  EXPECT_EQ(read(480).result, kReadOverrun);
  EXPECT_EQ(reader.readSeq(), 0u) << "no further back than the first hop";
}

// A writer that stopped and comes back without catching up (it lost the time) would leave the
// reader playing each hop as it lands, with no slack left; the silence already playing waits
// for the margin instead.
TEST_F(RingReaderTest, AfterFindingTheRingEmptyTheReaderWaitsForItsMarginAgain) {
  ring.writeCountingHops(3);
  for (uint64_t hop = 0; hop < 3; ++hop) ASSERT_EQ(read(480).samples, counting(hop * 480, 480));
  EXPECT_EQ(read(480).result, kReadUnderrun);  // empty: the writer has stopped
  for (uint32_t more = 1; more < 3; ++more) {
    ring.writeCountingHops(1);
    const Read r = read(480);
    EXPECT_EQ(r.result, kReadUnderrun) << more;
    EXPECT_EQ(r.samples, std::vector<float>(480, 0.0f)) << more;
  }
  ring.writeCountingHops(1);
  EXPECT_EQ(read(480).samples, counting(3 * 480, 480));
  EXPECT_EQ(reader.readSeq(), 4u);
  // A read that ran short is not an empty ring: the next hop plays as soon as it lands.
  EXPECT_EQ(read(1440).result, kReadUnderrun);  // hops 4 and 5, then nothing
  ring.writeCountingHops(1);
  EXPECT_EQ(read(480).samples, counting(6 * 480, 480));
}

TEST_F(RingReaderTest, PendingSamplesGoFirstAndTheRestStaysPending) {
  ring.writeCountingHops(1);
  ASSERT_EQ(read(1).result, kReadOK);  // synchronised to hop 0; 479 pending
  ring.writeCountingHops(2);
  // 479 pending + one hop = 959 >= 512: the second new hop is not pulled yet.
  const Read r = read(512);
  EXPECT_EQ(r.result, kReadOK);
  EXPECT_EQ(r.samples, counting(1, 512));
  EXPECT_EQ(reader.pendingCount(), 959u - 512u);
}

TEST_F(RingReaderTest, EmptyPendingAndTwoHopsGive512AndKeep448) {
  ring.writeCountingHops(1);
  ASSERT_EQ(read(480).result, kReadOK);
  ring.writeCountingHops(2);
  const Read r = read(512);
  EXPECT_EQ(r.result, kReadOK);
  EXPECT_EQ(r.samples, counting(480, 512));
  EXPECT_EQ(reader.pendingCount(), 448u);
}

TEST_F(RingReaderTest, OneHopForA512RequestIsUnderrunWithSilentTail) {
  ring.writeCountingHops(1);
  const Read r = read(512);
  EXPECT_EQ(r.result, kReadUnderrun);
  std::vector<float> want = counting(0, 480);
  want.resize(512, 0.0f);
  EXPECT_EQ(r.samples, want);
}

TEST(RingReader, WrapsAroundTheRingInOrder) {
  TestRing ring(4);
  ring.writeCountingHops(1);
  RingReader r(ring.header(), ring.size());
  std::vector<float> out(480);
  ASSERT_EQ(r.read(out.data(), 480), kReadOK);
  for (uint64_t hop = 1; hop < 11; ++hop) {
    ring.writeCountingHops(1);
    ASSERT_EQ(r.read(out.data(), 480), kReadOK) << hop;
    ASSERT_EQ(out, counting(hop * 480, 480)) << hop;
  }
}

// A call as host cycles of one hop each: per cycle the writer publishes what the script says
// (1 normally, 0 while it stalls, a burst when it catches up), then the host reads 480 samples.
// The lag is how many published hops the host has not heard yet after its read.
struct Call {
  const char* name;
  std::vector<uint32_t> script;  // hops published in each cycle
  uint64_t skips;                // samples the reader drops in the whole call
  uint64_t jumps;                // places where what the host hears skips ahead
  uint64_t finalLag;             // published hops not yet heard after the last read
};

// Stalls of five cycles (the last three, beyond the margin, play silence) at the given cycles,
// each caught up at once by the writer when it resumes.
std::vector<uint32_t> callWithStalls(std::initializer_list<uint32_t> starts) {
  std::vector<uint32_t> script(400, 1);
  for (uint32_t at : starts) {
    for (uint32_t i = at; i < at + 5; ++i) script[i] = 0;
    script[at + 5] = 6;
  }
  return script;
}

TEST(RingReaderDrift, AfterADropoutTheReaderReturnsToItsMarginAndJitterSkipsNothing) {
  std::vector<uint32_t> pairs(400);
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = i % 2 == 0 ? 2 : 0;
  const Call calls[] = {
      // Three hops behind before a pull, two after it.
      {"steady", std::vector<uint32_t>(400, 1), 0, 0, 2},
      // The writer's hops arrive in pairs: the backlog swings around the margin, which is jitter;
      // the last cycle publishes nothing.
      {"jittery writer", pairs, 0, 0, 1},
      // Each dropout's three silent cycles are skipped, and the call ends as the steady one.
      {"one dropout", callWithStalls({20}), 3 * 480, 1, 2},
      // The first dropout's surplus, not yet skipped, covers the second, which plays no silence.
      {"two dropouts in one window", callWithStalls({20, 30}), 3 * 480, 1, 2},
      {"two dropouts far apart", callWithStalls({20, 200}), 6 * 480, 2, 2},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    TestRing ring;
    ring.writeCountingHops(3);
    RingReader reader(ring.header(), ring.size());
    uint64_t written = 3;
    float last = -1.0f;
    uint64_t jumps = 0;
    std::vector<float> out(480);
    for (uint32_t publish : c.script) {
      ring.writeCountingHops(publish);
      written += publish;
      reader.read(out.data(), 480);
      for (float v : out) {
        if (v == 0.0f && last >= 0.0f) continue;  // silence while the writer stalls
        if (last >= 0.0f && v != last + 1.0f) ++jumps;
        last = v;
      }
    }
    EXPECT_EQ(reader.samplesSkipped(), c.skips);
    EXPECT_EQ(jumps, c.jumps);
    // A stall's silence is not kept as latency.
    EXPECT_EQ(written - (uint64_t(last) / 480 + 1), c.finalLag);
  }
}

// A call on a clock: the writer publishes hop j at 10 ms * (j - 4) plus its phase and jitter,
// and the host reads `count` samples every count / 48 ms. A stall holds the writer's hops back
// and then publishes them at once (a dropout), or makes the writer lose that time (every later
// hop that much later, as its content is), or makes the host lose it (no reads, then reads go on
// at the later time), or makes the host's reads in it late (each comes at its end; the reads
// after it keep their times). Every sample carries its number, so the latency of a sample is when
// the host plays it less when its hop was due. A listener's latency stays what it was at the
// start.
enum class Stall { kWriterCatchesUp, kWriterLosesTime, kHostLosesTime, kHostReadsLate };
struct StallAt {
  int64_t atUs, lengthUs;
  Stall kind;
};
struct TimedCall {
  const char* name;
  uint32_t count;    // samples per host read
  int64_t phaseUs;   // the writer's hops after the host's reads
  int64_t jitterUs;  // each hop up to this much late (a fixed pseudo-random pattern)
  std::vector<StallAt> stalls;
  uint64_t maxSteps;            // separate places where the reader skips or holds
  int64_t maxChangeUs = 2'000;  // latency at the end against the start (the reader's tolerance)
};

TEST(RingReaderDrift, LatencyReturnsToItsStartAfterDropoutsWhateverTheHostBuffer) {
  constexpr int64_t kRunUs = 20'000'000;
  constexpr auto kUp = Stall::kWriterCatchesUp;
  constexpr auto kLost = Stall::kWriterLosesTime;
  constexpr auto kHost = Stall::kHostLosesTime;
  constexpr auto kLate = Stall::kHostReadsLate;
  const TimedCall calls[] = {
      {"steady, 480", 480, 3'000, 0, {}, 0},
      {"steady, 512", 512, 7'300, 0, {}, 0},
      // Hops landing right at the host's reads, on either side of them.
      {"jitter across the reads, 512", 512, 10'640, 400, {}, 0},
      {"jitter across the reads, 480", 480, 9'900, 300, {}, 0},
      {"one dropout, 480", 480, 3'000, 200, {{5'000'000, 55'000, kUp}}, 1},
      {"one dropout, 512", 512, 4'100, 200, {{5'000'000, 47'300, kUp}}, 1},
      {"a dropout in the first window", 512, 4'100, 200, {{150'000, 61'000, kUp}}, 1},
      {"dropouts a second apart",
       512,
       2'500,
       200,
       {{4'000'000, 43'000, kUp}, {5'000'000, 70'000, kUp}, {9'000'000, 33'000, kUp}},
       3},
      {"two dropouts in one window",
       480,
       6'000,
       100,
       {{4'000'000, 52'000, kUp}, {4'200'000, 45'000, kUp}},
       2},
      {"a stall the margin covers", 512, 4'100, 200, {{5'000'000, 12'000, kUp}}, 0},
      {"the writer loses time", 512, 4'100, 200, {{5'000'000, 60'000, kLost}}, 1},
      {"a loss, then a dropout",
       512,
       4'100,
       200,
       {{5'000'000, 60'000, kLost}, {9'000'000, 50'000, kUp}},
       2},
      {"the host loses time", 512, 4'100, 200, {{5'000'000, 45'000, kHost}}, 1},
      // The first read comes after a hop that every later read comes before: the reader starts a
      // hop further on than where it then stays, which is no loss of margin to play back.
      {"the first read late, hops just after the reads", 480, 1'000, 0, {{0, 2'000, kLate}}, 0},
      // Before the reader has seen its lead for a few reads it knows it only to half a hop
      // around its start margin, whatever the phase: within a hop of where it started.
      {"a dropout in the first reads", 480, 9'900, 200, {{60'000, 47'000, kUp}}, 1, 10'000},
      // Reads of two hops and more run dry in the start margin's thinnest phase: the reader
      // gives itself the slack once, then returns there after a dropout.
      {"host reads of 1024, thin phase", 1024, 9'900, 200, {{3'000'000, 47'000, kUp}}, 2, 10'000},
  };
  for (const TimedCall& c : calls) {
    SCOPED_TRACE(c.name);
    TestRing ring(256);
    RingReader reader(ring.header(), ring.size());
    std::vector<int64_t> due;  // when each hop was due
    int64_t writerLostUs = 0, hostLostUs = 0;
    uint64_t nextHop = 0;
    std::vector<float> out(c.count);
    int64_t heard = -1, startLatency = INT64_MIN, latency = INT64_MIN;
    uint64_t steps = 0;
    for (int64_t r = 0;; ++r) {
      int64_t now = r * int64_t(c.count) * 1000 / 48 + hostLostUs;
      bool lateRead = false;  // its latency is the host's lateness, not the reader's
      for (const StallAt& s : c.stalls) {
        if (s.kind == Stall::kHostLosesTime && now >= s.atUs && now < s.atUs + s.lengthUs) {
          hostLostUs += s.atUs + s.lengthUs - now;
          now = s.atUs + s.lengthUs;
        }
        if (s.kind == Stall::kHostReadsLate && now >= s.atUs && now < s.atUs + s.lengthUs) {
          now = s.atUs + s.lengthUs;
          lateRead = true;
        }
      }
      if (now >= kRunUs) break;
      // Publish every hop whose time has come; four are out before the host's first read, as
      // from a daemon already running.
      for (;;) {
        const int64_t hopDue = c.phaseUs + (int64_t(nextHop) - 4) * 10'000 + writerLostUs;
        int64_t at = hopDue + int64_t((nextHop * 7919) % 13) * c.jitterUs / 12;
        bool lost = false;
        for (const StallAt& s : c.stalls) {
          if (hopDue < s.atUs || hopDue >= s.atUs + s.lengthUs) continue;
          if (s.kind == Stall::kWriterCatchesUp) at = std::max(at, s.atUs + s.lengthUs);
          lost = lost || s.kind == Stall::kWriterLosesTime;
        }
        if (lost) {  // this hop, and every later one, comes a hop later
          writerLostUs += 10'000;
          continue;
        }
        if (at > now) break;
        due.push_back(hopDue);
        ring.writeHop([](uint64_t sample) { return float(sample + 1); });
        ++nextHop;
      }
      const uint64_t before = reader.samplesSkipped() + reader.holds();
      reader.read(out.data(), c.count);
      if (reader.samplesSkipped() + reader.holds() != before) ++steps;
      for (uint32_t i = 0; i < c.count; ++i) {
        if (out[i] == 0.0f) continue;
        const int64_t sample = int64_t(out[i]) - 1;
        if (sample <= heard) ADD_FAILURE() << "sample " << sample << " heard again at read " << r;
        heard = sample;
        const int64_t dueUs = due[size_t(sample / 480)] + (sample % 480) * 1000 / 48;
        latency = now + int64_t(i) * 1000 / 48 - dueUs;
        if (startLatency == INT64_MIN && !lateRead) startLatency = latency;
      }
    }
    ASSERT_NE(startLatency, INT64_MIN);
    EXPECT_LE(std::abs(latency - startLatency), c.maxChangeUs)
        << "latency " << startLatency << " us at the start, " << latency << " at the end";
    EXPECT_LE(steps, c.maxSteps);
  }
}

// A fill function that hands out consecutive numbers and counts its calls.
struct CountingSource {
  uint64_t next = 0;
  int calls = 0;
  static void fill(void* ctx, float* dst, uint32_t n) {
    auto* s = static_cast<CountingSource*>(ctx);
    ++s->calls;
    for (uint32_t i = 0; i < n; ++i) dst[i] = float(s->next++);
  }
};

TEST(Timeline, NegativeStartGivesSilenceAndPullsNothing) {
  TimelineBuffer t;
  CountingSource src;
  std::vector<float> out(64, 1.0f);
  EXPECT_FALSE(ServeClientInput(t, -1, out.data(), 64, &CountingSource::fill, &src));
  EXPECT_EQ(out, std::vector<float>(64, 0.0f));
  EXPECT_EQ(src.calls, 0);
  EXPECT_FALSE(t.primed());
}

TEST(Timeline, ClientsOfOneCycleShareSamplesAndPullOnce) {
  TimelineBuffer t;
  CountingSource src;
  std::vector<float> a(480), b(480);
  EXPECT_TRUE(ServeClientInput(t, 1000, a.data(), 480, &CountingSource::fill, &src));
  EXPECT_TRUE(ServeClientInput(t, 1000, b.data(), 480, &CountingSource::fill, &src));
  EXPECT_EQ(a, b);
  EXPECT_EQ(src.next, 480u);
  // The next cycle continues the same sequence without a gap.
  EXPECT_TRUE(ServeClientInput(t, 1480, a.data(), 480, &CountingSource::fill, &src));
  EXPECT_EQ(a, counting(480, 480));
}

TEST(Timeline, GapAheadIsFilledWithConsecutiveRingSamples) {
  TimelineBuffer t;
  CountingSource src;
  std::vector<float> out(100);
  ASSERT_TRUE(ServeClientInput(t, 0, out.data(), 100, &CountingSource::fill, &src));
  ASSERT_TRUE(ServeClientInput(t, 150, out.data(), 100, &CountingSource::fill, &src));
  EXPECT_EQ(out, counting(150, 100));  // times 100..149 took ring samples too
  EXPECT_EQ(t.end(), 250);
}

TEST(Timeline, WrapCallsTheFillTwice) {
  TimelineBuffer t;
  CountingSource src;
  std::vector<float> out(480);
  ASSERT_TRUE(ServeClientInput(t, 16384 - 100, out.data(), 480, &CountingSource::fill, &src));
  EXPECT_EQ(src.calls, 2);
  EXPECT_EQ(out, counting(0, 480));
}

TEST(Timeline, RequestsOutsideTheHistoryRestartIt) {
  struct Case {
    const char* name;
    int64_t start;
  };
  for (const Case& c :
       {Case{"older than the history", 20000 - 16385}, Case{"far ahead", 20000 + 16385}}) {
    TimelineBuffer t;
    CountingSource src;
    std::vector<float> out(100);
    ASSERT_TRUE(ServeClientInput(t, 20000, out.data(), 100, &CountingSource::fill, &src));
    ASSERT_TRUE(ServeClientInput(t, c.start, out.data(), 100, &CountingSource::fill, &src))
        << c.name;
    EXPECT_EQ(t.end(), c.start + 100) << c.name;
    EXPECT_EQ(t.filled(), 100u) << c.name;
    EXPECT_EQ(out, counting(100, 100)) << c.name;
  }
}

TEST(Timeline, RequestLongerThanTheHistoryEndsInSilence) {
  TimelineBuffer t;
  CountingSource src;
  std::vector<float> out(16384 + 16, 3.0f);
  EXPECT_FALSE(
      ServeClientInput(t, 0, out.data(), uint32_t(out.size()), &CountingSource::fill, &src));
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 16384), counting(0, 16384));
  EXPECT_EQ(std::vector<float>(out.begin() + 16384, out.end()), std::vector<float>(16, 0.0f));
}

TEST(Timeline, ResetMakesTheNextRequestStartAfresh) {
  TimelineBuffer t;
  CountingSource src;
  std::vector<float> out(100);
  ASSERT_TRUE(ServeClientInput(t, 500, out.data(), 100, &CountingSource::fill, &src));
  ResetForNewSession(t);
  EXPECT_FALSE(t.primed());
  std::vector<float> again(100);
  EXPECT_FALSE(t.read(500, again.data(), 100));
  ASSERT_TRUE(ServeClientInput(t, 0, out.data(), 100, &CountingSource::fill, &src));
  EXPECT_EQ(out, counting(100, 100));
}

}  // namespace
}  // namespace nv::driver::test
