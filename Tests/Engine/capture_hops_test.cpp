// The capture's building blocks without an audio server: downmix, cutting into hops whatever the
// buffer size, the preferred UID's bounds, and the geometry refusal of start.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Engine/ab_session.h"
#include "Engine/capture.h"
#include "Support/signals.h"
#include "rt_rings.h"

namespace {

using nv::test::PrivateAttach;

// Each output sample is the average of its interleaved pair, so the second frame gives (-0.5 +
// 0.25) / 2 = -0.125. The mono samples are compared exactly because a copy does no arithmetic.
TEST(CaptureDownmix, StereoIsTheMeanMonoIsCopied) {
  const float stereo[] = {1.0f, 0.0f, -0.5f, 0.25f, 0.2f, 0.2f};
  float out[3] = {};
  nv_downmix_to_mono(out, stereo, 3, 2);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], -0.125f);
  EXPECT_FLOAT_EQ(out[2], 0.2f);
  const float mono[] = {0.1f, -0.2f};
  nv_downmix_to_mono(out, mono, 2, 1);
  EXPECT_EQ(out[0], 0.1f);
  EXPECT_EQ(out[1], -0.2f);
}

// A NaN or infinity in any channel makes that frame silent before it reaches the capture ring
// or an A/B take; its neighbours are untouched.
TEST(CaptureDownmix, NonFiniteFramesBecomeSilence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Five interleaved frames. The fourth has two finite channels, yet their float sum is infinite,
  // so checking only the inputs would not catch it. The last frame still gives (-0.25 + 0.75) / 2
  // = 0.25.
  const float stereo[] = {0.5f, 0.5f, nan, 0.25f, inf, -inf, 3e38f, 3e38f, -0.25f, 0.75f};
  float out[5] = {};
  nv_downmix_to_mono(out, stereo, 5, 2);
  const float expected[] = {0.5f, 0.0f, 0.0f, 0.0f, 0.25f};  // 3e38 + 3e38 overflows
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]) << i;
  const float mono[] = {nan, 0.1f, -inf};
  nv_downmix_to_mono(out, mono, 3, 1);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.1f);
  EXPECT_EQ(out[2], 0.0f);
}

// Stands in for the capture callback: partial and fill carry the unfinished hop from one push to
// the next, so one Cutter must see the whole stream in order. The rings are held by reference and
// must outlive it.
struct Cutter {
  explicit Cutter(PrivateAttach& r) : rings(r) {}
  uint32_t push(const float* src, uint32_t n) {
    nv_ring& c = rings.attach.cap;
    return nv_capture_write_hop(c.hdr, c.payload_base, c.frame_count, c.frame_samps, c.slot_bytes,
                                partial, &fill, src, n);
  }
  PrivateAttach& rings;
  float partial[480] = {};
  uint64_t fill = 0;
};

// Each callback brings 32 samples more than a hop. After 14 callbacks 14 * 32 = 448 samples are
// waiting, and the fifteenth makes 448 + 512 = 960, exactly two hops.
TEST(CaptureHops, CallbacksOf512FramesWriteOneHopAndEveryFifteenthTwo) {
  PrivateAttach rings;
  Cutter cut(rings);
  const std::vector<float> stream = nv::test::seededNoise(512 * 30, 17);
  std::vector<uint32_t> hops;
  for (int cb = 0; cb < 30; ++cb) hops.push_back(cut.push(stream.data() + cb * 512, 512));
  for (int cb = 0; cb < 30; ++cb) EXPECT_EQ(hops[cb], (cb % 15 == 14) ? 2u : 1u) << cb;
  EXPECT_EQ(cut.fill, 0u);  // 15 callbacks are exactly 16 hops
  ASSERT_EQ(rings.attach.cap.hdr->write_index.load(), 32u);
  // Sample-exact: hop h is stream[480h ... 480h + 479].
  for (uint64_t h = 0; h < 32; ++h) {
    // Slots are read only after all 32 writes, so the ring must be deep enough to still hold hop
    // 0.
    const float* slot = nv_ring_slot_at(&rings.attach.cap, h);
    ASSERT_EQ(std::memcmp(slot, stream.data() + h * 480, 480 * sizeof(float)), 0) << h;
  }
}

TEST(CaptureHops, SmallAndOddBuffersAreCarriedAcrossCallbacks) {
  PrivateAttach rings;
  Cutter cut(rings);
  const std::vector<float> stream = nv::test::seededNoise(480 * 6, 3);
  // The first three sizes add up to one hop, 960 passes as two whole hops, and 7 + 1433 = 1440
  // gives the last three. This covers a buffer that completes a hop with a single sample and one
  // that spans several hops.
  const uint32_t sizes[] = {100, 379, 1, 960, 7, 1433};  // 2880 in all
  uint32_t at = 0;
  for (uint32_t n : sizes) {
    cut.push(stream.data() + at, n);
    at += n;
  }
  ASSERT_EQ(rings.attach.cap.hdr->write_index.load(), 6u);
  for (uint64_t h = 0; h < 6; ++h) {
    // 1920 bytes are the 480 float samples of one hop.
    EXPECT_EQ(std::memcmp(nv_ring_slot_at(&rings.attach.cap, h), stream.data() + h * 480, 1920), 0) << h;
  }
  // With a slot geometry of 240 samples nothing is written, although a full hop of 480 is offered.
  EXPECT_EQ(nv_capture_write_hop(rings.attach.cap.hdr, rings.attach.cap.payload_base, 64, 240,
                                 kNVRingSlotBytes, cut.partial, &cut.fill, stream.data(), 480),
            0u);
}

// 255 characters is the longest UID kept. A longer one is dropped whole, not cut short, since a
// shortened UID would name a different device or none.
TEST(CapturePreference, AUidOf256CharactersOrMoreClearsThePreference) {
  nv_capture_set_preferred_uid("usb-mic-1");
  EXPECT_STREQ(nv_capture_preferred_uid(), "usb-mic-1");
  nv_capture_set_preferred_uid(std::string(255, 'a').c_str());
  EXPECT_EQ(std::string(nv_capture_preferred_uid()), std::string(255, 'a'));
  nv_capture_set_preferred_uid(std::string(256, 'b').c_str());
  EXPECT_STREQ(nv_capture_preferred_uid(), "");
  // A value is set first so that the empty result shows null clearing it.
  nv_capture_set_preferred_uid("x");
  nv_capture_set_preferred_uid(nullptr);
  EXPECT_STREQ(nv_capture_preferred_uid(), "");
}

TEST(CaptureStart, AHopOtherThan480IsRefusedBeforeAnyDeviceIsTouched) {
  PrivateAttach rings;
  rings.attach.cap.frame_samps = 240;
  testing::internal::CaptureStderr();
  EXPECT_EQ(nv_capture_start(&rings.attach), nullptr);
  // A null attach is refused through the same message, reported as frame_samps=0.
  EXPECT_EQ(nv_capture_start(nullptr), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("nuvro-capture: unsupported attach geometry (frame_samps=240)\n"), std::string::npos);
  EXPECT_NE(err.find("nuvro-capture: unsupported attach geometry (frame_samps=0)\n"), std::string::npos);
}

// The controller retries a failing start at every poll: the same failure is shown once (then at
// most once a minute), a different one at once.
TEST(CaptureStart, ARepeatedFailureIsShownOnceAndAChangedOneAtOnce) {
  PrivateAttach rings;
  const auto shown = [](const std::string& err, const std::string& text) {
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  testing::internal::CaptureStderr();
  // The comparison is with the last failure shown, not with every earlier one: 120 is shown, its
  // repeats are held back, 121 is shown, and the final 120 counts as a change again. Hence two
  // messages for 120 and one for 121.
  for (uint32_t samps : {120u, 120u, 120u, 120u, 121u, 121u, 120u}) {
    rings.attach.cap.frame_samps = samps;
    EXPECT_EQ(nv_capture_start(&rings.attach), nullptr);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown(err, "(frame_samps=120)"), 2u) << err;
  EXPECT_EQ(shown(err, "(frame_samps=121)"), 1u) << err;
}

TEST(AbTake, ClassificationOfTakes) {
  std::vector<float> quiet(100000, 0.0004f);
  std::vector<float> loud = quiet;
  // The only sample loud enough to count sits at index 70000 and is negative, so the level is
  // judged by magnitude. A count of 70000 stops just before it and is silent; 70001 includes it
  // and passes.
  loud[70000] = -0.0005f;
  struct Case {
    int32_t count;
    int requested;
    const float* buffer;
    const char* code;
  };
  // The order of the checks matters: a cancel wins over good audio, and the short takes end before
  // the loud sample, so too_short must be decided before silent. The shortest refused lengths are
  // measured against one second, 48000 samples, even after a stop request.
  const Case cases[] = {
      {100000, 2, loud.data(), "cancelled"}, {100000, 1, loud.data(), ""},
      {0, 0, loud.data(), "capture"},        {-1, 0, loud.data(), "capture"},
      {100000, 0, nullptr, "capture"},       {43200, 1, loud.data(), "too_short"},
      {47999, 0, loud.data(), "too_short"},  {100000, 0, quiet.data(), "silent"},
      {70000, 0, loud.data(), "silent"},     {70001, 0, loud.data(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(nv_ab_classify_take(c.count, c.requested, c.buffer), c.code)
        << c.count << " requested " << c.requested;
  }
}

// The request state is shared by the whole process, so the test resets it at both ends to keep a
// leftover request out of other takes.
TEST(AbTake, RequestsAreAtomicFlagsWithCancelWinning) {
  nv_ab_capture_reset();
  EXPECT_EQ(nv_ab_capture_requested(), 0);
  nv_ab_capture_stop();
  EXPECT_EQ(nv_ab_capture_requested(), 1);
  nv_ab_capture_cancel();
  EXPECT_EQ(nv_ab_capture_requested(), 2);
  nv_ab_capture_reset();
  EXPECT_EQ(nv_ab_capture_requested(), 0);
}

// The controller accepts a request, the user cancels, and only then does the worker start: the
// take must end as cancelled (no device is even opened), and the next take starts clean.
TEST(AbTake, ACancelSentBeforeTheWorkerStartsEndsTheTake) {
  nv_ab_capture_reset();
  nv_ab_capture_cancel();
  nv_ab_request request{};
  nv_ab_result result{};
  // Zero means the result was filled in, even for a take that failed; the outcome is in ok and
  // error. Only the null arguments below give -1.
  ASSERT_EQ(nv_ab_session_run(&request, &result), 0);
  EXPECT_FALSE(result.ok);
  EXPECT_STREQ(result.error, "cancelled");
  EXPECT_EQ(result.raw, nullptr);
  EXPECT_EQ(result.sample_rate, 48000u);
  // The run uses up the cancel, otherwise the next take would end at once too.
  EXPECT_EQ(nv_ab_capture_requested(), 0);
  EXPECT_EQ(nv_ab_session_run(nullptr, &result), -1);
  EXPECT_EQ(nv_ab_session_run(&request, nullptr), -1);
  // Freeing must accept a result without audio buffers as well as null.
  nv_ab_result_free(&result);
  nv_ab_result_free(nullptr);
}

TEST(AbTake, AModelThatCannotBeLoadedGivesLoadAndNoWarmupTime) {
  nv_model_preflight pf{};
  std::snprintf(pf.onnx_realpath, sizeof(pf.onnx_realpath), "/nonexistent/model.onnx");
  nv_ab_result result{};
  // As with a take, a failed load is reported in the result and not by the return value. The time
  // stays 0 because no warmup ran, while the sample rate is still filled in.
  ASSERT_EQ(nv_ab_warmup_probe(&pf, &result), 0);
  EXPECT_FALSE(result.ok);
  EXPECT_STREQ(result.error, "load");
  EXPECT_EQ(result.warmup_ms, 0u);
  EXPECT_EQ(result.sample_rate, 48000u);
  EXPECT_EQ(nv_ab_warmup_probe(nullptr, &result), -1);
}

}  // namespace
