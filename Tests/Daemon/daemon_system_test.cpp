// The road of one event through the whole system: the broker and the audio server (with the
// driver bundle and a WAV-fed microphone) as processes in a temporary system root, nuvro-daemon
// signed as the daemon and started by the service manager as the console user's launch agent, a recorder in another process opening
// "Nuvro Microphone" as a call application would, and this test process as the app, signed as
// it, talking to the daemon over the real transport.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "Daemon/xpc_binding.h"
#include "Engine/ModelManager.h"
#include "Engine/hop_processing.h"
#include "Engine/offline_denoise.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/SysRoot/sysroot.h"
#include "Platform/Xpc/service_path.h"
#include "daemon_stack.h"

namespace nv::daemon {
namespace {

// How closely what the call application heard follows the offline result. Sanitizer builds run
// the real-time path several times slower, so some hops miss their period and are heard as
// passthrough or silence: the bound is lower there.
#if defined(NUVRO_SANITIZED)
constexpr double kLiveMatch = 0.93;
#else
constexpr double kLiveMatch = 0.98;
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nv::test::ChildProcess;
using nv::test::readWav;
using nv::test::eventually;

constexpr const char* kAppPath = "/Applications/Nuvro.app/Contents/MacOS/Nuvro";
constexpr const char* kStrangerPath = "/usr/local/bin/nuvro-lookalike";
constexpr size_t kWavFrames = nv::test::DaemonStack::kWavFrames;

double rms(const float* v, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += double(v[i]) * v[i];
  return n == 0 ? 0 : std::sqrt(s / double(n));
}

// Where the sound a recorder heard begins: its recording starts when it opens the device, and a
// loaded machine may take seconds to bring the capture up behind it.
size_t firstSound(const std::vector<float>& recorded) {
  const auto it = std::find_if(recorded.begin(), recorded.end(),
                               [](float x) { return std::fabs(x) > 1e-4f; });
  return size_t(it - recorded.begin());
}

// The best normalised correlation of `part` against any same-length window of `reference`.
struct Match {
  double correlation = -1;
  size_t lag = 0;
};

// The lag of `reference` in [from, to) that `part` correlates with best.
Match bestMatchIn(const std::vector<float>& reference, const float* part, size_t n, size_t from,
                  size_t to) {
  double pp = 0;
  for (size_t i = 0; i < n; ++i) pp += double(part[i]) * part[i];
  Match best;
  for (size_t lag = from; lag < to && lag + n <= reference.size(); ++lag) {
    double rp = 0, rr = 0;
    for (size_t i = 0; i < n; ++i) {
      rp += double(reference[lag + i]) * part[i];
      rr += double(reference[lag + i]) * reference[lag + i];
    }
    if (rr > 0 && pp > 0 && rp / std::sqrt(rr * pp) > best.correlation) {
      best = {rp / std::sqrt(rr * pp), lag};
    }
  }
  return best;
}

// The median match of consecutive windows of n samples over `total` samples of what was heard,
// each window searched near where the one before it matched. On a busy machine a hop may miss
// its period and is passed through or held (both counted by the product); one such window must
// not decide, while a fault of the path itself spoils every window. The reference holds laps of
// the microphone's loop, `period` samples each: a window past its end is found a lap earlier.
double medianMatch(const std::vector<float>& reference, size_t period, const float* heard,
                   size_t total, size_t n) {
  std::vector<double> matches;
  Match previous = bestMatchIn(reference, heard, n, 0, reference.size());
  matches.push_back(previous.correlation);
  constexpr size_t kSlack = 960;  // two hops of skip or hold between windows
  for (size_t at = n; at + n <= total; at += n) {
    size_t expected = previous.lag + n;
    while (expected + n + kSlack > reference.size() && expected >= period) expected -= period;
    previous = bestMatchIn(reference, heard + at, n, expected > kSlack ? expected - kSlack : 0,
                           expected + kSlack + 1);
    matches.push_back(previous.correlation);
  }
  std::sort(matches.begin(), matches.end());
  return matches[matches.size() / 2];
}

class DaemonSystemTest : public nv::test::DaemonStack {
 protected:
  void SetUp() override {
    DaemonStack::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    // The app: the protocol client, signed as the app; and a stranger, the same client unsigned.
    for (const char* systemPath : {kAppPath, kStrangerPath}) {
      fs::create_directories(path(systemPath).parent_path());
      fs::copy_file(NV_DAEMON_CLIENT, path(systemPath), fs::copy_options::overwrite_existing);
    }
    ASSERT_TRUE(codesign::signFile(path(kAppPath), "com.nuvro.app", pki.developer(), &error));
    input_ = input();
  }
  void TearDown() override {
    if (app_) {
      app_->writeLine("quit");
      app_->waitExit();
    }
    DaemonStack::TearDown();
  }
  // A protocol client running as the console user; one answer line per command.
  std::unique_ptr<ChildProcess> client(const char* systemPath) {
    const auto user = nv::test::consoleTestAccount();
    return std::make_unique<ChildProcess>(path(systemPath),
                                          std::vector<std::string>{daemonSocket().string()},
                                          ChildProcess::Options{user.uid, user.gid, false});
  }
  std::string ask(const std::string& command) {
    if (!app_) app_ = client(kAppPath);
    app_->writeLine(command);
    return app_->readLine(60s).value_or("");
  }
  nlohmann::json status() {
    const std::string text = ask("status");
    if (text.empty() || text[0] != '{') return nlohmann::json::object();
    return nlohmann::json::parse(text);
  }
  bool waitState(const std::string& state, std::chrono::milliseconds timeout) {
    return eventually([&] { return status().value("state", "") == state; }, timeout);
  }
  // The input cleaned by the default model offline, over several laps of the looped file so the
  // model's state has settled as the live one has.
  std::vector<float> offlineClean() {
    engine::ModelManager manager({}, engine::Bundle{bundleResources()}, "/");
    EXPECT_TRUE(manager.selectedManifest().has_value());
    nv_model_preflight preflight{};
    preflight.manifest = *manager.selectedManifest();
    modelLookahead_ = preflight.manifest.lookahead_frames;
    std::snprintf(preflight.onnx_realpath, sizeof preflight.onnx_realpath, "%s",
                  manager.selectedOnnxPath().c_str());
    nv_offline_model model{};
    EXPECT_EQ(nv_offline_model_open(&preflight, INFINITY, nullptr, &model, nullptr), 0);
    std::vector<float> looped;
    for (int lap = 0; lap < 4; ++lap) looped.insert(looped.end(), input_.begin(), input_.end());
    std::vector<float> out(looped.size());
    uint32_t frames = 0;
    EXPECT_EQ(nv_offline_denoise(looped.data(), uint32_t(looped.size()), &model.config, out.data(),
                                 uint32_t(out.size()), &frames), 0);
    nv_offline_model_close(&model);
    out.resize(frames);
    return std::vector<float>(out.begin() + 2 * kWavFrames, out.end());  // the settled laps
  }

  std::vector<float> input_;
  uint32_t modelLookahead_ = 0;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(DaemonSystemTest, OneEventFromMicrophoneToCallApplicationAndBack) {
  ASSERT_TRUE(waitState("Idle", 30s)) << daemonLog();
  EXPECT_EQ(status()["attached"], true);

  // A call application opens the microphone: Warming, then Running at the next poll.
  const auto opened = std::chrono::steady_clock::now();
  auto recorder = record("call", 5.0);
  ASSERT_TRUE(waitState("Running", 30s)) << daemonLog();
  const auto running = std::chrono::steady_clock::now() - opened;
  RecordProperty("ms_to_running",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(running).count()));
  ASSERT_TRUE(eventually([&] { return status().value("output", "") == "dsp_passthrough"; }, 30s))
      << daemonLog();
  ASSERT_TRUE(recorder->readLine(60s).has_value());
  ASSERT_EQ(recorder->waitExit(30s), 0);
  const std::string afterCall = status().dump();
  const std::vector<float> recorded = readWav(path("/call.wav"));
  ASSERT_EQ(recorded.size(), 5u * 48000);
  // The client has left: Cooling (checked before the slow offline comparison below, which can
  // outlast the 30 s of cooling under the sanitizers).
  ASSERT_TRUE(waitState("Cooling", 20s)) << daemonLog();
  const auto coolingSeen = std::chrono::steady_clock::now();

  // What the call application heard, from a second after its sound began, is the input cleaned
  // by the model.
  const std::vector<float> clean = offlineClean();
  // The model's output is its lookahead late: the window is taken that much later, so it holds
  // what the model made of the same stretch of input.
  const size_t n = 4800;  // windows of 100 ms
  const size_t from = firstSound(recorded) + 48000 + 12000 + modelLookahead_ * 480;
  ASSERT_LE(from + n, recorded.size()) << "silence reached the recorder\n" << daemonLog();
  const float* heard = recorded.data() + from;
  ASSERT_GT(rms(heard, n), 0.01) << "silence reached the recorder\n" << daemonLog();
  const double withClean =
      medianMatch(clean, kWavFrames, heard, recorded.size() - from, n);
  std::vector<float> raw(input_);
  raw.insert(raw.end(), input_.begin(), input_.end());
  const double withRaw =
      medianMatch(raw, kWavFrames, heard, recorded.size() - from, n);
  RecordProperty("match_offline_clean", std::to_string(withClean));
  RecordProperty("match_raw_input", std::to_string(withRaw));
  EXPECT_GT(withClean, kLiveMatch) << "raw " << withRaw << "\n" << afterCall;
  EXPECT_GT(withClean, withRaw);

  // Idle after the real 30 s of cooling.
  const auto sinceCooling = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - coolingSeen);
  EXPECT_TRUE(waitState("Idle", std::max(60000ms - sinceCooling, 20000ms))) << daemonLog();

  // A broker restart announced by the app: the daemon lets go and comes back to the new broker.
  EXPECT_EQ(ask("prepare"), "12");
  ASSERT_TRUE(eventually([&] { return status().value("attached", true) == false; }, 30s));
  broker_->signal(SIGTERM);
  ASSERT_EQ(broker_->waitExit(), 0);
  startBroker();
  EXPECT_EQ(ask("resume"), "12");
  ASSERT_TRUE(eventually([&] { return status().value("attached", false) == true; }, 30s)) << daemonLog();
  auto again = record("again", 4.0);
  ASSERT_TRUE(again->readLine(60s).has_value());
  ASSERT_EQ(again->waitExit(30s), 0);
  const std::vector<float> after = readWav(path("/again.wav"));
  ASSERT_EQ(after.size(), 4u * 48000);
  const size_t again0 = firstSound(after) + 48000;
  ASSERT_LE(again0 + 24000, after.size()) << "no audio after the restart\n" << daemonLog();
  EXPECT_GT(rms(after.data() + again0, 24000), 0.01) << "no audio after the restart\n" << daemonLog();
  const double againClean = medianMatch(clean, kWavFrames, after.data() + again0 + 12000,
                                        after.size() - again0 - 12000, n);
  const double againRaw = medianMatch(raw, kWavFrames, after.data() + again0 + 12000,
                                      after.size() - again0 - 12000, n);
  EXPECT_GT(againClean, kLiveMatch) << "raw " << againRaw << "\n" << status().dump();
  EXPECT_GT(againClean, againRaw);

  // Settings, the audio test and an A/B take over the transport.
  EXPECT_EQ(ask("strength 20"), "12");
  // The limit is null while no DSP thread runs (between captures), so wait for the number.
  ASSERT_TRUE(eventually([&] {
    const nlohmann::json limit = status().value("dsp_attn_limit_db", nlohmann::json());
    return limit.is_number() && limit.get<double>() == 20.0;
  }, 20s))
      << status().dump();
  const auto doc = nlohmann::json::parse(ask("diag"));
  EXPECT_EQ(doc["schema"], "nuvro.diagnostics/1");
  for (const auto& check : doc["checks"]) {
    if (check["id"] == "driver" || check["id"] == "broker" || check["id"] == "models") {
      EXPECT_EQ(check["status"], "pass") << check.dump();
    }
  }
  // A take of about 1.5 s, stopped early and kept: "<raw bytes> <processed bytes> <meta>".
  const std::string take = ask("ab 1500");
  std::istringstream words(take);
  size_t rawBytes = 0, processedBytes = 0;
  std::string meta;
  words >> rawBytes >> processedBytes >> meta;
  const auto metaDoc = nlohmann::json::parse(meta);
  EXPECT_EQ(metaDoc["ok"], true) << take;
  EXPECT_EQ(rawBytes, size_t(metaDoc.value("frames", 0u)) * 4) << take;
  EXPECT_EQ(processedBytes, rawBytes);
  EXPECT_EQ(metaDoc.value("frames", 1u) % 480, 0u);

  // A client not signed as the app is refused.
  auto stranger = client(kStrangerPath);
  stranger->writeLine("status");
  EXPECT_EQ(stranger->readLine(20s).value_or(""), "refused");
  stranger->writeLine("quit");
  stranger->waitExit();

  // SIGTERM: everything is torn down and the exit status is 0.
  const pid_t pid = daemonPid();
  ASSERT_GT(pid, 0) << managerLog();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(manager_->waitForStderr("com.nuvro.daemon exited (last exit code = 0)", 30s))
      << managerLog();
  EXPECT_TRUE(broker_->waitForStderr("daemon detached", 30s)) << "the broker did not see the rings go";
}

}  // namespace
}  // namespace nv::daemon
