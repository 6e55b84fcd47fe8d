// Hop processing on rings: cursor and index rules, passthrough, the overtaken reader, and the
// model path with a fixture model, allocation-free.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Engine/inference.h"
#include "Engine/ring_hop.h"
#include "Support/alloc_guard.h"
#include "Support/signals.h"
#include "rt_rings.h"
#include "test_models.h"

namespace {

using nv::test::PrivateAttach;
// Drives the hop processor on a private pair of rings, one hop per call. A test writes capture
// hops, calls the processor with its own cursor, then reads the output ring. A successful call
// moves the cursor, the capture read index and the output write index together; a refused call
// writes no output. The model fixture adds a pipeline and a spectrum callback through the config,
// and the pipeline carries the overlap from one hop to the next.
constexpr uint32_t kHop = 480;

// Fills a hop with one value, so a single sample is enough to tell which hop came out.
std::vector<float> constantHop(float v) { return std::vector<float>(kHop, v); }

// An in-process identity spectrum processor. The ONNX runtime makes small allocations of its own
// inside each run, so the proof that the hop path allocates nothing uses this one.
bool copySpectrum(void*, const float* re, const float* im, float* out_re, float* out_im, uint32_t bins) {
  // Input and output hold real and imaginary parts in separate arrays of bins floats each. The
  // context is ignored, so this can replace the engine callback while the config still carries the
  // engine pointer.
  std::memcpy(out_re, re, bins * sizeof(float));
  std::memcpy(out_im, im, bins * sizeof(float));
  return true;
}

TEST(RingHop, InferenceOffCopiesTheHopBitForBitAndAdvancesBothRings) {
  PrivateAttach rings;
  const std::vector<float> in = nv::test::seededNoise(kHop, 3);
  rings.writeCapture(in.data());
  nv_dsp_config config{};  // inference disabled
  nv_dsp_stats stats{};
  uint64_t cursor = 0;
  ASSERT_TRUE(nv_dsp_process_one_configured(&rings.attach.cap, &rings.attach.out, &cursor, &config, &stats));
  EXPECT_EQ(cursor, 1u);
  // The cursor belongs to the caller, while the read index lives in the shared header; both must
  // show the same progress.
  EXPECT_EQ(rings.attach.cap.hdr->read_index.load(), 1u);
  EXPECT_EQ(rings.attach.out.hdr->write_index.load(), 1u);
  EXPECT_EQ(rings.outputHop(0), in);
  EXPECT_STREQ(nv_dsp_reason_name(stats.reason), "inference_disabled");
  EXPECT_STREQ(nv_dsp_mode_name(stats.mode), "passthrough");
  EXPECT_EQ(stats.hops_in, 1u);
  EXPECT_EQ(stats.passthrough_hops, 1u);
}

TEST(RingHop, NothingWaitingChangesNothing) {
  PrivateAttach rings;
  nv_dsp_stats stats{};
  uint64_t cursor = 0;
  EXPECT_FALSE(nv_dsp_process_one_configured(&rings.attach.cap, &rings.attach.out, &cursor, nullptr, &stats));
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(rings.attach.out.hdr->write_index.load(), 0u);
  // Returning false is not itself an error: an empty ring adds to none of these three counters.
  EXPECT_EQ(stats.hops_in + stats.geometry_failures + stats.overrun_skips, 0u);
}

TEST(RingHop, IncompatibleRingsCountAGeometryFailureOnEveryCall) {
  PrivateAttach rings;
  rings.writeCapture(constantHop(0.1f).data());
  // The capture side keeps 480 samples per hop, so the two rings no longer agree. A hop is already
  // waiting, so the false results below cannot come from an empty ring.
  rings.attach.out.frame_samps = 240;
  nv_dsp_stats stats{};
  uint64_t cursor = 0;
  EXPECT_FALSE(nv_dsp_process_one_configured(&rings.attach.cap, &rings.attach.out, &cursor, nullptr, &stats));
  EXPECT_FALSE(nv_dsp_process_one_configured(&rings.attach.cap, &rings.attach.out, &cursor, nullptr, &stats));
  EXPECT_EQ(stats.geometry_failures, 2u);
  // A missing cursor is counted in the same way as mismatched rings.
  EXPECT_FALSE(nv_dsp_process_one_configured(&rings.attach.cap, &rings.attach.out, nullptr, nullptr, &stats));
  EXPECT_EQ(stats.geometry_failures, 3u);
  EXPECT_EQ(rings.attach.out.hdr->write_index.load(), 0u);
}

// A reader a whole ring behind would otherwise replay slots that already hold newer audio under
// old numbers.
TEST(RingHop, AnOvertakenCursorSkipsToTheNewestHopInsteadOfReplaying) {
  PrivateAttach rings(8);
  // Eleven writes into 8 slots put hops 8, 9 and 10 over hops 0, 1 and 2, so a cursor at 0 would
  // read hop 8 as hop 0.
  for (int h = 0; h < 8 + 3; ++h) rings.writeCapture(constantHop(static_cast<float>(h)).data());
  nv_dsp_stats stats{};
  uint64_t cursor = 0;
  EXPECT_FALSE(nv_dsp_process_one_configured(&rings.attach.cap, &rings.attach.out, &cursor, nullptr, &stats));
  // The lag of 11 is at least the ring size of 8, so the cursor jumps to the write index. This
  // call only skips: it counts one overrun, however many hops were lost, and produces no output.
  EXPECT_EQ(cursor, 11u);
  EXPECT_EQ(stats.overrun_skips, 1u);
  EXPECT_EQ(rings.attach.cap.hdr->read_index.load(), 11u);
  EXPECT_EQ(rings.attach.out.hdr->write_index.load(), 0u);

  rings.writeCapture(constantHop(11.0f).data());
  ASSERT_TRUE(nv_dsp_process_one(&rings.attach.cap, &rings.attach.out, &cursor));
  EXPECT_EQ(rings.outputHop(0), constantHop(11.0f));

  // Exactly one ring behind is overtaken too: the writer may be rewriting that very slot.
  for (int h = 0; h < 8; ++h) rings.writeCapture(constantHop(20.0f + h).data());
  // The cursor stands at 12 and the write index at 20, a lag of exactly 8.
  EXPECT_FALSE(nv_dsp_process_one_configured(&rings.attach.cap, &rings.attach.out, &cursor, nullptr, &stats));
  EXPECT_EQ(stats.overrun_skips, 2u);
  // Seven behind is not: every hop is processed in order.
  for (int h = 0; h < 7; ++h) rings.writeCapture(constantHop(30.0f + h).data());
  for (int h = 0; h < 7; ++h) {
    ASSERT_TRUE(nv_dsp_process_one(&rings.attach.cap, &rings.attach.out, &cursor));
    // Output 0 was used by the hop with value 11 and the skip took no output index, so these seven
    // hops land at 1 to 7.
    EXPECT_EQ(rings.outputHop(1 + h)[0], 30.0f + h);
  }
}

class RingHopModel : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = folder_.add(nv::test::ModelVariant::Identity, 481);
    engine_ = files_.load();
    ASSERT_NE(engine_, nullptr);
    // Device and model use the same rate and hop, so nothing is resampled, and 960 / 2 + 1 matches
    // the 481 bins of the fixture. These numbers must agree with the config fields set below.
    ASSERT_EQ(nv_model_pipeline_init(&pipeline_, 48000, kHop, 48000, kHop, 960), 0);
    config_.inference_enabled = true;
    config_.model_loaded = true;
    config_.model_sample_rate = 48000;
    config_.model_hop = kHop;
    config_.model_n_fft = 960;
    config_.lookahead_frames = 2;
    config_.attn_limit_db = std::numeric_limits<float>::infinity();
    // The config only borrows the pipeline and the engine, so both must outlive every hop call.
    // TearDown releases them after the test body.
    config_.pipeline = &pipeline_;
    config_.processor = nv_inference_process_spectrum_cb;
    config_.processor_context = engine_;
  }
  // GoogleTest runs this even when an assertion in SetUp failed, so pipeline_ and engine_ have
  // initializers and hold defined values here.
  void TearDown() override {
    nv_model_pipeline_destroy(&pipeline_);
    nv_inference_unload(engine_);
  }

  nv::test::ModelFolder folder_;
  nv::test::FixtureFiles files_;
  nv_inference* engine_ = nullptr;
  nv_model_pipeline pipeline_{};
  nv_dsp_config config_{};
};

TEST_F(RingHopModel, ModelHopsAllocateNothingAndAnOvertakenReaderStartsTheStreamAfresh) {
  config_.processor = copySpectrum;
  PrivateAttach rings(8);
  const std::vector<float> in = nv::test::seededNoise(kHop * 40, 9, 0.3f);
  uint64_t cursor = 0;
  nv_dsp_stats stats{};
  // Six hops cover both the dry pre-roll and the hops that come from the model, so both paths are
  // checked for allocations.
  for (int h = 0; h < 6; ++h) {
    rings.writeCapture(in.data() + h * kHop);
    // The scope opens after the capture write, so only the processing call is measured.
    nv::test::RealTimeScope scope;
    ASSERT_TRUE(nv_dsp_process_one_configured(&rings.attach.cap, &rings.attach.out, &cursor, &config_, &stats));
    EXPECT_EQ(scope.allocations(), 0u) << "hop " << h;
  }
  EXPECT_STREQ(nv_dsp_reason_name(stats.reason), "none");

  // The cursor is at 6 and the write index reaches 14, a full ring of 8, so the next call skips
  // and also drops the overlap kept in the pipeline.
  for (int h = 6; h < 6 + 8; ++h) rings.writeCapture(in.data() + h * kHop);
  {
    nv::test::RealTimeScope scope;
    EXPECT_FALSE(nv_dsp_process_one_configured(&rings.attach.cap, &rings.attach.out, &cursor, &config_, &stats));
    EXPECT_EQ(scope.allocations(), 0u);
  }
  EXPECT_EQ(stats.overrun_skips, 1u);
  // The next hop primes a fresh analysis: it passes through dry, not mixed with the old overlap.
  rings.writeCapture(in.data() + 14 * kHop);
  // Fresh stats keep the reason of this one hop apart from the totals gathered before the skip.
  nv_dsp_stats hop{};
  ASSERT_TRUE(nv_dsp_process_one_configured(&rings.attach.cap, &rings.attach.out, &cursor, &config_, &hop));
  EXPECT_STREQ(nv_dsp_reason_name(hop.reason), "frame_preroll");
  // The skip wrote no output, so the newest output hop is the one just before the write index.
  const std::vector<float> out = rings.outputHop(rings.attach.out.hdr->write_index.load() - 1);
  EXPECT_EQ(std::memcmp(out.data(), in.data() + 14 * kHop, kHop * sizeof(float)), 0);
}

TEST_F(RingHopModel, TheIdentityModelThroughTheRingsGivesTheInputOneHopLate) {
  PrivateAttach rings(8);
  const std::vector<float> in = nv::test::seededNoise(kHop * 20, 4, 0.3f);
  std::vector<float> out;
  uint64_t cursor = 0;
  // Each hop is processed and read back before the next is written, so the lag never exceeds one,
  // although 20 hops wrap the 8 slots twice. This test keeps the engine callback from SetUp.
  for (int h = 0; h < 20; ++h) {
    rings.writeCapture(in.data() + h * kHop);
    ASSERT_TRUE(nv_dsp_process_one_configured(&rings.attach.cap, &rings.attach.out, &cursor, &config_, nullptr));
    const std::vector<float> hop = rings.outputHop(static_cast<uint64_t>(h));
    out.insert(out.end(), hop.begin(), hop.end());
  }
  // The comparison uses a delay of one hop and leaves out the first four: three dry ones and the
  // first from the model.
  EXPECT_LT(nv::test::delayedErrorDb(out.data(), in.data(), in.size(), kHop, 4 * kHop), -90.0);
}

}  // namespace
