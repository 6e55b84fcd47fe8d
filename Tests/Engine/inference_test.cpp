// The inference backend against the real ONNX Runtime, on models written at test time.
#include "Engine/inference.h"

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_models.h"

namespace {

using nv::test::FixtureFiles;
namespace fs = std::filesystem;
using nv::test::ModelFolder;
using nv::test::ModelVariant;

// Loads small generated ONNX models through the C inference interface and checks the engine's
// state, its output and its counters. A test adds a model to its ModelFolder, wraps the loaded
// engine in Engine, which unloads it at scope end, and pushes Spectrum frames through run(). The
// engine carries recurrent state and counters from one frame to the next, so the order of calls
// within a test is part of what it checks. The last test leaves the engine out and opens the same
// fixtures with ONNX Runtime directly.
struct EngineFree {
  void operator()(nv_inference* e) const { nv_inference_unload(e); }
};
using Engine = std::unique_ptr<nv_inference, EngineFree>;

// One frame as separate real and imaginary arrays. The two follow different curves, so swapped
// parts or shifted bins show up in a comparison. The seed shifts every bin: with 1 the real parts
// lie within -2 to 4, with 42 within 39 to 45, so a buffer filled with one seed can't be mistaken
// for the other.
struct Spectrum {
  explicit Spectrum(uint32_t bins, float seed = 0.0f) : re(bins), im(bins) {
    for (uint32_t k = 0; k < bins; ++k) {
      re[k] = seed + std::sin(0.37f * static_cast<float>(k)) * 3.0f;
      im[k] = seed - std::cos(0.11f * static_cast<float>(k));
    }
  }
  std::vector<float> re, im;
};

// Takes the bin count from the input alone, so out must be built with at least as many bins.
// Returns 0 for a processed frame and -1 for a refused or failed one.
int run(nv_inference* e, const Spectrum& in, Spectrum& out) {
  return nv_inference_process_spectrum(e, in.re.data(), in.im.data(), out.re.data(), out.im.data(),
                                       static_cast<uint32_t>(in.re.size()));
}

// Gives a manifest that parses although no model file stands behind it: the path and the checksum
// only have the right form. It suits tests that pass their own path to the loader. The parse is
// checked with EXPECT because ASSERT can't be used in a function that returns a value.
nv_model_manifest manifestFor(uint32_t bins) {
  nv::test::ManifestFields f = nv::test::geometryFor(bins);
  f.onnxPath = "m.onnx";
  f.checksum = std::string(64, 'a');
  const std::string text = nv::test::manifestText(f);
  nv_model_manifest m{};
  EXPECT_EQ(nv_model_manifest_parse(text.data(), text.size(), &m), 0);
  return m;
}

// The parameter pairs a fixture variant with a bin count; the variant's own loads flag says which
// outcome to expect, so a new variant needs no new test code here.
class InferenceVariants : public ::testing::TestWithParam<std::tuple<nv::test::VariantInfo, uint32_t>> {
 protected:
  ModelFolder folder;
};

// Every fixture variant, at both model sizes: the contract and metadata defects make the engine
// backend_unavailable, the others make it ready.
TEST_P(InferenceVariants, LoadsExactlyTheModelsThatMeetTheContract) {
  const auto& [info, bins] = GetParam();
  const FixtureFiles files = folder.add(info.variant, bins);
  Engine engine(files.load());
  // A model that breaks the contract still gives an engine object. Only its state tells it apart
  // from a working one, so a non-null pointer doesn't mean that frames can run.
  ASSERT_NE(engine, nullptr);
  const uint32_t expected = info.loads ? NV_INFERENCE_READY : NV_INFERENCE_BACKEND_UNAVAILABLE;
  EXPECT_EQ(nv_inference_get_state(engine.get()), expected);
  EXPECT_STREQ(nv_inference_state_name(static_cast<int>(nv_inference_get_state(engine.get()))),
               info.loads ? "ready" : "backend_unavailable");
  EXPECT_EQ(nv_inference_model_loaded(engine.get()), info.loads);
  EXPECT_EQ(nv_inference_warmup(engine.get()), info.loads ? 0 : -1);
  // The layout's 8 values, and behind them the delayed identity's line of four spectra.
  const uint32_t stateLen = 8 + (info.variant == nv::test::ModelVariant::DelayedIdentity ? 4 * 2 * bins : 0);
  // For the delayed identity this is 8 + 4 * 2 * 161 = 1296 floats at 161 bins and 3856 at 481. A
  // refused model reports 0, whatever its manifest or file declares.
  EXPECT_EQ(nv_inference_state_len(engine.get()), info.loads ? stateLen : 0u);

  const nv_inference_stats stats = nv_inference_get_stats(engine.get());
  EXPECT_EQ(stats.state, expected);
  // The count is exactly one, so loading by itself doesn't add to it.
  EXPECT_EQ(stats.warmups, 1u);  // counted even when not ready
  EXPECT_EQ(stats.calls, 0u);
  // The failed warm-up of an unready engine is reported by its return value only; the failure
  // counter is for frames.
  EXPECT_EQ(stats.failures, 0u);
  EXPECT_EQ(stats.resets, 0u);

  if (!info.loads) {
    Spectrum in(bins), out(bins);
    // A frame sent to an unready engine fails and, unlike the warm-up above, is counted as a
    // failure.
    EXPECT_EQ(run(engine.get(), in, out), -1);
    EXPECT_EQ(nv_inference_get_stats(engine.get()).failures, 1u);
  }
}

// Combine runs every variant at both bin counts. The begin and end iterators come from separate
// calls of allVariants(), so it has to hand out the same container each time.
INSTANTIATE_TEST_SUITE_P(AllFixtures, InferenceVariants,
                         ::testing::Combine(::testing::ValuesIn(nv::test::allVariants().begin(),
                                                                nv::test::allVariants().end()),
                                            ::testing::Values(161u, 481u)),
                         [](const auto& p) {
                           // The generated test name ends in the variant name and the bin count,
                           // such as "_161". GoogleTest accepts only letters, digits and
                           // underscores here and needs the names to be unique, which limits what
                           // a variant may be called.
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  std::to_string(std::get<1>(p.param));
                         });

class Inference : public ::testing::Test {
 protected:
  ModelFolder folder;
};

// These manifests are refused outright with a null engine, whereas a sound manifest with a bad
// model file gives an engine in the backend_unavailable state. Callers have to handle both
// results.
TEST_F(Inference, UnsupportedManifestsGiveNoEngine) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*edit)(nv_model_manifest&);
  };
  const Case cases[] = {
      {"window", [](nv_model_manifest& m) { std::strcpy(m.stft_window, "hann"); }},
      {"bins", [](nv_model_manifest& m) { m.spec_bins = 160; }},
      {"lookahead 0", [](nv_model_manifest& m) { m.lookahead_frames = 0; }},
      {"lookahead 9", [](nv_model_manifest& m) { m.lookahead_frames = 9; }},
      {"runtime", [](nv_model_manifest& m) { std::strcpy(m.runtime, "coreml"); }},
      {"provider", [](nv_model_manifest& m) { std::strcpy(m.execution_provider, "gpu"); }},
  };
  const FixtureFiles files = folder.add(ModelVariant::Identity, 161);
  for (const Case& c : cases) {
    // Each case edits a fresh copy of a valid manifest, so exactly one field is wrong and the
    // refusal can only come from that field.
    nv_model_manifest m = files.manifest();
    c.edit(m);
    EXPECT_EQ(nv_inference_load(&m, files.modelPath.c_str()), nullptr) << c.name;
    // The stub opens no model, yet it applies the same manifest rules as the real loader.
    EXPECT_EQ(nv_inference_load_stub(&m), nullptr) << c.name;
  }
  EXPECT_EQ(nv_inference_load(nullptr, files.modelPath.c_str()), nullptr);
  EXPECT_EQ(nv_inference_load_stub(nullptr), nullptr);
}

TEST_F(Inference, UnloadableFilesGiveABackendUnavailableEngine) {
  const nv_model_manifest m = manifestFor(161);
  const std::string garbage = (folder.modelRoot() / "garbage.onnx").string();
  {
    // The file is closed before the loop below, so the text has left the stdio buffer when the
    // loader reads it.
    std::FILE* f = std::fopen(garbage.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a model", f);
    std::fclose(f);
  }
  // The cast gives the null entry the type const char*; a bare nullptr has a type of its own and
  // the element type of the list couldn't be deduced.
  for (const char* path : {static_cast<const char*>(nullptr), "", "/nonexistent/model.onnx", garbage.c_str()}) {
    Engine engine(nv_inference_load(&m, path));
    ASSERT_NE(engine, nullptr) << (path ? path : "(null)");
    EXPECT_EQ(nv_inference_get_state(engine.get()), NV_INFERENCE_BACKEND_UNAVAILABLE);
    EXPECT_FALSE(nv_inference_model_loaded(engine.get()));
    EXPECT_EQ(std::strcmp(engine->manifest.id, m.id), 0) << "keeps the manifest it was asked for";
  }
  Engine stub(nv_inference_load_stub(&m));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(nv_inference_get_state(stub.get()), NV_INFERENCE_BACKEND_UNAVAILABLE);
  EXPECT_EQ(stub->api, nullptr) << "a stub never touches the runtime";
}

// Runs at both model sizes, through the int entry point and then through the callback one, which
// returns true for success.
TEST_F(Inference, IdentityModelReturnsTheNoisySpectrum) {
  for (uint32_t bins : {161u, 481u}) {
    Engine engine(folder.add(ModelVariant::Identity, bins).load());
    ASSERT_TRUE(nv_inference_model_loaded(engine.get()));
    const Spectrum in(bins, 0.5f);
    // Output starts near 99, far from the input's range of about -2.5 to 3.5, so a call that
    // reported success without writing would be caught.
    Spectrum out(bins, 99.0f);
    ASSERT_EQ(run(engine.get(), in, out), 0);
    EXPECT_EQ(out.re, in.re);
    EXPECT_EQ(out.im, in.im);
    EXPECT_TRUE(nv_inference_process_spectrum_cb(engine.get(), in.re.data(), in.im.data(), out.re.data(),
                                                 out.im.data(), bins));
    const nv_inference_stats s = nv_inference_get_stats(engine.get());
    // Both entry points feed the same call counter.
    EXPECT_EQ(s.calls, 2u);
    EXPECT_EQ(s.failures, 0u);
  }
}

TEST_F(Inference, ZeroAndNaNModelsWriteWhatTheyCompute) {
  Engine zero(folder.add(ModelVariant::Zero, 481).load());
  Engine nan(folder.add(ModelVariant::NaN, 481).load());
  const Spectrum in(481, 1.0f);
  Spectrum out(481);
  ASSERT_EQ(run(zero.get(), in, out), 0);
  for (uint32_t k = 0; k < 481; ++k) ASSERT_EQ(out.re[k], 0.0f) << k;
  // NaN in the output spectrum is not a failure to the engine: the call returns 0 and passes the
  // values on. Code that uses the spectrum must therefore be ready for them. Non-finite recurrent
  // state is treated differently, as a later test shows.
  ASSERT_EQ(run(nan.get(), in, out), 0);
  for (uint32_t k = 0; k < 481; ++k) ASSERT_TRUE(std::isnan(out.re[k]) && std::isnan(out.im[k])) << k;
}

TEST_F(Inference, RecurrentStateAdvancesPerFrameAndResetReproducesTheFirstFrame) {
  Engine engine(folder.add(ModelVariant::RecurrentGain, 161).load());
  ASSERT_TRUE(nv_inference_model_loaded(engine.get()));
  // Bin 3 of this input is 2 + 3 * sin(1.11), about 4.69, so the two frames below give about 1.17
  // and 2.93 there.
  const Spectrum in(161, 2.0f);
  Spectrum first(161), second(161), again(161);
  ASSERT_EQ(run(engine.get(), in, first), 0);
  ASSERT_EQ(run(engine.get(), in, second), 0);
  EXPECT_NE(first.re, second.re);
  // Initial state[0] is the first "erb_norm_init" value (0.25); the model then moves it halfway to 1.
  EXPECT_FLOAT_EQ(first.re[3], in.re[3] * 0.25f);
  // Halfway from 0.25 to 1 is 0.25 + 0.75 / 2 = 0.625, so this value shows that the first frame's
  // state reached the second frame.
  EXPECT_FLOAT_EQ(second.re[3], in.re[3] * 0.625f);

  nv_inference_reset_state(engine.get());
  ASSERT_EQ(run(engine.get(), in, again), 0);
  // Exact equality is intended: from the same state and the same input the model has to repeat the
  // same result bit for bit.
  EXPECT_EQ(again.re, first.re);
  EXPECT_EQ(again.im, first.im);
  EXPECT_EQ(nv_inference_get_stats(engine.get()).resets, 1u);
}

// The warm-up runs the model once at load and must leave no trace in the stream: the first frame
// after it starts from the initial state (a model that fails once its state has moved on still
// runs its first frame) and the warm-up's run is not a counted call.
TEST_F(Inference, WarmupLeavesTheStreamAtTheInitialState) {
  {
    Engine engine(folder.add(ModelVariant::RecurrentGain, 161).load());
    ASSERT_EQ(nv_inference_warmup(engine.get()), 0);
    ASSERT_EQ(nv_inference_warmup(engine.get()), 0);  // twice: still the initial state
    const Spectrum in(161, 2.0f);
    Spectrum first(161), second(161);
    ASSERT_EQ(run(engine.get(), in, first), 0);
    ASSERT_EQ(run(engine.get(), in, second), 0);
    // A warm-up that left its state behind would give 0.625 or more on this first frame.
    EXPECT_FLOAT_EQ(first.re[3], in.re[3] * 0.25f);
    EXPECT_FLOAT_EQ(second.re[3], in.re[3] * 0.625f);
    const nv_inference_stats s = nv_inference_get_stats(engine.get());
    EXPECT_EQ(s.warmups, 2u);
    EXPECT_EQ(s.calls, 2u);
    // Putting the state back after a warm-up is not counted as a reset, and the two warm-ups stay
    // out of the two calls.
    EXPECT_EQ(s.resets, 0u);
  }
  {
    Engine engine(folder.add(ModelVariant::FailsAfterFirstFrame, 481).load());
    ASSERT_EQ(nv_inference_warmup(engine.get()), 0);
    const Spectrum in(481, 1.0f);
    Spectrum out(481);
    EXPECT_EQ(run(engine.get(), in, out), 0) << "the warm-up's state change was kept";
    // The second frame has to fail, or the success of the first would prove nothing about the
    // state it started from.
    EXPECT_EQ(run(engine.get(), in, out), -1);
    EXPECT_EQ(nv_inference_get_stats(engine.get()).failures, 1u);
  }
}

TEST_F(Inference, FailedRunCountsAndKeepsTheStateForTheNextFrame) {
  Engine engine(folder.add(ModelVariant::FailsAfterFirstFrame, 481).load());
  ASSERT_TRUE(nv_inference_model_loaded(engine.get()));
  const Spectrum in(481, 1.0f);
  Spectrum out(481);
  ASSERT_EQ(run(engine.get(), in, out), 0);
  EXPECT_EQ(out.re, in.re);
  // A copy of the values is needed because state_in points at the engine's own buffer, which later
  // calls may change.
  const std::vector<float> stateAfterFirst(engine->state_in, engine->state_in + engine->state_len);

  Spectrum untouched(481, 42.0f);
  const Spectrum sentinel = untouched;
  // Both entry points are tried with the same buffer, so neither may write to it on failure.
  EXPECT_EQ(run(engine.get(), in, untouched), -1);
  EXPECT_FALSE(nv_inference_process_spectrum_cb(engine.get(), in.re.data(), in.im.data(), untouched.re.data(),
                                                untouched.im.data(), 481));
  EXPECT_EQ(untouched.re, sentinel.re) << "a failed frame writes no output";
  EXPECT_EQ(std::vector<float>(engine->state_in, engine->state_in + engine->state_len), stateAfterFirst)
      << "a failed frame does not advance the state";
  nv_inference_stats s = nv_inference_get_stats(engine.get());
  // Failed frames count as calls too: one success and two failures make 3 calls.
  EXPECT_EQ(s.calls, 3u);
  EXPECT_EQ(s.failures, 2u);

  // Reset restores the state, so the model runs again, but it leaves the counters alone: the next
  // frame makes 4 calls and failures stay at 2.
  nv_inference_reset_state(engine.get());
  EXPECT_EQ(run(engine.get(), in, out), 0);
  s = nv_inference_get_stats(engine.get());
  EXPECT_EQ(s.calls, 4u);
  EXPECT_EQ(s.failures, 2u);
}

// A state that turned infinite must not stay in the recurrence: the frame that made it fails and
// the model starts again from its initial state, so every other frame still runs.
TEST_F(Inference, ANonFiniteStateFailsItsFrameAndRestartsFromTheInitialState) {
  Engine engine(folder.add(ModelVariant::StateOverflows, 481).load());
  ASSERT_TRUE(nv_inference_model_loaded(engine.get()));
  const Spectrum in(481, 1.0f);
  int finite_frames = 0;
  for (int frame = 1; frame <= 10; ++frame) {
    Spectrum out(481);
    // Frame 1 runs and leaves a state that makes frame 2 fail; the engine then goes back to the
    // initial state, so frame 3 behaves like frame 1. The even frames are skipped here.
    if (run(engine.get(), in, out) != 0) continue;
    for (uint32_t k = 0; k < 481; ++k) ASSERT_EQ(out.re[k], in.re[k]) << "frame " << frame << " bin " << k;
    ++finite_frames;
  }
  EXPECT_EQ(finite_frames, 5);  // frames 1, 3, 5, 7, 9: each restarts from the initial state
  const nv_inference_stats s = nv_inference_get_stats(engine.get());
  EXPECT_EQ(s.failures, 5u);
  // The test never asks for a reset: these five are the engine's own restarts after frames 2, 4,
  // 6, 8 and 10.
  EXPECT_EQ(s.resets, 5u);
  // Frame 10 was a failing one, so this reads the state straight after a restart.
  for (uint32_t i = 0; i < engine->state_len; ++i) EXPECT_TRUE(std::isfinite(engine->state_in[i])) << i;
}

// The runtime runs the bytes whose checksum was checked: a model file swapped after the
// preflight (here for another valid model) is refused, not loaded.
TEST_F(Inference, AModelFileSwappedAfterThePreflightIsNotLoaded) {
  const FixtureFiles files = folder.add(ModelVariant::Identity, 481, "swapped");
  nv_model_preflight pf{};
  // The preflight fills in both the manifest, with its checksum, and the resolved model path. The
  // load below relies on exactly these two.
  ASSERT_EQ(nv_model_preflight_manifest(files.modelRoot.c_str(), files.manifestText.data(),
                                        files.manifestText.size(), &pf),
            0);
  const FixtureFiles other = folder.add(ModelVariant::Zero, 481, "other");
  // The copy changes the content but not the path, so only a checksum taken at load time can
  // notice it. The new content is a valid model, so the runtime would have had no reason to refuse
  // it.
  fs::copy_file(other.modelPath, files.modelPath, fs::copy_options::overwrite_existing);
  Engine engine(nv_inference_load(&pf.manifest, pf.onnx_realpath));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(nv_inference_get_state(engine.get()), NV_INFERENCE_BACKEND_UNAVAILABLE);
}

// The recurrent state is allocated three times at load: a declared size beyond 4 Mi floats is
// refused, one at the bound loads.
TEST_F(Inference, TheDeclaredStateSizeIsBounded) {
  // The bound is 2^22 = 4194304 floats, 16 MiB per buffer and 48 MiB for the three. One float more
  // has to be refused.
  const std::pair<uint32_t, uint32_t> cases[] = {{1u << 22, NV_INFERENCE_READY},
                                                 {(1u << 22) + 1, NV_INFERENCE_BACKEND_UNAVAILABLE}};
  for (const auto& [len, state] : cases) {
    nv::test::StateLayout layout;
    layout.stateLen = len;
    // The length goes into the id, which keeps the two models apart in the shared folder.
    Engine engine(folder.add(ModelVariant::Identity, 161, "state-" + std::to_string(len), layout).load());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(nv_inference_get_state(engine.get()), state) << len;
  }
}

TEST_F(Inference, InitialStateIsErbThenSpecValuesThenZeros) {
  nv::test::StateLayout layout;
  layout.stateLen = 256;
  layout.erbInit.assign(32, 0.0f);
  layout.specInit.assign(96, 0.0f);
  // Values run from 1 to 32 for the first list and from -0.5 to -95.5 for the second. No two are
  // alike and none is zero, so a wrong offset or order shows at once.
  for (size_t i = 0; i < 32; ++i) layout.erbInit[i] = 1.0f + static_cast<float>(i);
  for (size_t i = 0; i < 96; ++i) layout.specInit[i] = -0.5f - static_cast<float>(i);
  Engine engine(folder.add(ModelVariant::Identity, 481, "layout", layout).load());
  ASSERT_TRUE(nv_inference_model_loaded(engine.get()));
  ASSERT_EQ(nv_inference_state_len(engine.get()), 256u);
  for (uint32_t i = 0; i < 256; ++i) {
    // Index 31 is the last value of the first list, 32 to 127 hold the second, and 128 to 255 stay
    // zero.
    const float want = i < 32 ? layout.erbInit[i] : i < 128 ? layout.specInit[i - 32] : 0.0f;
    ASSERT_EQ(engine->initial_state[i], want) << i;
    // The kept copy and the buffer the next frame reads are checked separately; a reset depends on
    // the first, the first frame on the second.
    ASSERT_EQ(engine->state_in[i], want) << i;
  }
}

TEST_F(Inference, EmptyInitListsAreAcceptedWhenTheirSizeIsZero) {
  nv::test::StateLayout layout;
  layout.erbInit.clear();
  layout.specInit.clear();
  Engine engine(folder.add(ModelVariant::Identity, 161, "empty-init", layout).load());
  EXPECT_TRUE(nv_inference_model_loaded(engine.get()));
}

TEST_F(Inference, BadFrameArgumentsFailAndOnlyCountedOnesCount) {
  Engine engine(folder.add(ModelVariant::Identity, 161).load());
  // The buffers hold 481 bins although the model has 161, so the calls with the wrong count below
  // stay within memory.
  Spectrum in(481), out(481);
  EXPECT_EQ(nv_inference_process_spectrum(engine.get(), in.re.data(), in.im.data(), out.re.data(), out.im.data(), 0), -1);
  EXPECT_EQ(nv_inference_process_spectrum(engine.get(), nullptr, in.im.data(), out.re.data(), out.im.data(), 161), -1);
  EXPECT_EQ(nv_inference_process_spectrum(engine.get(), in.re.data(), in.im.data(), out.re.data(), nullptr, 161), -1);
  EXPECT_EQ(nv_inference_process_spectrum(nullptr, in.re.data(), in.im.data(), out.re.data(), out.im.data(), 161), -1);
  // Zero bins, a null buffer or a null engine are turned away before the counters are touched.
  EXPECT_EQ(nv_inference_get_stats(engine.get()).calls, 0u);

  // A bin count that is valid in itself but not this model's counts as a call and as a failure.
  EXPECT_EQ(nv_inference_process_spectrum(engine.get(), in.re.data(), in.im.data(), out.re.data(), out.im.data(), 481), -1);
  EXPECT_FALSE(nv_inference_process_spectrum_cb(engine.get(), in.re.data(), in.im.data(), out.re.data(), out.im.data(), 481));
  const nv_inference_stats s = nv_inference_get_stats(engine.get());
  EXPECT_EQ(s.calls, 2u);
  EXPECT_EQ(s.failures, 2u);
}

TEST_F(Inference, MissingEngineReportsNothing) {
  // Without an engine the state is 0, the same number that is named "unloaded" below.
  EXPECT_EQ(nv_inference_get_state(nullptr), 0u);
  EXPECT_STREQ(nv_inference_state_name(0), "unloaded");
  EXPECT_STREQ(nv_inference_state_name(7), "unknown");
  EXPECT_STREQ(nv_inference_state_name(-1), "unknown");
  EXPECT_EQ(nv_inference_state_len(nullptr), 0u);
  EXPECT_FALSE(nv_inference_model_loaded(nullptr));
  EXPECT_EQ(nv_inference_warmup(nullptr), -1);
  const nv_inference_stats s = nv_inference_get_stats(nullptr);
  EXPECT_EQ(s.state, 0u);
  EXPECT_EQ(s.warmups + s.calls + s.failures + s.resets, 0u);
  // Both calls return nothing, so the check is simply that they come back with a null engine.
  nv_inference_reset_state(nullptr);
  nv_inference_unload(nullptr);
}

TEST_F(Inference, ModelTensorNamesAreTakenFromTheModel) {
  nv::onnx::Model model = nv::test::makeModel(ModelVariant::Identity, 161);
  model.inputs[0].name = "noisy";
  model.inputs[1].name = "h0";
  model.outputs[0].name = "clean";
  model.outputs[1].name = "h1";
  // The nodes refer to tensors by name, so they must be renamed together with the graph's inputs
  // and outputs or the graph no longer connects. Node 0 carries the spectrum and node 1 the state.
  model.nodes[0].inputs = {"noisy"};
  model.nodes[0].outputs = {"clean"};
  model.nodes[1].inputs = {"h0"};
  model.nodes[1].outputs = {"h1"};
  nv::test::ManifestFields fields = nv::test::geometryFor(161);
  fields.id = "named";
  Engine engine(folder.add(model, fields, 161).load());
  ASSERT_TRUE(nv_inference_model_loaded(engine.get()));
  // Index 0 is the spectrum and index 1 the state, for inputs and outputs alike: position decides
  // the role, not the name.
  EXPECT_STREQ(engine->input_names[0], "noisy");
  EXPECT_STREQ(engine->input_names[1], "h0");
  EXPECT_STREQ(engine->output_names[0], "clean");
  EXPECT_STREQ(engine->output_names[1], "h1");
  const Spectrum in(161, 1.0f);
  Spectrum out(161);
  EXPECT_EQ(run(engine.get(), in, out), 0);
  EXPECT_EQ(out.re, in.re);
}

}  // namespace

namespace {

// The broken-contract fixtures must be refused by the engine's own checks, not by the runtime:
// each one has to be a model that the runtime itself loads.
TEST(InferenceFixtures, EveryVariantIsAModelTheRuntimeLoads) {
  // GetApi returns null when the linked runtime is too old for the requested API version, so this
  // check comes before any use of the table.
  const OrtApi* api = OrtGetApiBase()->GetApi(26);
  ASSERT_NE(api, nullptr);
  OrtEnv* env = nullptr;
  // In this API a null status means success.
  ASSERT_EQ(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "fixtures", &env), nullptr);
  OrtSessionOptions* options = nullptr;
  ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
  ModelFolder folder;
  for (const nv::test::VariantInfo& info : nv::test::allVariants()) {
    for (uint32_t bins : {161u, 481u}) {
      const FixtureFiles files = folder.add(info.variant, bins);
      OrtSession* session = nullptr;
      OrtStatus* status = api->CreateSession(env, files.modelPath.c_str(), options, &session);
      if (status != nullptr) {
        ADD_FAILURE() << info.name << "/" << bins << ": " << api->GetErrorMessage(status);
        // A status that reports an error belongs to the caller and has to be released. The loop
        // then goes on, so one run lists all the fixtures that don't load.
        api->ReleaseStatus(status);
        continue;
      }
      api->ReleaseSession(session);
    }
  }
  api->ReleaseSessionOptions(options);
  // The environment goes last, after the sessions created in it.
  api->ReleaseEnv(env);
}

}  // namespace
