// The DSP thread on private rings: tunables from the environment, enabling and disabling,
// heartbeats, backlog, the fixture models end to end, passthrough ramps and pipeline set-up
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Engine/ModelManager.h"
#include "Engine/dsp_thread.h"
#include "Engine/silence_producer.h"
#include "Engine/inference.h"
#include "Support/alloc_guard.h"
#include "Support/signals.h"
#include "nuvro_build_resources.h"
#include "rt_rings.h"
#include "test_models.h"

namespace {

using nv::test::PrivateAttach;
using std::chrono::milliseconds;
constexpr uint32_t kHop = 480;
constexpr float kInf = std::numeric_limits<float>::infinity();

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

struct TuningCase {
  const char* variable;
  std::optional<std::string> value;
  float nv_dsp_tuning::* field;
  float expected;
};

TEST(DspTuning, EnvironmentValuesAreParsedClampedOrIgnored) {
  const TuningCase cases[] = {
      {"NUVRO_DSP_ATTN_LIMIT_DB", "inf", &nv_dsp_tuning::attn_limit_db, kInf},
      {"NUVRO_DSP_ATTN_LIMIT_DB", "-inf", &nv_dsp_tuning::attn_limit_db, kInf},
      {"NUVRO_DSP_ATTN_LIMIT_DB", "50", &nv_dsp_tuning::attn_limit_db, 36.0f},
      {"NUVRO_DSP_ATTN_LIMIT_DB", "-3", &nv_dsp_tuning::attn_limit_db, 0.0f},
      {"NUVRO_DSP_ATTN_LIMIT_DB", "nan", &nv_dsp_tuning::attn_limit_db, kInf},
      {"NUVRO_DSP_GATE_OPEN_MULT", "0.5", &nv_dsp_tuning::gate_open_mult, 1.0f},
      {"NUVRO_DSP_GATE_OPEN_MULT", "12abc", &nv_dsp_tuning::gate_open_mult, 12.0f},
      {"NUVRO_DSP_GATE_OPEN_MULT", "inf", &nv_dsp_tuning::gate_open_mult, 3.0f},
      {"NUVRO_DSP_GATE_SPEECH_PEAK", "  0.5", &nv_dsp_tuning::gate_speech_peak, 0.5f},
      {"NUVRO_DSP_GATE_FLOOR_RMS", "", &nv_dsp_tuning::gate_floor_rms, 0.003f},
      {"NUVRO_DSP_GATE_INPUT_NOISE_RMS", "x", &nv_dsp_tuning::gate_input_noise_rms, 0.006f},
  };
  for (const TuningCase& c : cases) {
    ScopedEnv env(c.variable, c.value);
    EXPECT_EQ(nv_dsp_tuning_from_environment().*c.field, c.expected) << c.variable << "=" << *c.value;
  }
  const std::pair<std::optional<std::string>, uint32_t> holds[] = {
      {"900", 500u}, {"-1", 500u}, {"letters", 70u}, {"", 70u}, {"12", 12u}, {std::nullopt, 70u}};
  for (const auto& [value, expected] : holds) {
    ScopedEnv env("NUVRO_DSP_GATE_HOLD_HOPS", value);
    EXPECT_EQ(nv_dsp_tuning_from_environment().gate_hold_hops, expected) << value.value_or("(unset)");
  }
}

TEST(DspTuning, AttenuationLimitFromTheStrengthIsClamped) {
  EXPECT_EQ(nv_dsp_clamp_attn_limit_db(std::nan("")), 12.0f);
  EXPECT_EQ(nv_dsp_clamp_attn_limit_db(std::numeric_limits<double>::infinity()), 12.0f);
  EXPECT_EQ(nv_dsp_clamp_attn_limit_db(40.0), 36.0f);
  EXPECT_EQ(nv_dsp_clamp_attn_limit_db(-1.0), 0.0f);
  EXPECT_EQ(nv_dsp_clamp_attn_limit_db(28.8), 28.8f);

  PrivateAttach rings;
  nv_dsp* dsp = nv_dsp_start(&rings.attach);
  ASSERT_NE(dsp, nullptr);
  nv_dsp_set_attn_limit_db(dsp, 40.0);
  EXPECT_EQ(nv_dsp_get_tuning(dsp).attn_limit_db, 36.0f);
  nv_dsp_set_attn_limit_db(dsp, std::nan(""));
  EXPECT_EQ(nv_dsp_get_tuning(dsp).attn_limit_db, 12.0f);
  nv_dsp_stop(dsp);
}

TEST(DspThread, AFreshHandleReadsPassthroughNoModelAndNullIsHarmless) {
  PrivateAttach rings;
  nv_dsp* dsp = nv_dsp_start(&rings.attach);
  ASSERT_NE(dsp, nullptr);
  const nv_dsp_stats s = nv_dsp_get_stats(dsp);
  EXPECT_STREQ(nv_dsp_mode_name(s.mode), "passthrough");
  EXPECT_STREQ(nv_dsp_reason_name(s.reason), "no_model");
  EXPECT_EQ(s.hops_in + s.hops_out + s.passthrough_hops + s.geometry_failures + s.pipeline_init_failures, 0u);
  nv_dsp_stop(dsp);

  EXPECT_EQ(nv_dsp_get_tuning(nullptr).gate_hold_hops, 70u);
  EXPECT_EQ(nv_dsp_get_stats(nullptr).hops_in, 0u);
  EXPECT_EQ(nv_dsp_read_index(nullptr), 0u);
  EXPECT_FALSE(nv_dsp_thread_is_realtime(nullptr));
  nv_dsp_set_enabled(nullptr, true);
  nv_dsp_notify_input_ctx(nullptr);
  nv_dsp_stop(nullptr);
}

// The thread says what it got when it asked for real-time priority, so that its owner can
// report a refusal: the answer agrees with the policy the thread actually runs under.
TEST(DspThread, ReportsWhetherItGotRealtimePriority) {
  PrivateAttach rings;
  nv_dsp* dsp = nv_dsp_start(&rings.attach);
  ASSERT_NE(dsp, nullptr);
  ASSERT_TRUE(nv::test::waitUntil(
      [&] { return nv_dsp_thread_policy(dsp, nullptr) != NV_DSP_POLICY_PENDING; }));
  int error = -1;
  const uint32_t policy = nv_dsp_thread_policy(dsp, &error);
  EXPECT_EQ(policy == NV_DSP_POLICY_REALTIME, nv_dsp_thread_is_realtime(dsp));
  if (policy == NV_DSP_POLICY_REFUSED) {
    EXPECT_NE(error, 0);
  } else {
    EXPECT_EQ(error, 0);
  }
  nv_dsp_stop(dsp);
  EXPECT_EQ(nv_dsp_thread_policy(nullptr, nullptr), NV_DSP_POLICY_PENDING);
  EXPECT_STREQ(nv_dsp_policy_name(NV_DSP_POLICY_REFUSED), "normal");
  EXPECT_STREQ(nv_dsp_policy_name(7), "unknown");
}

TEST(DspThread, StartRefusesRingsWhoseHopsDiffer) {
  PrivateAttach rings;
  rings.attach.out.frame_samps = 240;
  EXPECT_EQ(nv_dsp_start(&rings.attach), nullptr);
  EXPECT_EQ(nv_dsp_start(nullptr), nullptr);
}

TEST(DspThread, EnabledWithoutInputItStillBeatsBothHeartbeatsDisabledNeither) {
  PrivateAttach rings;
  NVRingHeader* out = rings.attach.out.hdr;
  nv_dsp* dsp = nv_dsp_start(&rings.attach);
  ASSERT_NE(dsp, nullptr);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(out->heartbeat.load() + out->dsp_heartbeat.load(), 0u);

  // The thread was surely enabled from `enabled` to `disabling`, and at most from `t0` to `t1`:
  // this thread may be held up anywhere between the calls on a loaded machine.
  const auto t0 = std::chrono::steady_clock::now();
  nv_dsp_set_enabled(dsp, true);
  const auto enabled = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(milliseconds(500));
  const auto disabling = std::chrono::steady_clock::now();
  nv_dsp_set_enabled(dsp, false);
  const uint64_t beats = out->dsp_heartbeat.load();
  const auto t1 = std::chrono::steady_clock::now();
  const auto windows = [](auto from, auto to) {
    return std::chrono::duration<double, std::milli>(to - from).count() / 50.0;
  };
  // One beat per 50 ms enabled: never more often. A thread with real-time priority keeps the
  // pace however busy the machine is; one without it may be starved, but still beats.
  EXPECT_LE(static_cast<double>(beats), windows(t0, t1) + 1.0);
  if (nv_dsp_thread_is_realtime(dsp)) {
    EXPECT_GE(static_cast<double>(beats), windows(enabled, disabling) * 0.7 - 1.0);
  } else {
    EXPECT_GE(beats, 1u);
  }
  EXPECT_EQ(out->heartbeat.load(), beats);
  EXPECT_EQ(out->write_index.load(), 0u);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(out->dsp_heartbeat.load(), beats);
  nv_dsp_stop(dsp);
}

// The controller sets an idle wait as long as the heartbeat period, since every hop's arrival
// posts the thread: the wait is for the heartbeats only and must never hold one back, however
// long it is set; and a hop that arrives is taken at once, not at the end of the wait.
TEST(DspThread, ALongIdleWaitKeepsTheHeartbeatsAndWakesForEachHop) {
  PrivateAttach rings;
  NVRingHeader* out = rings.attach.out.hdr;
  nv_dsp* dsp = nv_dsp_start(&rings.attach);
  ASSERT_NE(dsp, nullptr);
  nv_dsp_set_idle_wait_ns(dsp, 3600ull * 1000000000ull);
  nv_dsp_set_enabled(dsp, true);
  EXPECT_TRUE(nv::test::waitUntil([&] { return out->dsp_heartbeat.load() >= 3; },
                                  milliseconds(10000)));
  EXPECT_GE(out->heartbeat.load(), 3u);

  const std::vector<float> hop(kHop, 0.125f);
  for (uint64_t h = 1; h <= 3; ++h) {
    rings.writeCapture(hop.data());
    nv_dsp_notify_input(dsp);
    ASSERT_TRUE(nv::test::waitUntil([&] { return out->write_index.load() == h; },
                                    milliseconds(10000)))
        << h;
  }
  nv_dsp_stop(dsp);
}

TEST(DspThread, ABacklogFromWhileDisabledIsNeverProcessed) {
  PrivateAttach rings;
  nv_dsp* dsp = nv_dsp_start(&rings.attach);
  ASSERT_NE(dsp, nullptr);
  const std::vector<float> old(kHop, 0.5f), fresh(kHop, -0.25f);
  for (int h = 0; h < 10; ++h) rings.writeCapture(old.data());
  nv_dsp_notify_input(dsp);  // a wake-up while disabled re-reads the cursor
  ASSERT_TRUE(nv::test::waitUntil([&] { return nv_dsp_read_index(dsp) == 10; }));
  nv_dsp_set_enabled(dsp, true);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(rings.attach.out.hdr->write_index.load(), 0u);
  rings.writeCapture(fresh.data());
  nv_dsp_notify_input(dsp);
  ASSERT_TRUE(nv::test::waitUntil([&] { return rings.attach.out.hdr->write_index.load() == 1; }));
  EXPECT_EQ(rings.outputHop(0), fresh);
  EXPECT_EQ(nv_dsp_read_index(dsp), 11u);
  EXPECT_EQ(nv_dsp_write_index(dsp), 1u);
  EXPECT_EQ(nv_dsp_get_stats(dsp).hops_in, 1u);
  nv_dsp_stop(dsp);
}

class DspModel : public ::testing::Test {
 protected:
  void start(nv::test::ModelVariant variant) {
    files_ = folder_.add(variant, 481);
    engine_ = files_.load();
    ASSERT_NE(engine_, nullptr);
    dsp_ = nv_dsp_start(&rings_.attach);
    ASSERT_NE(dsp_, nullptr);
    nv_dsp_set_model_geometry(dsp_, 48000, kHop, 960);
    nv_dsp_set_model_lookahead(dsp_, 2);
    nv_dsp_set_spectrum_processor(dsp_, nv_inference_process_spectrum_cb, engine_);
    nv_dsp_set_model_loaded(dsp_, true);
    nv_dsp_set_enabled(dsp_, true);
    // Hops written before the thread first looks at the ring are skipped by design; let it
    // reach its loop before the first hop is fed.
    std::this_thread::sleep_for(milliseconds(20));
  }
  void TearDown() override {
    nv_dsp_stop(dsp_);
    nv_inference_unload(engine_);
  }
  // Feeds one hop as the capture does and waits until it has left the output ring.
  std::vector<float> feed(const float* hop) {
    const uint64_t before = rings_.attach.out.hdr->write_index.load();
    rings_.writeCapture(hop);
    nv_dsp_notify_input(dsp_);
    EXPECT_TRUE(nv::test::waitUntil([&] { return rings_.attach.out.hdr->write_index.load() > before; }));
    return rings_.outputHop(before);
  }

  PrivateAttach rings_;
  nv::test::ModelFolder folder_;
  nv::test::FixtureFiles files_;
  nv_inference* engine_ = nullptr;
  nv_dsp* dsp_ = nullptr;
};

TEST_F(DspModel, IdentityModelTurnsTheCaptureRingIntoTheOutputRingOneHopLate) {
  ScopedEnv env("NUVRO_DSP_ATTN_LIMIT_DB", "inf");
  start(nv::test::ModelVariant::Identity);
  ASSERT_EQ(nv_dsp_get_tuning(dsp_).attn_limit_db, kInf);  // no blend with the noisy spectrum
  const std::vector<float> in = nv::test::seededNoise(kHop * 30, 21, 0.3f);
  std::vector<float> out;
  for (int h = 0; h < 30; ++h) {
    const std::vector<float> hop = feed(in.data() + h * kHop);
    out.insert(out.end(), hop.begin(), hop.end());
  }
  const nv_dsp_stats s = nv_dsp_get_stats(dsp_);
  EXPECT_EQ(s.hops_in, 30u);
  EXPECT_GE(s.active_hops, 24u);
  EXPECT_STREQ(nv_dsp_mode_name(s.mode), "active");
  EXPECT_STREQ(nv_dsp_reason_name(s.reason), "none");
  EXPECT_LT(nv::test::delayedErrorDb(out.data(), in.data(), in.size(), kHop, 8 * kHop), -60.0);
}

TEST_F(DspModel, InferenceOffRampsFromTheLastModelGainBackToUnity) {
  start(nv::test::ModelVariant::Zero);
  nv_dsp_set_attn_limit_db(dsp_, 36.0);
  const std::vector<float> in = nv::test::seededNoise(kHop * 20, 5, 0.3f);
  for (int h = 0; h < 12; ++h) feed(in.data() + h * kHop);
  ASSERT_STREQ(nv_dsp_mode_name(nv_dsp_get_stats(dsp_).mode), "active");

  nv_dsp_set_inference_enabled(dsp_, false);
  const float* hop = in.data() + 12 * kHop;
  const std::vector<float> ramped = feed(hop);
  EXPECT_STREQ(nv_dsp_reason_name(nv_dsp_get_stats(dsp_).reason), "inference_disabled");
  // The zero model's hops had little of the input left: the ramp starts near 0 and ends at 1.
  EXPECT_LT(std::fabs(ramped[0]), 0.1f * std::fabs(hop[0]) + 1e-6f);
  EXPECT_FLOAT_EQ(ramped[kHop - 1], hop[kHop - 1]);
  const std::vector<float> plain = feed(in.data() + 13 * kHop);
  EXPECT_EQ(plain, std::vector<float>(in.data() + 13 * kHop, in.data() + 14 * kHop));

  // Back on: the model path starts afresh (pre-roll passes the input through).
  nv_dsp_set_inference_enabled(dsp_, true);
  const std::vector<float> again = feed(in.data() + 14 * kHop);
  EXPECT_EQ(again, std::vector<float>(in.data() + 14 * kHop, in.data() + 15 * kHop));
  EXPECT_STREQ(nv_dsp_reason_name(nv_dsp_get_stats(dsp_).reason), "frame_preroll");
}

// A geometry the pipeline refuses must not be retried on every 1 ms idle wake-up.
TEST_F(DspModel, ARefusedPipelineIsRetriedAtMostOncePerHopPeriod) {
  start(nv::test::ModelVariant::Identity);
  nv_dsp_set_model_geometry(dsp_, 48000, kHop, 640);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(milliseconds(300));
  const double periods =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 10.0;
  const uint64_t failures = nv_dsp_get_stats(dsp_).pipeline_init_failures;
  EXPECT_GE(failures, 1u);
  EXPECT_LE(static_cast<double>(failures), periods + 2.0);

  // Hops still flow, as passthrough with the reason of a direct model without a pipeline.
  const std::vector<float> in = nv::test::seededNoise(kHop, 2, 0.3f);
  EXPECT_EQ(feed(in.data()), in);
  EXPECT_STREQ(nv_dsp_reason_name(nv_dsp_get_stats(dsp_).reason), "geometry_mismatch");
}

// The built-in model on the real DSP thread: once warmed up, its hops (ring reads and writes,
// pipeline, the runtime's Run) make no call into the process's allocator, whose locks any other
// thread may hold. The spectrum processor wraps the real one to read the DSP thread's count of
// such calls at each frame.
struct CountingModel {
  static constexpr size_t kFrames = 160;
  nv_inference* engine = nullptr;
  std::optional<nv::test::RealTimeScope> guard;  // made on the DSP thread at its first frame
  std::array<std::atomic<uint64_t>, kFrames> callsBefore{};
  std::atomic<size_t> frames{0};

  static bool process(void* context, const float* noisy_re, const float* noisy_im, float* re,
                      float* im, uint32_t bins) {
    auto* self = static_cast<CountingModel*>(context);
    if (!self->guard) self->guard.emplace();
    const size_t frame = self->frames.load(std::memory_order_relaxed);
    if (frame < kFrames) {
      self->callsBefore[frame].store(self->guard->allocations(), std::memory_order_relaxed);
    }
    self->frames.store(frame + 1, std::memory_order_release);
    return nv_inference_process_spectrum_cb(self->engine, noisy_re, noisy_im, re, im, bins);
  }
};

TEST(DspThread, BuiltInModelHopsMakeNoProcessAllocatorCallOnceWarm) {
  nv::engine::Environment env = nv::engine::processEnvironment();
  env.erase("NUVRO_MANIFEST_ROOT");
  env.erase("NUVRO_MODEL_ROOT");
  nv::engine::ModelManager manager(env, nv::engine::Bundle{std::filesystem::path(NUVRO_BUILD_RESOURCES_DIR)},
                                   "/nonexistent");
  ASSERT_TRUE(manager.status().inferenceReady) << "the built-in model is not in the build tree";
  const nv_model_manifest& m = *manager.selectedManifest();
  CountingModel model;
  model.engine = manager.inferenceEngine();

  PrivateAttach rings;
  nv_dsp* dsp = nv_dsp_start(&rings.attach);
  ASSERT_NE(dsp, nullptr);
  nv_dsp_set_model_geometry(dsp, m.sample_rate_hz, m.hop_samples, m.n_fft);
  nv_dsp_set_model_lookahead(dsp, m.lookahead_frames);
  nv_dsp_set_spectrum_processor(dsp, CountingModel::process, &model);
  nv_dsp_set_model_loaded(dsp, true);
  nv_dsp_set_enabled(dsp, true);
  std::this_thread::sleep_for(milliseconds(20));  // the thread reaches its loop first

  const std::vector<float> in = nv::test::seededNoise(kHop * 200, 31, 0.3f);
  for (size_t h = 0; h < 200 && model.frames.load() < CountingModel::kFrames; ++h) {
    const uint64_t before = rings.attach.out.hdr->write_index.load();
    rings.writeCapture(in.data() + h * kHop);
    nv_dsp_notify_input(dsp);
    ASSERT_TRUE(nv::test::waitUntil([&] { return rings.attach.out.hdr->write_index.load() > before; }));
  }
  const nv_dsp_stats s = nv_dsp_get_stats(dsp);
  nv_dsp_stop(dsp);
  ASSERT_GE(model.frames.load(), CountingModel::kFrames);
  EXPECT_GE(s.active_hops, CountingModel::kFrames - 2) << "the model's output was used";
  EXPECT_EQ(nv_inference_get_stats(model.engine).failures, 0u);
  // Warm-up: the first frames may still build what the thread keeps (the pipeline's first
  // passes). From then on, whole hops between two frames are counted.
  constexpr size_t kWarm = 20;
  const uint64_t steady = model.callsBefore[CountingModel::kFrames - 1].load() -
                          model.callsBefore[kWarm].load();
  EXPECT_EQ(steady, 0u) << "calls into the process's allocator on the DSP thread over "
                        << CountingModel::kFrames - 1 - kWarm << " warm hops";
}

// A model call that takes four hop periods: the hop is in flight while the controller hands the
// output ring to the silence producer.
struct SlowModel {
  std::atomic<int> calls{0};
  static bool process(void* context, const float* noisy_re, const float* noisy_im, float* re,
                      float* im, uint32_t bins) {
    auto* self = static_cast<SlowModel*>(context);
    self->calls.fetch_add(1);
    std::this_thread::sleep_for(milliseconds(40));
    std::copy(noisy_re, noisy_re + bins, re);
    std::copy(noisy_im, noisy_im + bins, im);
    return true;
  }
};

TEST(DspThread, HandingTheRingToTheProducerMidHopWaitsForTheHopAndNeverMovesBack) {
  PrivateAttach rings;
  NVRingHeader* out = rings.attach.out.hdr;
  SlowModel model;
  nv_dsp* dsp = nv_dsp_start(&rings.attach);
  nv_producer* producer = nv_producer_start(&rings.attach);
  ASSERT_NE(dsp, nullptr);
  ASSERT_NE(producer, nullptr);
  nv_dsp_set_model_geometry(dsp, 48000, kHop, 960);
  nv_dsp_set_spectrum_processor(dsp, &SlowModel::process, &model);
  nv_dsp_set_model_loaded(dsp, true);

  // The capture keeps writing; a watcher records every step of the output ring's write_index.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> backward_steps{0};
  std::thread capture([&] {
    const std::vector<float> hop(kHop, 0.5f);
    while (!stop.load()) {
      rings.writeCapture(hop.data());
      nv_dsp_notify_input(dsp);
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  std::thread watcher([&] {
    uint64_t last = out->write_index.load();
    while (!stop.load()) {
      const uint64_t now = out->write_index.load();
      if (now < last) backward_steps.fetch_add(1);
      last = now;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  // The DSP's hops carry the constant input (passed through or reconstructed by the model).
  const auto isDspHop = [](const std::vector<float>& hop) {
    return std::all_of(hop.begin(), hop.end(), [](float x) { return std::fabs(x - 0.5f) < 1e-3f; });
  };
  for (int round = 0; round < 3; ++round) {
    nv_producer_set_enabled(producer, false);
    nv_dsp_set_enabled(dsp, true);
    const int calls = model.calls.load();
    ASSERT_TRUE(nv::test::waitUntil([&] { return model.calls.load() > calls; }));  // in flight
    nv_dsp_set_enabled(dsp, false);
    // The DSP's last hop is published before the producer may take over.
    const uint64_t handed = out->write_index.load();
    EXPECT_EQ(nv_dsp_write_index(dsp), handed) << round;
    EXPECT_TRUE(isDspHop(rings.outputHop(handed - 1))) << round;
    nv_producer_set_enabled(producer, true);
    ASSERT_TRUE(nv::test::waitUntil([&] { return out->write_index.load() >= handed + 5; }));
    // The producer wrote after the DSP's hop and left that hop alone.
    EXPECT_TRUE(isDspHop(rings.outputHop(handed - 1))) << round;
    EXPECT_EQ(rings.outputHop(handed), std::vector<float>(kHop, 0.0f)) << round;
  }
  stop.store(true);
  capture.join();
  watcher.join();
  EXPECT_EQ(backward_steps.load(), 0u);
  nv_producer_stop(producer);
  nv_dsp_stop(dsp);
}

}  // namespace
