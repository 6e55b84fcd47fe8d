// The IO handler: client processes and the external count, client buffers, counters, liveness
// with the device's name, and re-attachment, over rings the test writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "Driver/NuvroDevice.h"
#include "Driver/NuvroHandler.h"
#include "Platform/Log/log.h"
#include "Support/alloc_guard.h"
#include "test_ring.h"

namespace nv::driver::test {
namespace {

using std::chrono::milliseconds;

aspl::ClientInfo client(UInt32 id, pid_t pid) {
  aspl::ClientInfo info;
  info.ClientID = id;
  info.ProcessID = pid;
  return info;
}

TEST(ClientCount, CountsProcessesWhileIORuns) {
  struct Step {
    const char* what;
    std::function<void(ClientCount&)> act;
    uint32_t expected;
  };
  ClientCount c;
  const std::vector<Step> steps = {
      {"client before IO", [](ClientCount& k) { k.onClientAdd(100); }, 0},
      {"IO starts", [](ClientCount& k) { k.onIOStart(); }, 1},
      {"second client of the same process", [](ClientCount& k) { k.onClientAdd(100); }, 1},
      {"client of another process", [](ClientCount& k) { k.onClientAdd(200); }, 2},
      // The process keeps listening through its other client: it stays counted.
      {"one of two clients of 100 goes", [](ClientCount& k) { k.onClientRemove(100); }, 2},
      {"the daemon's process is a client", [](ClientCount& k) { k.onClientAdd(300); }, 3},
      {"it is known as the daemon", [](ClientCount& k) { k.setDaemonPid(300); }, 2},
      {"the daemon is no client", [](ClientCount& k) { k.setDaemonPid(999); }, 3},
      {"last client of 100 goes", [](ClientCount& k) { k.onClientRemove(100); }, 2},
      {"an unknown client goes", [](ClientCount& k) { k.onClientRemove(12345); }, 2},
      {"IO stops", [](ClientCount& k) { k.onIOStop(); }, 0},
      {"IO starts again", [](ClientCount& k) { k.onIOStart(); }, 2},
  };
  for (const Step& s : steps) {
    s.act(c);
    EXPECT_EQ(c.externalCount(), s.expected) << s.what;
  }
}

TEST(PeakMicrounits, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> samples;
    uint32_t expected;
  };
  const Case cases[] = {
      {{}, 0},    {{0.0f, 0.0f}, 0},        {{0.25f, -0.5f, 0.1f}, 500000}, {{nan, 0.25f}, 250000},
      {{nan}, 0}, {{5000.0f}, 4294967295u}, {{-4294.0f}, 4294967295u},      {{1.0f}, 1000000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PeakMicrounits(c.samples.data(), uint32_t(c.samples.size())), c.expected);
}

// A handler whose ring slots come from rings the test writes, on a clock the test moves.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest()
      : handler(
            [this](AttachReport* report) -> std::unique_ptr<RingSlot> {
              ++attachments;
              TestRing* ring = source.load();
              return ring != nullptr ? ring->slot(report) : nullptr;
            },
            &clock,
            [this]() -> uint64_t {
              const TestRing* ring = current.load();
              return ring != nullptr ? ring->identity() : 0;
            }) {}

  std::vector<float> readInput(double timestamp, uint32_t frames) {
    std::vector<float> buf(frames, 42.0f);
    handler.OnReadClientInput(nullptr, nullptr, 0.0, timestamp, buf.data(), frames * 4);
    return buf;
  }

  nv::log::MemorySink sink{true};
  nv::dispatch::ManualClock clock;
  std::atomic<TestRing*> source{nullptr};  // the sampler thread reads it
  // The ring the broker says it hands out now; null: the broker cannot tell.
  std::atomic<TestRing*> current{nullptr};
  std::atomic<int> attachments{0};
  NuvroHandler handler;
};

TEST_F(HandlerTest, NoRingGivesFullSilentBuffersCountedAsNoReader) {
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  EXPECT_TRUE(sink.contains("NuvroHandler: attach failed (OnStartIO) — keeping current mapping"));
  EXPECT_EQ(readInput(0, 480), std::vector<float>(480, 0.0f));
  const auto c = handler.counters();
  EXPECT_EQ(c.calls, 1u);
  EXPECT_EQ(c.zero, 1u);
  EXPECT_EQ(c.noReader, 1u);
}

TEST_F(HandlerTest, ServesRingSamplesAndRoundsTheTimestampHalfAway) {
  TestRing ring;
  ring.writeHop([](uint64_t) { return 0.5f; });
  source = &ring;
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  EXPECT_TRUE(sink.contains("NuvroHandler: published mic-out ring (OnStartIO)"));
  ring.writeCountingHops(3);  // hops 1..3 hold 480, 481, ...
  // First request primes the history at 1000 with the newest complete hop at that moment...
  std::vector<float> a = readInput(1000.0, 1);
  // ...and 1000.5 reads from 1001, the next ring sample.
  std::vector<float> b = readInput(1000.5, 4);
  EXPECT_EQ(b[0], a[0] + 1.0f);
  EXPECT_EQ(b[3], a[0] + 4.0f);
  // Negative times are silence.
  EXPECT_EQ(readInput(-480.0, 480), std::vector<float>(480, 0.0f));
  const auto c = handler.counters();
  EXPECT_EQ(c.calls, 3u);
  EXPECT_EQ(c.nonzero, 2u);
  EXPECT_EQ(c.zero, 1u);
  EXPECT_GE(c.readOK, 1u);
}

TEST_F(HandlerTest, CountersAndPeakDescribeOneIORun) {
  TestRing ring;
  source = &ring;
  ring.writeHop([](uint64_t i) { return i == 7 ? -0.5f : 0.1f; });
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  readInput(0, 480);
  EXPECT_EQ(handler.counters().lastPeak, 500000u);
  readInput(480, 480);  // nothing new: underrun, silence
  handler.OnStopIO();
  EXPECT_TRUE(
      sink.contains("NuvroHandler: OnStopIO calls=2 nonzero=1 zero=1 noReader=0 readOK=1 "
                    "readUnderrun=1 readOverrun=0 skipped=0 holds=0 "
                    "lastPeak=0.000000"));
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  const auto c = handler.counters();
  EXPECT_EQ(c.calls + c.zero + c.nonzero + c.readOK + c.readUnderrun + c.lastPeak, 0u);
}

TEST_F(HandlerTest, ClientBuffersAllocateNothing) {
  TestRing ring;
  source = &ring;
  ring.writeCountingHops(1);
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  std::vector<float> buf(512);
  nv::test::RealTimeScope scope;
  for (int cycle = 0; cycle < 40; ++cycle) {
    ring.writeCountingHops(cycle == 20 ? 70 : 2);  // once lapped; the history wraps at 16384
    for (int client = 0; client < 2; ++client)
      handler.OnReadClientInput(nullptr, nullptr, 0.0, double(cycle) * 512.0, buf.data(), 512 * 4);
  }
  handler.OnReadClientInput(nullptr, nullptr, 0.0, -1.0, buf.data(), 512 * 4);
  EXPECT_EQ(scope.allocations(), 0u);
}

TEST_F(HandlerTest, OverrunResynchronisesBehindTheWriteIndex) {
  TestRing ring;
  source = &ring;
  ring.writeCountingHops(1);
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  readInput(0, 480);
  ring.writeCountingHops(64);  // the writer laps the reader
  EXPECT_EQ(readInput(480, 480), std::vector<float>(480, 0.0f));
  EXPECT_EQ(handler.counters().readOverrun, 1u);
  EXPECT_EQ(handler.currentSlotForTest()->reader->readSeq(),
            ring.header()->write_index.load() - RingReader::kStartMarginHops);
  std::vector<float> after = readInput(960, 480);
  EXPECT_EQ(after[0], float(62 * 480));
}

// A writer that got ahead (as after a host stall) leaves a backlog the reader drops: the count
// says exactly how much of the signal the clients never got, so a gap in a recording can be
// told from one the driver did not account for.
TEST_F(HandlerTest, SkippedCountsTheSamplesTheServedSignalJumpsOver) {
  TestRing ring;
  source = &ring;
  ring.writeCountingHops(1);
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  std::vector<float> served = readInput(0, 480);
  ring.writeCountingHops(12);  // the backlog: well beyond the start margin
  for (int cycle = 1; cycle < 300; ++cycle) {
    ring.writeCountingHops(1);
    const std::vector<float> v = readInput(double(cycle) * 480.0, 480);
    served.insert(served.end(), v.begin(), v.end());
  }
  uint64_t jumped = 0;
  for (size_t i = 1; i < served.size(); ++i) {
    ASSERT_GT(served[i], served[i - 1]) << "silence or a step back at " << i;
    jumped += uint64_t(served[i] - served[i - 1]) - 1;
  }
  EXPECT_GT(jumped, 0u);
  EXPECT_EQ(handler.counters().skipped, jumped);
}

TEST_F(HandlerTest, ClientsOfOneProcessCountOnceAndUntilTheLastGoes) {
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  auto a = handler.OnAddClient(client(1, 4000));
  auto b = handler.OnAddClient(client(2, 4000));
  EXPECT_EQ(handler.ExternalClientCount(), 1u);
  handler.OnRemoveClient(a);
  EXPECT_EQ(handler.ExternalClientCount(), 1u)
      << "the process still listens through its second client";
  handler.OnRemoveClient(b);
  EXPECT_EQ(handler.ExternalClientCount(), 0u);
  EXPECT_TRUE(sink.contains("NuvroHandler: client added pid=4000"));
  EXPECT_TRUE(sink.contains("NuvroHandler: client removed pid=4000"));
}

// The handler with a device whose name it switches.
class HandlerDeviceTest : public HandlerTest {
 protected:
  HandlerDeviceTest() {
    device = std::make_shared<NuvroDeviceImpl>(context, NuvroDevice::deviceParameters());
    handler.SetDevice(device);
  }
  std::shared_ptr<aspl::Context> context = std::make_shared<aspl::Context>();
  std::shared_ptr<NuvroDeviceImpl> device;
};

TEST_F(HandlerDeviceTest, WithoutASlotTheFirstSampleMakesTheDeviceInactive) {
  EXPECT_EQ(device->GetName(), "Nuvro Microphone");
  const auto [count, alive] = handler.SampleLivenessAndCount();
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(alive);
  EXPECT_EQ(device->GetName(), "Nuvro Microphone (inactive)");
}

TEST_F(HandlerDeviceTest, StoppedHeartbeatRenamesAndClearsTheDaemonPid) {
  TestRing ring;
  source = &ring;
  handler.initialize();
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  const pid_t daemon = 777;
  ring.header()->attached_pid.store(uint32_t(daemon));
  handler.OnAddClient(client(1, daemon));
  handler.OnAddClient(client(2, 5000));

  // Beating every 50 ms: alive, the daemon not counted.
  for (int i = 0; i < 8; ++i) {
    ring.beat();
    const auto [count, alive] = handler.SampleLivenessAndCount();
    ASSERT_TRUE(alive) << i;
    ASSERT_EQ(count, 1u) << i;
    clock.advance(milliseconds(50));
  }
  EXPECT_EQ(device->GetName(), "Nuvro Microphone");
  // Stopped: dead at the first sample 250 ms after the last change; the daemon counts again.
  clock.advance(milliseconds(199));
  ASSERT_TRUE(handler.SampleLivenessAndCount().second) << "249 ms after the last change";
  clock.advance(milliseconds(1));
  const auto [count, alive] = handler.SampleLivenessAndCount();
  EXPECT_FALSE(alive);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(device->GetName(), "Nuvro Microphone (inactive)");
  EXPECT_TRUE(sink.contains("NuvroDeviceImpl: device is now (inactive)"));
  // Moving again: active.
  ring.beat();
  EXPECT_TRUE(handler.SampleLivenessAndCount().second);
  EXPECT_EQ(device->GetName(), "Nuvro Microphone");
  EXPECT_TRUE(sink.contains("NuvroDeviceImpl: device is now Active"));
}

TEST_F(HandlerDeviceTest, NvrgCountIsTakenWithoutSampling) {
  TestRing ring;
  source = &ring;
  handler.initialize();
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  handler.OnAddClient(client(1, 5000));
  EXPECT_EQ(handler.ExternalClientCount(), 1u);
  clock.advance(milliseconds(300));
  // No sample was taken: the name has not switched even though the heartbeat never moved.
  EXPECT_EQ(handler.ExternalClientCount(), 1u);
  EXPECT_EQ(device->GetName(), "Nuvro Microphone");
}

// With no daemon the ring stays dead for hours: the same ring is asked for again with a back-off
// doubling from 500 ms to 8 s, the state is logged once rather than per attempt, and a daemon
// feeding the ring again makes the next stop be looked into at once.
TEST_F(HandlerDeviceTest, DeadRingOfTheSameSessionIsRetriedWithBackOffAndLoggedOnce) {
  TestRing ring(64, 0x11);
  source = &ring;
  handler.initialize();
  const RingSlot* first = handler.currentSlotForTest();
  ASSERT_TRUE(handler.SampleLivenessAndCount().second);  // alive at once after publication
  clock.advance(milliseconds(260));
  sink.clear();
  auto tick = [&] {  // what the sampler does every 100 ms
    handler.maybeReattach(handler.SampleLivenessAndCount().second);
    clock.advance(milliseconds(100));
  };
  std::vector<int> attemptAt;  // in 100 ms ticks
  for (int t = 0; t < 600; ++t) {
    const int before = attachments.load();
    tick();
    if (attachments.load() != before) attemptAt.push_back(t);
  }
  EXPECT_EQ(attemptAt, (std::vector<int>{0, 5, 15, 35, 75, 155, 235, 315, 395, 475, 555}));
  EXPECT_EQ(handler.currentSlotForTest(), first) << "the same ring is kept";
  EXPECT_EQ(sink.count("NuvroHandler: no daemon feeds the ring"), 1u);
  EXPECT_EQ(sink.count("RingAttach: attached ok"), 0u) << "an unchanged ring is no news";

  // A daemon feeds the ring again, then stops: the next stop is looked into at once, and told.
  ring.beat();
  tick();
  ASSERT_EQ(device->GetName(), "Nuvro Microphone");
  clock.advance(milliseconds(300));
  const int before = attachments.load();
  tick();
  EXPECT_EQ(attachments.load(), before + 1);
  EXPECT_EQ(sink.count("NuvroHandler: no daemon feeds the ring"), 2u);
}

TEST_F(HandlerDeviceTest, AnUnreachableBrokerIsLoggedOncePerChangeOfWhatFails) {
  TestRing ring(64, 0x11);
  source = &ring;
  handler.initialize();
  clock.advance(milliseconds(260));
  source = nullptr;  // the broker gives nothing
  for (int t = 0; t < 300; ++t) {
    handler.maybeReattach(handler.SampleLivenessAndCount().second);
    clock.advance(milliseconds(100));
  }
  EXPECT_EQ(sink.count("NuvroHandler: no fresh ring to attach"), 1u);
}

// The device showed "(inactive)" when a client started IO on a ring the daemon feeds: the name
// must follow the heartbeat back. A ring that is alive only because it was just published, with
// nobody feeding it, must not rename the device for a moment.
TEST_F(HandlerDeviceTest, StartOfIORenamesTheDeviceOnceTheFreshRingProvesFed) {
  TestRing ring;
  source = &ring;
  handler.initialize();
  handler.SampleLivenessAndCount();
  clock.advance(milliseconds(260));
  ASSERT_FALSE(handler.SampleLivenessAndCount().second);
  ASSERT_EQ(device->GetName(), "Nuvro Microphone (inactive)");

  // Nobody feeds it yet: starting IO publishes it afresh, and the name stays.
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  for (int i = 0; i < 4; ++i) {
    handler.SampleLivenessAndCount();
    EXPECT_EQ(device->GetName(), "Nuvro Microphone (inactive)") << i;
    clock.advance(milliseconds(100));
  }
  EXPECT_EQ(sink.count("NuvroDeviceImpl: device is now Active"), 0u);
  handler.OnStopIO();
  clock.advance(milliseconds(300));

  // IO starts again while the daemon beats: the device gets its name back and keeps it.
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  for (int i = 0; i < 10; ++i) {
    ring.beat();
    EXPECT_TRUE(handler.SampleLivenessAndCount().second) << i;
    clock.advance(milliseconds(50));
  }
  EXPECT_EQ(device->GetName(), "Nuvro Microphone");
}

TEST_F(HandlerDeviceTest, FreshRingAfterABrokerRestartIsPublishedAwaitingItsHeartbeat) {
  TestRing oldRing(64, 0x11);
  TestRing newRing(64, 0x22);
  source = &oldRing;
  handler.initialize();
  ASSERT_TRUE(handler.SampleLivenessAndCount().second);
  clock.advance(milliseconds(260));
  ASSERT_FALSE(handler.SampleLivenessAndCount().second);
  EXPECT_EQ(device->GetName(), "Nuvro Microphone (inactive)");

  source = &newRing;
  handler.maybeReattach(false);
  EXPECT_TRUE(sink.contains("NuvroHandler: re-attached to fresh ring after broker restart"));
  EXPECT_EQ(handler.currentSlotForTest()->header()->session_key[0], 0x22);
  // Awaiting: dead (and inactive) until the new ring's heartbeat moves once.
  EXPECT_FALSE(handler.SampleLivenessAndCount().second);
  EXPECT_EQ(device->GetName(), "Nuvro Microphone (inactive)");
  newRing.beat();
  EXPECT_TRUE(handler.SampleLivenessAndCount().second);
  EXPECT_EQ(device->GetName(), "Nuvro Microphone");
}

// A take-over: the broker hands out a new ring, and the former holder goes on beating the old one
// (it kept its descriptor). Within about a second the driver serves the new ring; while the broker
// cannot be reached, or still names the ring read, nothing changes.
TEST_F(HandlerDeviceTest, ARingTheBrokerNoLongerHandsOutIsLeftThoughItStillBeats) {
  TestRing oldRing(64, 0x11);
  TestRing newRing(64, 0x22);
  source = &oldRing;
  current = &oldRing;
  handler.initialize();
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  auto tick = [&] {  // the former holder beats; the sampler's turn; 100 ms pass
    oldRing.beat();
    handler.maybeReattach(handler.SampleLivenessAndCount().second);
    clock.advance(milliseconds(100));
  };
  for (int i = 0; i < 30; ++i) tick();
  EXPECT_EQ(handler.currentSlotForTest()->header()->session_key[0], 0x11)
      << "the ring the broker still hands out is kept";

  source = &newRing;
  current = nullptr;  // the broker does not answer: no reason to leave a beating ring
  for (int i = 0; i < 30; ++i) tick();
  EXPECT_EQ(handler.currentSlotForTest()->header()->session_key[0], 0x11);

  current = &newRing;
  for (int i = 0; i < 11; ++i) tick();
  EXPECT_TRUE(sink.contains(
      "NuvroHandler: the broker hands out another output ring; leaving the one read"));
  EXPECT_EQ(handler.currentSlotForTest()->header()->session_key[0], 0x22)
      << "left for the broker's current ring despite the old one's heartbeat";

  // What calls hear now comes from the new ring, not from what the former holder writes.
  oldRing.writeHop([](uint64_t) { return 0.5f; });
  for (int k = 0; k < 4; ++k) newRing.writeHop([](uint64_t) { return -0.25f; });
  const std::vector<float> heard = readInput(0.0, 480);
  EXPECT_EQ(heard.front(), -0.25f);
  EXPECT_EQ(heard.back(), -0.25f);
  for (int i = 0; i < 30; ++i) tick();
  EXPECT_EQ(handler.currentSlotForTest()->header()->session_key[0], 0x22)
      << "and it stays there";
}

TEST_F(HandlerDeviceTest, SamplerThreadReattachesByItself) {
  TestRing oldRing(64, 0x11);
  TestRing newRing(64, 0x22);
  source = &oldRing;
  handler.initialize();
  handler.startSampler();
  // Time passes for the sampler: the test's clock moves on while the thread gets to run.
  auto passTimeUntil = [&](const char* line, TestRing* beating = nullptr) {
    for (int i = 0; i < 200; ++i) {
      if (sink.contains(line)) return true;
      if (beating != nullptr) beating->beat();
      clock.advance(milliseconds(50));
      sink.waitFor(line, milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(passTimeUntil("NuvroDeviceImpl: device is now (inactive)"));
  source = &newRing;
  EXPECT_TRUE(passTimeUntil("NuvroHandler: re-attached to fresh ring after broker restart"));
  // It beats: the sampler makes the device active again.
  EXPECT_TRUE(passTimeUntil("NuvroDeviceImpl: device is now Active", &newRing));
  EXPECT_EQ(device->GetName(), "Nuvro Microphone");
  handler.stopSampler();
}

TEST_F(HandlerDeviceTest, StartOfIOReplacesAHealthyRingAndTheSecondPublicationWaitsForTheGrace) {
  TestRing ring;
  source = &ring;
  handler.initialize();
  const RingSlot* first = handler.currentSlotForTest();
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  EXPECT_NE(handler.currentSlotForTest(), first);
  handler.OnStopIO();
  // Within 200 ms the retired slot still waits: refused, the current slot kept.
  const RingSlot* second = handler.currentSlotForTest();
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  EXPECT_TRUE(sink.contains("NuvroHandler: publish refused (OnStartIO) — keeping current mapping"));
  EXPECT_EQ(handler.currentSlotForTest(), second);
  handler.OnStopIO();
  clock.advance(milliseconds(210));
  ASSERT_EQ(handler.OnStartIO(), kAudioHardwareNoError);
  EXPECT_NE(handler.currentSlotForTest(), second);
}

}  // namespace
}  // namespace nv::driver::test
