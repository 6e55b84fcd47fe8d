/*
 * Checks the shared-memory ring in layers: size arithmetic, then the header, the object names, and
 * last a real memfd mapped twice. In SharedRing, writeHop stores samples through the writable
 * mapping and publishes them by raising write_index, and the tests read them back through the
 * read-only one. Sizes and offsets are spelled out as numbers, so a change to the layout that both
 * sides must agree on fails here.
 */
#include "Broker/ring_format.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- geometry ----

TEST(RingGeometry, ComputeRefusesNonPowerOfTwoAndNullRecord) {
  nv_ring_geometry g{7, 7, 7, 7};
  // Zero needs its own refusal: the usual bit test n & (n - 1) gives 0 for it, just as for a power
  // of two.
  EXPECT_EQ(nv_ring_geometry_compute(0, &g), -1);
  EXPECT_EQ(nv_ring_geometry_compute(3, &g), -1);
  EXPECT_EQ(nv_ring_geometry_compute(96, &g), -1);
  EXPECT_EQ(g.total_bytes, 7u) << "a refused compute must leave the record untouched";
  EXPECT_EQ(nv_ring_geometry_compute(64, nullptr), -1);
}

TEST(RingGeometry, ComputeFillsTheRecordForEachSize) {
  struct Row {
    uint32_t frames;
    uint64_t total;
  };
  // The total is 192 + frames * 3904, so 8 frames give 192 + 31232 = 31424. With 1u << 31 frames
  // the product passes 32 bits, and a 32-bit multiplication would fail that row.
  for (const Row& row : {Row{1, 4096}, Row{8, 31424}, Row{64, 250048},
                         Row{1u << 31, 192 + (uint64_t{1} << 31) * 3904}}) {
    nv_ring_geometry g{};
    ASSERT_EQ(nv_ring_geometry_compute(row.frames, &g), 0) << row.frames;
    EXPECT_EQ(g.header_bytes, 192u);
    EXPECT_EQ(g.slot_bytes, 3904u);
    EXPECT_EQ(g.frame_count, row.frames);
    EXPECT_EQ(g.total_bytes, row.total) << row.frames;
  }
}

TEST(RingGeometry, ValidateChecksShapeAndMappingLength) {
  nv_ring_geometry broker{};
  ASSERT_EQ(nv_ring_geometry_compute(64, &broker), 0);
  struct Row {
    const char* what;
    nv_ring_geometry g;
    uint64_t mapping;
    int want;
  };
  const uint64_t total = broker.total_bytes;
  // Rows with a mapping of 1 << 20 bytes have ample room for 64 slots, so a refusal there comes
  // from the shape, not the length. A header may be larger than 192: 256 passes, but 200, not a
  // multiple of 64, does not. The last row passes because the needed length is worked out from the
  // other fields.
  const Row rows[] = {
      {"exact mapping", broker, total, 0},
      {"longer mapping", broker, total + 1, 0},
      {"mapping one byte short", broker, total - 1, -1},
      {"header 128", {128, 3904, 64, 0}, total, -1},
      {"header 200", {200, 3904, 64, 0}, 1 << 20, -1},
      {"header 256 is fine", {256, 3904, 64, 0}, 1 << 20, 0},
      {"slot 3900", {192, 3900, 64, 0}, 1 << 20, -1},
      {"slot 0", {192, 0, 64, 0}, 1 << 20, -1},
      {"3 slots", {192, 3904, 3, 0}, 1 << 20, -1},
      {"0 slots", {192, 3904, 0, 0}, 1 << 20, -1},
      {"total_bytes is not consulted", {192, 3904, 64, 1}, total, 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(nv_ring_geometry_validate(&row.g, row.mapping), row.want) << row.what;
  EXPECT_EQ(nv_ring_geometry_validate(nullptr, total), -1);
}

// ---- header ----

TEST(RingHeader, InitWritesTheLayoutAndZeroesTheRest) {
  alignas(64) std::array<uint8_t, sizeof(NVRingHeader)> bytes;
  // A byte that init skipped would stay 0xEE and fail the loops over the reserved ranges.
  bytes.fill(0xEE);
  auto* h = reinterpret_cast<NVRingHeader*>(bytes.data());
  nv_ring_geometry g{};
  ASSERT_EQ(nv_ring_geometry_compute(64, &g), 0);
  nv_ring_header_init(h, &g, 1);

  // The magic as the other side sees it in memory: "NRVN".
  EXPECT_EQ(bytes[0], 0x4E);
  EXPECT_EQ(bytes[1], 0x52);
  EXPECT_EQ(bytes[2], 0x56);
  EXPECT_EQ(bytes[3], 0x4E);
  EXPECT_EQ(h->ring_abi, 2u);
  EXPECT_EQ(h->header_bytes, 192u);
  EXPECT_EQ(h->slot_bytes, 3904u);
  EXPECT_EQ(h->frame_count, 64u);
  EXPECT_EQ(h->channels, 1u);
  EXPECT_EQ(h->sample_rate.load(), 48000u);
  EXPECT_EQ(h->frame_samps.load(), 480u);
  EXPECT_EQ(h->generation.load(), 1u);
  EXPECT_EQ(h->attached_pid.load(), 0u);
  EXPECT_EQ(h->write_index.load(), 0u);
  EXPECT_EQ(h->heartbeat.load(), 0u);
  for (size_t i = 24; i < 56; ++i) EXPECT_EQ(bytes[i], 0) << "session key byte " << i;
  for (size_t i = 72; i < 128; ++i) EXPECT_EQ(bytes[i], 0) << "reserved byte " << i;
  for (size_t i = 160; i < 192; ++i) EXPECT_EQ(bytes[i], 0) << "reserved byte " << i;
  EXPECT_TRUE(nv_header_valid(h));
}

TEST(RingHeader, ValidityLooksAtMagicAndAbiOnly) {
  alignas(64) NVRingHeader h;
  nv_ring_geometry g{};
  ASSERT_EQ(nv_ring_geometry_compute(8, &g), 0);
  nv_ring_header_init(&h, &g, 0);
  EXPECT_TRUE(nv_header_valid(&h));
  // nv_ring_geometry_validate refuses 3 slots, yet the header still counts as valid, so whoever
  // maps a ring needs both checks.
  h.frame_count = 3;  // geometry is the caller's business
  EXPECT_TRUE(nv_header_valid(&h));
  h.ring_abi = 1;
  EXPECT_FALSE(nv_header_valid(&h));
  h.ring_abi = 2;
  // The right bytes, 4E 52 56 4E, load on a little-endian machine as 0x4E56524E; the swapped value
  // differs only in the middle two. ring_abi was put back first so that the magic alone causes
  // this failure.
  h.magic = 0x4E52564E;  // byte-swapped magic
  EXPECT_FALSE(nv_header_valid(&h));
  EXPECT_FALSE(nv_header_valid(nullptr));
}

TEST(RingHeader, SessionKeysAreDrawnPerRing) {
  alignas(64) NVRingHeader a;
  alignas(64) NVRingHeader b;
  nv_ring_geometry g{};
  ASSERT_EQ(nv_ring_geometry_compute(8, &g), 0);
  nv_ring_header_init(&a, &g, 1);
  nv_ring_header_init(&b, &g, 1);
  // Both headers were initialised alike, so a difference between the keys can come only from the
  // fill.
  ASSERT_EQ(nv_ring_session_key_fill(&a), 0);
  ASSERT_EQ(nv_ring_session_key_fill(&b), 0);
  const uint8_t zeros[kNVRingSessionKeyBytes] = {};
  EXPECT_NE(std::memcmp(a.session_key, zeros, sizeof zeros), 0);
  EXPECT_NE(std::memcmp(a.session_key, b.session_key, sizeof zeros), 0);
  EXPECT_EQ(a.write_index.load(), 0u) << "only the key is written";
  EXPECT_EQ(nv_ring_session_key_fill(nullptr), -1);
}

// ---- names ----

TEST(RingNames, SuffixIsSixteenLowercaseHexDigitsAndFresh) {
  // Room for sixteen digits and the NUL; one byte less, as in small below, is refused without
  // writing.
  char a[17];
  char b[17];
  ASSERT_EQ(gen_suffix(a, sizeof a), 0);
  ASSERT_EQ(gen_suffix(b, sizeof b), 0);
  EXPECT_EQ(std::strlen(a), 16u);
  EXPECT_EQ(std::string(a).find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_STRNE(a, b);

  char small[16];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(gen_suffix(small, sizeof small), -1);
  EXPECT_EQ(small[0], 'x');
  EXPECT_EQ(gen_suffix(nullptr, 64), -1);
}

TEST(RingNames, BothNamesShareOneSuffix) {
  char suffix[17];
  ASSERT_EQ(gen_suffix(suffix, sizeof suffix), 0);
  char cap[kNVShmNameSize];
  char out[kNVShmNameSize];
  ASSERT_EQ(nv_shm_names_format(suffix, cap, out), 0);
  EXPECT_EQ(std::string(cap), "/nuvro-cap-" + std::string(suffix));
  EXPECT_EQ(std::string(out), "/nuvro-out-" + std::string(suffix));
  EXPECT_EQ(std::strlen(cap), 27u);

  const std::string tooLong(53, 'a');  // "/nuvro-cap-" + 53 = 64 characters: no room for the NUL
  EXPECT_EQ(nv_shm_names_format(tooLong.c_str(), cap, out), -1);
  EXPECT_EQ(std::string(cap), "/nuvro-cap-" + std::string(suffix))
      << "outputs untouched on failure";
  // 52 + 11 = 63 characters, and the NUL takes the 64th byte: the longest suffix that fits.
  EXPECT_EQ(nv_shm_names_format(tooLong.substr(1).c_str(), cap, out), 0);
}

// ---- mapping and the publication rule, on a real shared-memory object ----

class SharedRing : public ::testing::Test {
 protected:
  // The memfd starts empty, so ftruncate must size it before a mapping is touched, or the access
  // raises SIGBUS. It also supplies the zero bytes that the slot tests expect. If an ASSERT fails
  // here the test body is skipped but TearDown still runs, with some members perhaps unset.
  void SetUp() override {
    ASSERT_EQ(nv_ring_geometry_compute(64, &geometry_), 0);
    fd_ = memfd_create("nuvro-ring-test", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ftruncate(fd_, static_cast<off_t>(geometry_.total_bytes)), 0);
    ASSERT_EQ(nv_ring_map(fd_, geometry_.total_bytes, true, &writer_), 0);
    nv_ring_header_init(writer_, &geometry_, 1);
    // The reader maps the same object separately, read-only, as the driver does.
    ASSERT_EQ(nv_ring_map(fd_, geometry_.total_bytes, false, &reader_), 0);
    ASSERT_NE(static_cast<void*>(reader_), static_cast<void*>(writer_));
  }
  void TearDown() override {
    nv_ring_unmap(writer_, geometry_.total_bytes);
    nv_ring_unmap(reader_, geometry_.total_bytes);
    if (fd_ >= 0) close(fd_);
  }

  // The writer's side of the rule: samples first, then the release store of index + 1.
  void writeHop(float value) {
    // The load and the later store need not be one atomic step because there is a single writer;
    // two would fill the same slot.
    const uint64_t index = writer_->write_index.load(std::memory_order_acquire);
    float* slot = nv_ring_slot(writer_, index);
    for (uint32_t i = 0; i < kNVRingFrameSamps; ++i)
      slot[i] = value + static_cast<float>(i);  // exact in float for these values
    // A reader whose acquire load returns index + 1 also sees every sample stored above.
    writer_->write_index.store(index + 1, std::memory_order_release);
  }

  const uint8_t* readerBytes() const { return reinterpret_cast<const uint8_t*>(reader_); }

  nv_ring_geometry geometry_{};
  int fd_ = -1;
  NVRingHeader* writer_ = nullptr;
  NVRingHeader* reader_ = nullptr;
};

TEST_F(SharedRing, MapRefusesBadArguments) {
  NVRingHeader* h = nullptr;
  EXPECT_EQ(nv_ring_map(-1, geometry_.total_bytes, false, &h), -1);
  EXPECT_EQ(nv_ring_map(fd_, 191, false, &h), -1);
  EXPECT_EQ(nv_ring_map(fd_, geometry_.total_bytes, false, nullptr), -1);
  EXPECT_EQ(h, nullptr);
  nv_ring_unmap(nullptr, 4096);  // harmless
}

TEST_F(SharedRing, ReadOnlyMappingSeesTheWritersHeader) {
  EXPECT_TRUE(nv_header_valid(reader_));
  EXPECT_EQ(reader_->frame_count, 64u);
  // Init set the generation to 1, so the reader must now see 2; a private copy of the page would
  // not show it.
  writer_->generation.fetch_add(1);
  EXPECT_EQ(reader_->generation.load(std::memory_order_acquire), 2u);
}

TEST_F(SharedRing, HopsWrapAtSlotBoundariesByteForByte) {
  // Five hops past one full turn leave the ring with both overwritten slots and slots from the
  // first turn.
  const uint64_t hops = geometry_.frame_count + 5;
  for (uint64_t n = 0; n < hops; ++n) writeHop(static_cast<float>(n));
  ASSERT_EQ(reader_->write_index.load(std::memory_order_acquire), hops);

  // Hop 64 overwrote slot 0, hop 68 slot 4; hop 69 has not been written, so slot 5 holds hop 5.
  struct Row {
    uint32_t slot;
    float hop;
  };
  for (const Row& row : {Row{0, 64}, Row{4, 68}, Row{5, 5}, Row{63, 63}}) {
    // The offset is worked out by hand to check the layout apart from nv_ring_slot. Slot 4 starts
    // at 192 + 4 * 3904 = 15808 and holds hop 68, whose samples run from 68 to 547.
    const size_t offset = 192 + size_t{row.slot} * 3904;
    float first = 0;
    float last = 0;
    std::memcpy(&first, readerBytes() + offset, sizeof first);
    std::memcpy(&last, readerBytes() + offset + (kNVRingFrameSamps - 1) * sizeof(float),
                sizeof last);
    EXPECT_FLOAT_EQ(first, row.hop) << "slot " << row.slot;
    EXPECT_FLOAT_EQ(last, row.hop + 479.0f) << "slot " << row.slot;
    // The rest of each slot is room nobody writes.
    for (size_t b = offset + kNVRingHopBytes; b < offset + 3904; ++b)
      ASSERT_EQ(readerBytes()[b], 0) << b;
  }
  // Writing slots never touches the header's bytes beyond the write index.
  for (size_t b = 160; b < 192; ++b) EXPECT_EQ(readerBytes()[b], 0) << b;
  // The slot address follows the index modulo the slot count.
  EXPECT_EQ(nv_ring_slot(reader_, 64), nv_ring_slot(reader_, 0));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(nv_ring_slot(reader_, 127)) - readerBytes(),
            192 + 63 * 3904);
  EXPECT_EQ(geometry_.total_bytes, 192u + 63 * 3904 + 3904) << "the last slot ends the object";
}

TEST_F(SharedRing, ReaderDetectsBeingOvertaken) {
  uint64_t n = 0;  // the reader's own position
  for (int i = 0; i < 3; ++i) writeHop(static_cast<float>(i));
  while (n < reader_->write_index.load(std::memory_order_acquire)) {
    EXPECT_FLOAT_EQ(nv_ring_slot(reader_, n)[0], static_cast<float>(n));
    ++n;
  }
  for (uint64_t i = 3; i < 3 + geometry_.frame_count; ++i) writeHop(static_cast<float>(i));
  const uint64_t w = reader_->write_index.load(std::memory_order_acquire);
  // Here n is 3 and w is 67, a lag of 64. Hop 67 goes into slot 3, the one the reader wants next,
  // and its samples are stored before write_index moves. A lag equal to the slot count therefore
  // already means the slot may be changing; the largest usable lag is 63.
  EXPECT_GE(w - n, geometry_.frame_count) << "a reader a whole ring behind has been overtaken";
  EXPECT_EQ(reader_->write_index.load(), w) << "the writer never moves the reader";
}

// A writer and a reader on two threads through two mappings of one object: every hop the reader
// sees before being overtaken carries the samples published with it.
TEST_F(SharedRing, ConcurrentReaderSeesCompleteHops) {
  constexpr uint64_t kHops = 20000;
  // Tells the writer how far the reader has come. It cannot pass the writer's n, since the reader
  // takes only published hops, so the unsigned difference in the wait loop does not wrap.
  std::atomic<uint64_t> consumed{0};
  std::thread writer([&] {
    for (uint64_t n = 0; n < kHops; ++n) {
      // Test pacing only: stay less than half a ring ahead so the reader is never overtaken
      // mid-read. The ring itself has no back-pressure.
      while (n - consumed.load(std::memory_order_acquire) >= geometry_.frame_count / 2)
        std::this_thread::yield();
      // The values stay far below 2^24, where a float holds each whole number exactly, so the
      // reader can compare with !=.
      writeHop(static_cast<float>(n % 100000));
    }
  });
  uint64_t n = 0;
  uint64_t bad = 0;
  while (n < kHops) {
    if (n >= reader_->write_index.load(std::memory_order_acquire)) {
      std::this_thread::yield();
      continue;
    }
    const float* slot = nv_ring_slot(reader_, n);
    if (slot[0] != static_cast<float>(n % 100000) ||
        slot[kNVRingFrameSamps - 1] != static_cast<float>(n % 100000) + 479.0f) {
      // Mismatches are counted because leaving the loop early would stop consumed, keep the writer
      // waiting and destroy a thread that is still joinable.
      ++bad;
    }
    ++n;
    // Stored only after the slot has been read; the release pairs with the writer's acquire, which
    // lets it come round to that slot later.
    consumed.store(n, std::memory_order_release);
  }
  writer.join();
  EXPECT_EQ(bad, 0u);
}

}  // namespace
