// nuvro-denoise as a user runs it: real process, real files, real models on ONNX Runtime.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Engine/offline_denoise.h"
#include "Support/signals.h"
#include "sinc_resampler.h"
#include "sound_file.h"
#include "test_models.h"

namespace {

namespace fs = std::filesystem;
using nv::test::ModelFolder;
using nv::test::ModelVariant;

struct ToolRun {
  int status = -1;
  std::string err;
};

// Runs the tool with `args` (already shell-quoted) and optional environment assignments.
ToolRun denoise(const fs::path& dir, const std::string& args, const std::string& env = {}) {
  const fs::path errFile = dir / "stderr.txt";
  const std::string cmd = (env.empty() ? "" : "env " + env + " ") + "'" NUVRO_DENOISE_BIN "' " +
                          args + " 2>'" + errFile.string() + "' >/dev/null";
  ToolRun run;
  const int raw = std::system(cmd.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(errFile);
  std::ostringstream text;
  text << in.rdbuf();
  run.err = text.str();
  return run;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A float WAV of any channel count and rate, written byte by byte so the test does not rely on
// the tool's own writer (which only writes mono). `declaredBytes` (when nonzero) is what the
// header claims the data holds, to make a file that is cut short.
void writeFloatWav(const fs::path& path, const std::vector<float>& interleaved, uint16_t channels,
                   uint32_t rate, uint32_t declaredBytes = 0) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto actualBytes = static_cast<uint32_t>(interleaved.size() * 4);
  const uint32_t dataBytes = declaredBytes != 0 ? declaredBytes : actualBytes;
  f.write("RIFF", 4);
  u32(36 + dataBytes);
  f.write("WAVE", 4);
  f.write("fmt ", 4);
  u32(16);
  u16(3);  // IEEE float
  u16(channels);
  u32(rate);
  u32(rate * 4u * channels);
  u16(static_cast<uint16_t>(4 * channels));
  u16(32);
  f.write("data", 4);
  u32(dataBytes);
  f.write(reinterpret_cast<const char*>(interleaved.data()), actualBytes);
}

nv::sound::Sound readBack(const fs::path& path) {
  nv::sound::Sound s;
  std::string error;
  EXPECT_TRUE(nv::sound::readSound(path, &s, &error)) << error;
  return s;
}

class DenoiseCli : public ::testing::Test {
 protected:
  fs::path dir() const { return folder_.root(); }
  ModelFolder folder_;
};

TEST_F(DenoiseCli, StereoFileAtAnotherRateComesOutAlignedMonoAt48k) {
  const nv::test::FixtureFiles model = folder_.add(ModelVariant::DelayedIdentity, 481);
  // Stereo, 44.1 kHz, two different tones.
  const uint32_t frames = 44100;
  nv::sound::Sound s;
  s.rate = 44100;
  s.channels = 2;
  const std::vector<float> left = nv::test::sine(frames, 300.0, 44100.0, 0.4f);
  const std::vector<float> right = nv::test::sine(frames, 500.0, 44100.0, 0.2f);
  for (uint32_t i = 0; i < frames; ++i) {
    s.samples.push_back(left[i]);
    s.samples.push_back(right[i]);
  }
  const fs::path in = dir() / "in.wav";
  const fs::path out = dir() / "out.wav";
  std::string error;
  writeFloatWav(in, s.samples, 2, 44100);

  const ToolRun run =
      denoise(dir(), "--manifest " + q(model.manifestPath) + " " + q(in) + " " + q(out));
  ASSERT_EQ(run.status, 0) << run.err;
  nv::sound::Sound cleaned;
  ASSERT_TRUE(nv::sound::readSound(out, &cleaned, &error)) << error;
  EXPECT_EQ(cleaned.rate, 48000u);
  EXPECT_EQ(cleaned.channels, 1u);
  const std::vector<float> expected = nv::sound::resample(nv::sound::toMono(s), 44100, 48000);
  ASSERT_EQ(cleaned.samples.size(), expected.size());
  // The model returns the input four frames late, as the contract has it; the tool takes out
  // that and the one-hop synthesis delay, so after the first hop the output lines up with the
  // converted input.
  for (size_t i = 4 * 480; i < expected.size() - 480; ++i) {
    ASSERT_NEAR(cleaned.samples[i], expected[i], 1e-4f) << i;
  }
  EXPECT_NE(run.err.find("\"delayedidentity-481\""), std::string::npos) << run.err;
}

// The whole-file form of the tool: the sound read at once, folded, converted, every hop run
// through the model in one call and put back in line by the tool's rule (a model hop h carries
// input hop h - lag). The tool streams in blocks and must give exactly this.
std::vector<float> wholeFileDenoise(const fs::path& in, const nv::test::FixtureFiles& files) {
  nv::sound::Sound sound = readBack(in);
  for (float& v : sound.samples) {
    if (!std::isfinite(v)) v = 0.0f;
  }
  std::vector<float> input = nv::sound::resample(nv::sound::toMono(sound), sound.rate, 48000);
  nv_model_preflight pf{};
  EXPECT_EQ(nv_model_preflight_manifest(files.modelRoot.c_str(), files.manifestText.data(),
                                        files.manifestText.size(), &pf), 0);
  auto model = std::make_unique<nv_offline_model>();
  EXPECT_EQ(nv_offline_model_open(&pf, std::numeric_limits<float>::infinity(), nullptr,
                                  model.get(), nullptr), 0);
  const size_t length = input.size();
  const size_t lag = 1 + pf.manifest.lookahead_frames;
  const size_t hops = (length + 479) / 480 + lag;
  input.resize(hops * 480, 0.0f);
  std::vector<float> processed(input.size());
  std::unique_ptr<bool[]> active(new bool[hops]());
  uint32_t written = 0;
  EXPECT_EQ(nv_offline_denoise_ex(input.data(), uint32_t(input.size()), &model->config,
                                  processed.data(), uint32_t(processed.size()), &written,
                                  active.get(), nullptr), 0);
  nv_offline_model_close(model.get());
  std::vector<float> aligned;
  for (size_t h = 0; h * 480 < length; ++h) {
    const float* source = active[h + lag]  ? &processed[(h + lag) * 480]
                          : !active[h]     ? &processed[h * 480]
                                           : &input[h * 480];
    aligned.insert(aligned.end(), source, source + std::min<size_t>(480, length - h * 480));
  }
  return aligned;
}

// Many read blocks and hop chunks: a stateful model, a delayed one, and one that fails every
// other frame so that model and passthrough hops alternate, on a stereo 44.1 kHz file with a
// sample that is not a number. The streamed output is bit for bit the whole-file one.
TEST_F(DenoiseCli, StreamingGivesExactlyTheWholeFileOutput) {
  const uint32_t frames = 44100 * 3 + 777;
  std::vector<float> stereo = nv::test::seededNoise(2 * frames, 31, 0.3f);
  stereo[2 * 50000 + 1] = std::numeric_limits<float>::quiet_NaN();
  const fs::path in = dir() / "long.wav";
  writeFloatWav(in, stereo, 2, 44100);
  for (ModelVariant variant : {ModelVariant::RecurrentGain, ModelVariant::DelayedIdentity,
                               ModelVariant::FailsAfterFirstFrame}) {
    const nv::test::FixtureFiles model = folder_.add(variant, 481);
    const fs::path out = dir() / "out.wav";
    const ToolRun run =
        denoise(dir(), "-q --manifest " + q(model.manifestPath) + " " + q(in) + " " + q(out));
    ASSERT_LE(run.status, 2) << model.id << ": " << run.err;
    const std::vector<float> expected = wholeFileDenoise(in, model);
    const std::vector<float> got = readBack(out).samples;
    ASSERT_EQ(got.size(), expected.size()) << model.id;
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); ++i) differing += got[i] != expected[i] ? 1 : 0;
    EXPECT_EQ(differing, 0u) << model.id;
  }
}

TEST_F(DenoiseCli, StereoInputIsFoldedToMono) {
  const nv::test::FixtureFiles model = folder_.add(ModelVariant::Identity, 481);
  const fs::path in = dir() / "stereo.wav";
  const fs::path out = dir() / "out.wav";
  std::vector<float> interleaved;
  for (float v : nv::test::sine(48000, 200.0, 48000.0, 0.3f)) {
    interleaved.push_back(v);
    interleaved.push_back(-v);  // opposite channels cancel in the mono fold
  }
  writeFloatWav(in, interleaved, 2, 48000);
  const ToolRun run =
      denoise(dir(), "-q --manifest " + q(model.manifestPath) + " " + q(in) + " " + q(out));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("nuvro-denoise"), std::string::npos) << run.err;  // -q: no summary
  nv::sound::Sound cleaned;
  std::string error;
  ASSERT_TRUE(nv::sound::readSound(out, &cleaned, &error)) << error;
  ASSERT_EQ(cleaned.samples.size(), 48000u);
  for (float v : cleaned.samples) ASSERT_EQ(v, 0.0f);
}

TEST_F(DenoiseCli, ModelIdIsFoundThroughTheModelRoots) {
  folder_.add(ModelVariant::Identity, 481, "aaa-first");
  folder_.add(ModelVariant::Zero, 481, "zzz-zero");
  const fs::path in = dir() / "in.wav";
  const fs::path out = dir() / "out.wav";
  std::string error;
  ASSERT_TRUE(nv::sound::writeMonoWav(in, nv::test::seededNoise(48000, 3, 0.3f), 48000, &error));
  const std::string env = "NUVRO_MANIFEST_ROOT=" + q(folder_.manifestRoot()) +
                          " NUVRO_MODEL_ROOT=" + q(folder_.modelRoot());

  ToolRun run = denoise(dir(), "--model zzz-zero " + q(in) + " " + q(out), env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("\"zzz-zero\""), std::string::npos) << run.err;

  run = denoise(dir(), q(in) + " " + q(out), env);  // no choice: the manager's selection
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("\"aaa-first\""), std::string::npos) << run.err;

  run = denoise(dir(), "--model nope " + q(in) + " " + q(out), env);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no usable model with id \"nope\""), std::string::npos) << run.err;
}

TEST_F(DenoiseCli, BadFilesAndModelsFailWithAClearMessage) {
  const nv::test::FixtureFiles good = folder_.add(ModelVariant::Identity, 481);
  const nv::test::FixtureFiles broken = folder_.add(ModelVariant::ThreeInputs, 481);
  const fs::path in = dir() / "in.wav";
  const fs::path text = dir() / "notes.wav";
  const fs::path out = dir() / "out.wav";
  std::string error;
  ASSERT_TRUE(nv::sound::writeMonoWav(in, nv::test::seededNoise(4800, 4), 48000, &error));
  std::ofstream(text) << "this is not a sound file\n";
  const fs::path badSum = folder_.manifestRoot() / "badsum.json";
  {
    std::string m = good.manifestText;
    m.replace(m.find(good.sha256), 64, std::string(64, '0'));
    std::ofstream(badSum) << m;
  }

  struct Case {
    const char* name;
    std::string args;
    const char* message;
  };
  const Case cases[] = {
      {"missing input",
       "--manifest " + q(good.manifestPath) + " " + q(dir() / "none.wav") + " " + q(out),
       "cannot read"},
      {"not a sound file", "--manifest " + q(good.manifestPath) + " " + q(text) + " " + q(out),
       "cannot read"},
      {"model the runtime refuses",
       "--manifest " + q(broken.manifestPath) + " " + q(in) + " " + q(out),
       "could not be loaded by ONNX Runtime"},
      {"checksum mismatch", "--manifest " + q(badSum) + " " + q(in) + " " + q(out),
       "checksum does not match"},
      {"manifest is not one", "--manifest " + q(text) + " " + q(in) + " " + q(out),
       "not a valid model manifest"},
      {"output not writable",
       "--manifest " + q(good.manifestPath) + " " + q(in) + " " + q(dir() / "no" / "x.wav"),
       "cannot write"},
  };
  for (const Case& c : cases) {
    const ToolRun run = denoise(dir(), c.args);
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
  }
  // Both model options at once is a usage error.
  const ToolRun both =
      denoise(dir(), "--model x --manifest " + q(good.manifestPath) + " " + q(in) + " " + q(out));
  EXPECT_NE(both.status, 0);
}

// A model whose every run fails: every hop is passed through, comes out where it went in, and the
// tool says so and exits with 2 although it wrote the file.
TEST_F(DenoiseCli, FailedHopsPassThroughAlignedAndTheExitStatusSaysSo) {
  const nv::test::FixtureFiles model = folder_.add(ModelVariant::NaN, 481);
  const fs::path in = dir() / "in.wav";
  const fs::path out = dir() / "out.wav";
  const std::vector<float> samples = nv::test::seededNoise(48000, 9, 0.3f);
  std::string error;
  ASSERT_TRUE(nv::sound::writeMonoWav(in, samples, 48000, &error));
  const ToolRun run = denoise(dir(), "-q --manifest " + q(model.manifestPath) + " " + q(in) + " " + q(out));
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("hops failed in the model"), std::string::npos) << run.err;
  EXPECT_EQ(readBack(out).samples, samples);
}

// Headers and samples that are not what they should be: a clear refusal for an absurd rate, a
// warning for a file cut short, for samples above full scale (kept, not clipped) and for samples
// that are not numbers (taken as silence, never written).
TEST_F(DenoiseCli, OddHeadersAndSamplesAreRefusedOrReported) {
  const nv::test::FixtureFiles model = folder_.add(ModelVariant::DelayedIdentity, 481);
  const fs::path out = dir() / "out.wav";
  std::vector<float> loud = nv::test::seededNoise(48000, 10, 0.3f);
  loud[24000] = 1.5f;
  loud[24001] = -2.0f;
  std::vector<float> notNumbers = nv::test::seededNoise(48000, 11, 0.3f);
  notNumbers[100] = std::numeric_limits<float>::quiet_NaN();
  notNumbers[30000] = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> samples;
    uint32_t rate;
    uint32_t declaredBytes;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"1 Hz", nv::test::seededNoise(4800, 12), 1, 0, 1, "sample rates from 8000 to 384000 Hz"},
      {"cut short", nv::test::seededNoise(4800, 13), 48000, 4800 * 8, 0, "is cut short"},
      {"above full scale", loud, 48000, 0, 0, "2 samples of"},
      {"not numbers", notNumbers, 48000, 0, 0, "are not numbers"},
  };
  for (const Case& c : cases) {
    const fs::path in = dir() / "odd.wav";
    writeFloatWav(in, c.samples, 1, c.rate, c.declaredBytes);
    const ToolRun run = denoise(dir(), "-q --manifest " + q(model.manifestPath) + " " + q(in) + " " + q(out));
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
    if (c.status != 0) continue;
    const nv::sound::Sound cleaned = readBack(out);
    ASSERT_EQ(cleaned.samples.size(), c.samples.size()) << c.name;
    for (float v : cleaned.samples) ASSERT_TRUE(std::isfinite(v)) << c.name;
  }
  // The loud samples come out where they went in, as loud as they were.
  writeFloatWav(dir() / "loud.wav", loud, 1, 48000);
  ASSERT_EQ(denoise(dir(), "-q --manifest " + q(model.manifestPath) + " " + q(dir() / "loud.wav") + " " + q(out)).status, 0);
  const nv::sound::Sound cleaned = readBack(out);
  EXPECT_NEAR(cleaned.samples[24000], 1.5f, 1e-3f);
  EXPECT_NEAR(cleaned.samples[24001], -2.0f, 1e-3f);
}

TEST_F(DenoiseCli, LongFilesShowProgress) {
  const nv::test::FixtureFiles model = folder_.add(ModelVariant::Identity, 161);
  const fs::path in = dir() / "long.wav";
  const fs::path out = dir() / "out.wav";
  std::string error;
  ASSERT_TRUE(nv::sound::writeMonoWav(in, std::vector<float>(48000 * 31, 0.01f), 48000, &error));
  const ToolRun run =
      denoise(dir(), "--manifest " + q(model.manifestPath) + " " + q(in) + " " + q(out));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("100%"), std::string::npos) << run.err;
  size_t steps = 0;
  for (size_t at = run.err.find('%'); at != std::string::npos; at = run.err.find('%', at + 1))
    ++steps;
  EXPECT_GE(steps, 10u) << run.err;
}

}  // namespace
