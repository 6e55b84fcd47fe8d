/*
 * Checks a windowed Fourier transform of audio frames in two forms, a plain reference and a faster
 * one built on a real-input FFT, against each other and against a separate complex FFT. A plan
 * holds the frame size and the window; analysis weights a frame with the window and transforms it,
 * and the inverse gives that weighted frame back. Overlap-add at half a frame applies the window a
 * second time, and the two squared halves of the window sum to one, so the signal is restored. The
 * reference works on all n bins and the fast form on the first n / 2 + 1, with pack and unpack
 * converting between the layouts. A plan has to be initialised before it is used, and the same
 * window serves both forms.
 */
#include "Engine/stft.h"

#include <gtest/gtest.h>
#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Support/alloc_guard.h"
#include "Support/signals.h"

namespace {

// The parameter is the frame size in samples, so each case below runs once with 320 and once with
// 960.
class StftSizes : public ::testing::TestWithParam<uint32_t> {
 protected:
  // A failed assertion here skips the test body but still runs TearDown, which then gets the
  // value-initialised structure that init refused to fill.
  void SetUp() override { ASSERT_EQ(nv_stft_accel_plan_init(&accel_, GetParam()), 0); }
  void TearDown() override { nv_stft_accel_plan_destroy(&accel_); }
  uint32_t n() const { return GetParam(); }
  // The reference functions borrow the plan embedded in the fast one, so both forms weight frames
  // with the same window values.
  const nv_stft_plan* plan() const { return &accel_.plan; }

  nv_stft_accel_plan accel_{};
};

// Largest magnitude in the vector, 0 for an empty one; it serves as the scale for relative
// tolerances and as an all-zero check.
float maxAbs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

TEST(StftPlan, OnlyTheTwoFrameSizesAreValid) {
  struct Case {
    uint32_t n;
    int result;
    uint32_t bins;
  };
  // A valid size has n / 2 + 1 bins, DC and Nyquist included: 320 / 2 + 1 = 161 and 960 / 2 + 1 =
  // 481. The refused sizes include zero, a near miss (319) and a multiple of a valid size (1920).
  const Case cases[] = {{320, 0, 161}, {960, 0, 481}, {0, -1, 0},   {480, -1, 0},
                        {512, -1, 0},  {319, -1, 0},  {1920, -1, 0}};
  for (const Case& c : cases) {
    nv_stft_plan plan{};
    plan.frame_samples = c.n;  // as a plan would look if the caller ignored the failure
    EXPECT_EQ(nv_stft_plan_init(&plan, c.n), c.result) << c.n;
    // For a refused size the count must be 0 and not n / 2 + 1, which would be 257 for 512, so a
    // caller that sizes its loops by it does nothing.
    EXPECT_EQ(nv_stft_bin_count(&plan), c.bins) << c.n;
  }
  EXPECT_EQ(nv_stft_plan_init(nullptr, 320), -1);
  EXPECT_EQ(nv_stft_bin_count(nullptr), 0u);
}

TEST(StftPlan, VorbisWindowMatchesGoldenValues) {
  nv_stft_plan small{};
  nv_stft_plan large{};
  ASSERT_EQ(nv_stft_plan_init(&small, 320), 0);
  ASSERT_EQ(nv_stft_plan_init(&large, 960), 0);
  // The Vorbis window is sin(pi/2 * sin^2(pi * (i + 0.5) / n)). For n = 320 and i = 0 the inner
  // sine is about 0.0049087, its square 2.4096e-5, and times pi/2 that gives 3.785e-5.
  EXPECT_NEAR(small.window[0], 3.785e-5f, 1e-8f);
  EXPECT_NEAR(small.window[80], 0.71254f, 1e-5f);
  EXPECT_NEAR(large.window[0], 4.205e-6f, 1e-9f);
  for (const nv_stft_plan* p : {&small, &large}) {
    const uint32_t n = p->frame_samples;
    // Exact equality holds because the true value next to the middle is about 1 - 7e-10 for n =
    // 320, far closer to 1 than a float can resolve.
    EXPECT_EQ(p->window[n / 2 - 1], 1.0f);
    EXPECT_EQ(p->window[n / 2], 1.0f);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(p->window[i], p->window[n - 1 - i]) << "symmetry at " << i;
    }
    // Samples half a frame apart must have squares that sum to one. This is what lets two
    // overlapping frames, each weighted twice, add up to the original signal.
    for (uint32_t i = 0; i < n / 2; ++i) {
      const float sum = p->window[i] * p->window[i] + p->window[i + n / 2] * p->window[i + n / 2];
      EXPECT_NEAR(sum, 1.0f, 2e-7f) << "power complement at " << i;
    }
  }
}

TEST_P(StftSizes, ZeroFrameGivesZeroSpectrumInBothForms) {
  // The outputs start at 1, so a transform that returns success without writing is caught.
  std::vector<float> frame(n(), 0.0f), re(n(), 1.0f), im(n(), 1.0f);
  ASSERT_EQ(nv_stft_analyze_ref(plan(), frame.data(), re.data(), im.data()), 0);
  EXPECT_EQ(maxAbs(re), 0.0f);
  EXPECT_EQ(maxAbs(im), 0.0f);
  // The real FFT writes the one-sided spectrum only.
  re.assign(n() / 2 + 1, 1.0f);
  // With n entries the upper ones would keep their 1 and maxAbs would report it.
  im.assign(n() / 2 + 1, 1.0f);
  ASSERT_EQ(nv_stft_accel_analyze(&accel_, frame.data(), re.data(), im.data()), 0);
  EXPECT_EQ(maxAbs(re), 0.0f);
  EXPECT_EQ(maxAbs(im), 0.0f);
}

TEST_P(StftSizes, ConstantFrameOfOnesGivesWindowSumAtDc) {
  std::vector<float> frame(n(), 1.0f), re(n()), im(n());
  ASSERT_EQ(nv_stft_analyze_ref(plan(), frame.data(), re.data(), im.data()), 0);
  // Bin 0 is the plain sum of the weighted samples, which shows that the forward transform carries
  // no 1 / n factor. The sum is kept in double so that its own rounding stays well below the
  // tolerance.
  double sum = 0.0;
  for (uint32_t i = 0; i < n(); ++i) sum += plan()->window[i];
  EXPECT_NEAR(re[0], sum, 1e-4);
  EXPECT_NEAR(im[0], 0.0f, 1e-5f);
}

TEST_P(StftSizes, FftFormsAgreeWithReferenceOnSeededFrames) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const std::vector<float> frame = nv::test::seededNoise(n(), seed);
    std::vector<float> refRe(n()), refIm(n()), re(n()), im(n());
    ASSERT_EQ(nv_stft_analyze_ref(plan(), frame.data(), refRe.data(), refIm.data()), 0);
    ASSERT_EQ(nv_stft_accel_analyze(&accel_, frame.data(), re.data(), im.data()), 0);
    // Rounding error in an FFT grows with the size of the spectrum, so the tolerance is relative
    // to the largest reference component and not to each bin, which may be near zero.
    const float scale = std::max(maxAbs(refRe), maxAbs(refIm));
    // The comparison ends at bin n / 2 because the fast form leaves the mirrored upper half
    // unwritten, while the reference fills it.
    for (uint32_t k = 0; k < n() / 2 + 1; ++k) {
      ASSERT_NEAR(re[k], refRe[k], 2e-6f * scale) << "seed " << seed << " bin " << k;
      ASSERT_NEAR(im[k], refIm[k], 2e-6f * scale) << "seed " << seed << " bin " << k;
    }

    std::vector<float> refOut(n()), out(n());
    ASSERT_EQ(nv_stft_inverse_ref(plan(), refRe.data(), refIm.data(), refOut.data()), 0);
    // The same arrays suit both inverses: the reference needs the full n bins, the fast form just
    // the one-sided part at the front.
    ASSERT_EQ(nv_stft_accel_inverse(&accel_, refRe.data(), refIm.data(), out.data()), 0);
    for (uint32_t i = 0; i < n(); ++i) {
      ASSERT_NEAR(out[i], refOut[i], 1e-6f) << "seed " << seed << " sample " << i;
    }
  }
}

// The real-input transforms against the complex FFT of the same windowed frame: the same
// one-sided bins, and the inverse of a spectrum whose DC and Nyquist carry an imaginary part
// (which the model may give) equals the complex inverse of its Hermitian unpack.
TEST_P(StftSizes, RealFftEqualsComplexFft) {
  kiss_fft_cfg forward = kiss_fft_alloc(static_cast<int>(n()), 0, nullptr, nullptr);
  kiss_fft_cfg inverse = kiss_fft_alloc(static_cast<int>(n()), 1, nullptr, nullptr);
  ASSERT_NE(forward, nullptr);
  ASSERT_NE(inverse, nullptr);
  const uint32_t bins = n() / 2 + 1;
  for (uint32_t seed : {11u, 12u}) {
    const std::vector<float> frame = nv::test::seededNoise(n(), seed);
    std::vector<kiss_fft_cpx> in(n()), full(n());
    // The complex FFT knows nothing of the window, so the weighting that analysis does internally
    // is applied by hand here.
    for (uint32_t i = 0; i < n(); ++i) in[i] = {frame[i] * plan()->window[i], 0.0f};
    kiss_fft(forward, in.data(), full.data());
    std::vector<float> re(bins), im(bins);
    ASSERT_EQ(nv_stft_accel_analyze(&accel_, frame.data(), re.data(), im.data()), 0);
    float scale = 0.0f;
    for (const kiss_fft_cpx& c : full) scale = std::max({scale, std::fabs(c.r), std::fabs(c.i)});
    for (uint32_t k = 0; k < bins; ++k) {
      ASSERT_NEAR(re[k], full[k].r, 1e-6f * scale) << "seed " << seed << " bin " << k;
      ASSERT_NEAR(im[k], full[k].i, 1e-6f * scale) << "seed " << seed << " bin " << k;
    }

    im[0] = 0.5f;
    im[bins - 1] = -0.25f;
    std::vector<float> fullRe(n()), fullIm(n()), out(n());
    // Unpacking drops the two imaginary parts set above, so the complex inverse gets a Hermitian
    // spectrum. The fast inverse receives them unchanged and has to ignore them to match.
    ASSERT_EQ(nv_stft_unpack_onesided(plan(), re.data(), im.data(), fullRe.data(), fullIm.data()), 0);
    for (uint32_t k = 0; k < n(); ++k) in[k] = {fullRe[k], fullIm[k]};
    kiss_fft(inverse, in.data(), full.data());
    ASSERT_EQ(nv_stft_accel_inverse(&accel_, re.data(), im.data(), out.data()), 0);
    for (uint32_t i = 0; i < n(); ++i) {
      // An inverse by kiss_fft is not scaled, hence the division by n; the engine's inverse
      // already includes it.
      ASSERT_NEAR(out[i], full[i].r / static_cast<float>(n()), 1e-6f) << "seed " << seed << " sample " << i;
    }
  }
  kiss_fft_free(forward);
  kiss_fft_free(inverse);
}

TEST_P(StftSizes, InverseOfForwardIsTheWindowedFrame) {
  const std::vector<float> frame = nv::test::seededNoise(n(), 7);
  std::vector<float> re(n()), im(n()), out(n());
  ASSERT_EQ(nv_stft_accel_analyze(&accel_, frame.data(), re.data(), im.data()), 0);
  ASSERT_EQ(nv_stft_accel_inverse(&accel_, re.data(), im.data(), out.data()), 0);
  for (uint32_t i = 0; i < n(); ++i) {
    // The inverse does not divide the window out again. What comes back is weighted once, and
    // overlap-add supplies the second weighting.
    ASSERT_NEAR(out[i], frame[i] * plan()->window[i], 1e-6f) << i;
  }
  // The reference pair gives the same.
  ASSERT_EQ(nv_stft_analyze_ref(plan(), frame.data(), re.data(), im.data()), 0);
  ASSERT_EQ(nv_stft_inverse_ref(plan(), re.data(), im.data(), out.data()), 0);
  for (uint32_t i = 0; i < n(); ++i) {
    ASSERT_NEAR(out[i], frame[i] * plan()->window[i], 1e-6f) << i;
  }
}

TEST_P(StftSizes, UnpackBuildsHermitianSpectrumAndDropsDcAndNyquistImaginary) {
  const uint32_t bins = nv_stft_bin_count(plan());
  std::vector<float> re = nv::test::seededNoise(bins, 11), im = nv::test::seededNoise(bins, 12);
  im[0] = 0.75f;
  im[bins - 1] = -0.5f;
  // Prefilling with 9 exposes a slot that unpack leaves unwritten.
  std::vector<float> fullRe(n(), 9.0f), fullIm(n(), 9.0f);
  ASSERT_EQ(nv_stft_unpack_onesided(plan(), re.data(), im.data(), fullRe.data(), fullIm.data()), 0);
  EXPECT_EQ(fullIm[0], 0.0f);
  EXPECT_EQ(fullIm[n() / 2], 0.0f);
  EXPECT_EQ(fullRe[0], re[0]);
  EXPECT_EQ(fullRe[n() / 2], re[bins - 1]);
  // Bin n - k must be the conjugate of bin k: for n = 320, bin 1 pairs with 319 and bin 159 with
  // 161. Bins 0 and 160 are their own mirrors, so they must be real and are checked apart.
  for (uint32_t k = 1; k < n() / 2; ++k) {
    EXPECT_EQ(fullRe[k], re[k]);
    EXPECT_EQ(fullIm[k], im[k]);
    EXPECT_EQ(fullRe[n() - k], re[k]);
    EXPECT_EQ(fullIm[n() - k], -im[k]);
  }
  // Its inverse is real: the reference's imaginary part would be zero, so the forward transform
  // of the inverse gives the spectrum back.
  std::vector<float> frame(n()), backRe(n()), backIm(n());
  ASSERT_EQ(nv_stft_inverse_ref(plan(), fullRe.data(), fullIm.data(), frame.data()), 0);
  // A copy of the plan with a window of ones gives a bare transform. With the real window the
  // frame would be weighted and the spectrum would not return unchanged.
  nv_stft_plan flat = *plan();
  std::fill(flat.window, flat.window + n(), 1.0f);
  ASSERT_EQ(nv_stft_analyze_ref(&flat, frame.data(), backRe.data(), backIm.data()), 0);
  for (uint32_t k = 0; k < n(); ++k) {
    ASSERT_NEAR(backRe[k], fullRe[k], 1e-5f) << k;
    ASSERT_NEAR(backIm[k], fullIm[k], 1e-5f) << k;
  }

  std::vector<float> packedRe(bins), packedIm(bins);
  ASSERT_EQ(
      nv_stft_pack_onesided(plan(), fullRe.data(), fullIm.data(), packedRe.data(), packedIm.data()),
      0);
  // The two end bins are left out: unpack zeroed their imaginary parts, so packing cannot bring
  // back the 0.75 and -0.5 set above.
  for (uint32_t k = 1; k + 1 < bins; ++k) {
    EXPECT_EQ(packedRe[k], re[k]);
    EXPECT_EQ(packedIm[k], im[k]);
  }
}

// Analysis, inverse and overlap-add at hop n/2 give the input back one hop late.
std::vector<float> roundTrip(nv_stft_accel_plan& accel, const std::vector<float>& input) {
  const uint32_t n = accel.plan.frame_samples;
  const uint32_t hop = n / 2;
  // The output starts at zero because overlap-add accumulates into what is already there.
  std::vector<float> output(input.size() + n, 0.0f);
  std::vector<float> frame(n), re(n), im(n), time(n);
  // Only whole frames are taken. An input of 1280 samples with n = 320 gives starts 0, 160, up to
  // 960, seven frames in all; an input shorter than n gives none and a silent output.
  for (size_t start = 0; start + n <= input.size(); start += hop) {
    std::copy(input.begin() + start, input.begin() + start + n, frame.begin());
    // These are EXPECT checks because a fatal ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(nv_stft_accel_analyze(&accel, frame.data(), re.data(), im.data()), 0);
    EXPECT_EQ(nv_stft_accel_inverse(&accel, re.data(), im.data(), time.data()), 0);
    EXPECT_EQ(nv_istft_overlap_add(&accel.plan, time.data(), output.data() + start), 0);
  }
  return output;
}

TEST_P(StftSizes, ConstantSignalIsReproducedOnceTwoFramesOverlap) {
  const std::vector<float> input(n() * 4, 0.25f);
  const std::vector<float> output = roundTrip(accel_, input);
  // The first and last half frame are covered by a single frame and come out attenuated by the
  // squared window, so they are skipped. For n = 320 the range is 160 to 1119.
  for (size_t i = n() / 2; i < input.size() - n() / 2; ++i) {
    ASSERT_NEAR(output[i], 0.25f, 1e-6f) << i;
  }
}

TEST_P(StftSizes, AnalysisSynthesisReturnsSeededNoise) {
  const std::vector<float> input = nv::test::seededNoise(n() * 6, 42);
  const std::vector<float> output = roundTrip(accel_, input);
  for (size_t i = n() / 2; i < input.size() - n() / 2; ++i) {
    ASSERT_NEAR(output[i], input[i], 1e-5f) << i;
  }
}

TEST_P(StftSizes, FftFormsAllocateNothing) {
  const std::vector<float> frame = nv::test::seededNoise(n(), 5);
  std::vector<float> re(n()), im(n()), out(n()), acc(n());
  // The buffers are created before the scope opens, so the count covers just the three transform
  // calls.
  nv::test::RealTimeScope scope;
  nv_stft_accel_analyze(&accel_, frame.data(), re.data(), im.data());
  nv_stft_accel_inverse(&accel_, re.data(), im.data(), out.data());
  nv_istft_overlap_add(plan(), out.data(), acc.data());
  EXPECT_EQ(scope.allocations(), 0u);
}

TEST_P(StftSizes, MissingArgumentsFailWithoutWriting) {
  std::vector<float> a(n(), 1.0f), b(n(), 2.0f), c(n(), 3.0f);
  EXPECT_EQ(nv_stft_analyze_ref(nullptr, a.data(), b.data(), c.data()), -1);
  EXPECT_EQ(nv_stft_analyze_ref(plan(), nullptr, b.data(), c.data()), -1);
  EXPECT_EQ(nv_stft_analyze_ref(plan(), a.data(), nullptr, c.data()), -1);
  EXPECT_EQ(nv_stft_inverse_ref(plan(), a.data(), nullptr, c.data()), -1);
  EXPECT_EQ(nv_stft_pack_onesided(plan(), a.data(), b.data(), nullptr, c.data()), -1);
  EXPECT_EQ(nv_stft_unpack_onesided(plan(), a.data(), b.data(), c.data(), nullptr), -1);
  EXPECT_EQ(nv_istft_overlap_add(plan(), nullptr, c.data()), -1);
  EXPECT_EQ(nv_stft_accel_analyze(&accel_, a.data(), b.data(), nullptr), -1);
  EXPECT_EQ(nv_stft_accel_inverse(nullptr, a.data(), b.data(), c.data()), -1);
  // The outputs keep their distinct fill values, so the arguments must be checked before the first
  // write, even where the missing pointer is the last one.
  EXPECT_EQ(b, std::vector<float>(n(), 2.0f));
  EXPECT_EQ(c, std::vector<float>(n(), 3.0f));

  nv_stft_plan invalid{};
  // For n = 320 the buffers are shorter than 512 samples, so the size has to be refused before any
  // sample is touched.
  invalid.frame_samples = 512;
  EXPECT_EQ(nv_stft_pack_onesided(&invalid, a.data(), a.data(), b.data(), c.data()), -1);
  EXPECT_EQ(nv_istft_overlap_add(&invalid, a.data(), c.data()), -1);
  EXPECT_EQ(c, std::vector<float>(n(), 3.0f));
}

// The generated names end in n320 and n960, which allows one size to be selected with a test
// filter.
INSTANTIATE_TEST_SUITE_P(FrameSizes, StftSizes, ::testing::Values(320u, 960u),
                         [](const auto& p) { return "n" + std::to_string(p.param); });

TEST(StftAccelPlan, InvalidSizeLeavesStructureCleared) {
  nv_stft_accel_plan accel{};
  EXPECT_EQ(nv_stft_accel_plan_init(&accel, 480), -1);
  // After a refused init the structure must look like one that was never set up, so that
  // destroying it or passing it to a transform stays defined.
  EXPECT_EQ(accel.plan.frame_samples, 0u);
  EXPECT_EQ(accel.forward_setup, nullptr);
  EXPECT_EQ(accel.inverse_setup, nullptr);
  EXPECT_EQ(nv_stft_accel_plan_init(nullptr, 320), -1);
}

TEST(StftAccelPlan, ClearedPlanRefusesTransformsAndDestroyIsHarmless) {
  nv_stft_accel_plan accel{};
  std::vector<float> a(960, 1.0f), b(960, 2.0f), c(960, 3.0f);
  EXPECT_EQ(nv_stft_accel_analyze(&accel, a.data(), b.data(), c.data()), -1);
  EXPECT_EQ(nv_stft_accel_inverse(&accel, a.data(), b.data(), c.data()), -1);
  nv_stft_accel_plan_destroy(&accel);
  nv_stft_accel_plan_destroy(nullptr);
  // The structure can be initialised again after a destroy.
  ASSERT_EQ(nv_stft_accel_plan_init(&accel, 960), 0);
  nv_stft_accel_plan_destroy(&accel);
  nv_stft_accel_plan_destroy(&accel);  // twice: the first cleared it
  EXPECT_EQ(accel.forward_setup, nullptr);
  // A destroyed plan refuses work in the same way as one that was never initialised.
  EXPECT_EQ(nv_stft_accel_analyze(&accel, a.data(), b.data(), c.data()), -1);
}

}  // namespace
