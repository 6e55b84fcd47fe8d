// Following the output ring and serving clients from the timeline.
#include <gtest/gtest.h>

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

TEST(RingReader, FirstPullStartsAtTheNewestCompleteHop) {
  TestRing ring;
  ring.writeCountingHops(5);
  RingReader r(ring.header(), ring.size());
  std::vector<float> out(480);
  EXPECT_EQ(r.read(out.data(), 480), kReadOK);
  EXPECT_EQ(out, counting(4 * 480, 480));
  EXPECT_EQ(r.readSeq(), 5u);
}

TEST(RingReader, GenerationChangeWithEmptyRingIsUnderrunAndDropsPending) {
  TestRing ring;
  ring.writeCountingHops(2);
  RingReader r(ring.header(), ring.size());
  std::vector<float> out(100);
  ASSERT_EQ(r.read(out.data(), 100), kReadOK);
  EXPECT_EQ(r.pendingCount(), 380u);
  ring.header()->generation.store(2);
  ring.header()->write_index.store(0);
  EXPECT_EQ(r.pull_slot(), kReadUnderrun);
  EXPECT_EQ(r.pendingCount(), 0u);
}

TEST(RingReader, WriterAWholeRingAheadIsOverrunWithSilenceAndResyncsToWriteIndex) {
  TestRing ring;
  ring.writeCountingHops(1);
  RingReader r(ring.header(), ring.size());
  std::vector<float> out(480);
  ASSERT_EQ(r.read(out.data(), 480), kReadOK);
  ring.writeCountingHops(64);
  out.assign(480, 5.0f);
  EXPECT_EQ(r.read(out.data(), 480), kReadOverrun);
  EXPECT_EQ(out, std::vector<float>(480, 0.0f));
  EXPECT_EQ(r.readSeq(), ring.header()->write_index.load());
  // The next hop written is read in full.
  ring.writeCountingHops(1);
  EXPECT_EQ(r.read(out.data(), 480), kReadOK);
  EXPECT_EQ(out, counting(65 * 480, 480));
}

TEST(RingReader, WriteIndexGoingBackwardsIsOverrun) {
  TestRing ring;
  ring.writeCountingHops(10);
  RingReader r(ring.header(), ring.size());
  std::vector<float> out(480);
  ASSERT_EQ(r.read(out.data(), 480), kReadOK);
  ring.header()->write_index.store(3);
  EXPECT_EQ(r.read(out.data(), 480), kReadOverrun);
  EXPECT_EQ(r.readSeq(), 3u);
}

TEST(RingReader, RequestLargerThanAHopPullsTwoAndKeepsTheRest) {
  TestRing ring;
  ring.writeCountingHops(1);
  RingReader r(ring.header(), ring.size());
  std::vector<float> out(1);
  ASSERT_EQ(r.read(out.data(), 1), kReadOK);  // synchronised to hop 0; 479 pending
  ring.writeCountingHops(2);
  std::vector<float> big(512);
  // 479 pending + one hop = 959 >= 512: the rest stays pending.
  EXPECT_EQ(r.read(big.data(), 512), kReadOK);
  EXPECT_EQ(big, counting(1, 512));
  EXPECT_EQ(r.pendingCount(), 959u - 512u);
}

TEST(RingReader, EmptyPendingAndTwoHopsGive512AndKeep448) {
  TestRing ring;
  ring.writeCountingHops(1);
  RingReader r(ring.header(), ring.size());
  std::vector<float> first(480);
  ASSERT_EQ(r.read(first.data(), 480), kReadOK);
  ring.writeCountingHops(2);
  std::vector<float> out(512);
  EXPECT_EQ(r.read(out.data(), 512), kReadOK);
  EXPECT_EQ(out, counting(480, 512));
  EXPECT_EQ(r.pendingCount(), 448u);
}

TEST(RingReader, OneHopForA512RequestIsUnderrunWithSilentTail) {
  TestRing ring;
  ring.writeCountingHops(1);
  RingReader r(ring.header(), ring.size());
  std::vector<float> out(512, 9.0f);
  EXPECT_EQ(r.read(out.data(), 512), kReadUnderrun);
  std::vector<float> want = counting(0, 480);
  want.resize(512, 0.0f);
  EXPECT_EQ(out, want);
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
  for (const Case& c : {Case{"older than the history", 20000 - 16385}, Case{"far ahead", 20000 + 16385}}) {
    TimelineBuffer t;
    CountingSource src;
    std::vector<float> out(100);
    ASSERT_TRUE(ServeClientInput(t, 20000, out.data(), 100, &CountingSource::fill, &src));
    ASSERT_TRUE(ServeClientInput(t, c.start, out.data(), 100, &CountingSource::fill, &src)) << c.name;
    EXPECT_EQ(t.end(), c.start + 100) << c.name;
    EXPECT_EQ(t.filled(), 100u) << c.name;
    EXPECT_EQ(out, counting(100, 100)) << c.name;
  }
}

TEST(Timeline, RequestLongerThanTheHistoryEndsInSilence) {
  TimelineBuffer t;
  CountingSource src;
  std::vector<float> out(16384 + 16, 3.0f);
  EXPECT_FALSE(ServeClientInput(t, 0, out.data(), uint32_t(out.size()), &CountingSource::fill, &src));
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
