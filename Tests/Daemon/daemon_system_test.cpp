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
#include "nuvro_build_resources.h"
#include "Engine/offline_denoise.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/SysRoot/sysroot.h"
#include "Platform/Xpc/service_path.h"
#include "broker_fixture.h"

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

constexpr const char* kServerPath = "/usr/sbin/nuvro-coreaudiod";
constexpr const char* kBundlePath = "/Library/Audio/Plug-Ins/HAL/Nuvro.driver";
constexpr const char* kAppPath = "/Applications/Nuvro.app/Contents/MacOS/Nuvro";
constexpr const char* kStrangerPath = "/usr/local/bin/nuvro-lookalike";
constexpr size_t kWavFrames = 48000;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A tone with noise: something for the model to keep and something for it to remove.
std::vector<float> noisyTone() {
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> v(kWavFrames);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = 0.3f * float(std::sin(2.0 * M_PI * 400.0 * double(i) / 48000.0)) + noise(gen);
  }
  return v;
}

void writeWav(const fs::path& path, const std::vector<float>& samples) {
  fs::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_writef_float(f, samples.data(), sf_count_t(samples.size()));
  sf_close(f);
}

std::vector<float> readWav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> v(size_t(info.frames));
  v.resize(size_t(sf_readf_float(f, v.data(), info.frames)));
  sf_close(f);
  return v;
}

double rms(const float* v, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += double(v[i]) * v[i];
  return n == 0 ? 0 : std::sqrt(s / double(n));
}

// The best normalised correlation of `part` against any same-length window of `reference`.
double bestMatch(const std::vector<float>& reference, const float* part, size_t n) {
  double pp = 0;
  for (size_t i = 0; i < n; ++i) pp += double(part[i]) * part[i];
  double best = -1;
  for (size_t lag = 0; lag + n <= reference.size(); ++lag) {
    double rp = 0, rr = 0;
    for (size_t i = 0; i < n; ++i) {
      rp += double(reference[lag + i]) * part[i];
      rr += double(reference[lag + i]) * reference[lag + i];
    }
    if (rr > 0 && pp > 0) best = std::max(best, rp / std::sqrt(rr * pp));
  }
  return best;
}

class DaemonSystemTest : public nv::test::BrokerSysRoot {
 protected:
  void SetUp() override {
    BrokerSysRoot::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    // The app: the protocol client, signed as the app; and a stranger, the same client unsigned.
    for (const char* systemPath : {kAppPath, kStrangerPath}) {
      fs::create_directories(path(systemPath).parent_path());
      fs::copy_file(NV_DAEMON_CLIENT, path(systemPath), fs::copy_options::overwrite_existing);
    }
    ASSERT_TRUE(codesign::signFile(path(kAppPath), "com.nuvro.app", pki.developer(), &error));
    // The audio server, signed as the platform's; the driver bundle, signed by the maker.
    const fs::path server = path(kServerPath);
    fs::create_directories(server.parent_path());
    fs::copy_file(NV_COREAUDIOD, server, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(codesign::signFile(server, "com.apple.audio.coreaudiod", pki.platform(), &error));
    const fs::path bundle = path(kBundlePath);
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::copy_file(fs::path(NV_DRIVER_BUNDLE) / "Contents" / "Info.plist",
                  bundle / "Contents" / "Info.plist");
    fs::copy_file(NV_DRIVER_BINARY, bundle / "Contents" / "MacOS" / "Nuvro");
    ASSERT_TRUE(codesign::signFile(bundle / "Contents" / "MacOS" / "Nuvro", "com.nuvro.driver",
                                   pki.developer(), &error));
    // The WAV-fed microphone, the system's default input.
    input_ = noisyTone();
    writeWav(path("/var/audio/mic.wav"), input_);
    nlohmann::json mic = {{"uid", "wavmic"},   {"name", "Mic"},  {"direction", "input"},
                          {"transport", "usb"}, {"rate", 48000}, {"channels", 1},
                          {"source", {{"type", "wav"}, {"path", "/var/audio/mic.wav"}}}};
    sys.writeSystemFile("/etc/nuvro-audio/devices.json",
                        nlohmann::json{{"default_input", "wavmic"}, {"devices", {mic}}}.dump());
    // The daemon, installed and signed where the broker expects it.
    ASSERT_TRUE(fs::copy_file(NV_DAEMON_PATH, path(kDaemonPeer), fs::copy_options::overwrite_existing));
    ASSERT_TRUE(codesign::signFile(path(kDaemonPeer), "com.nuvro.daemon", pki.developer(), &error));
    // Its bundle's resources: the built-in model, as an install puts it there. The daemon uses
    // its bundle only.
    fs::copy(NUVRO_BUILD_RESOURCES_DIR, bundleResources(), fs::copy_options::recursive);
    // Its launch agent, which the service manager loads into the console user's session.
    fs::create_directories(path("/Library/LaunchAgents"));
    fs::copy_file(NV_DAEMON_PLIST, path("/Library/LaunchAgents/com.nuvro.daemon.plist"));
    const auto user = nv::test::consoleTestAccount();
    daemonSocket_ = xpc::servicePath("com.nuvro.daemon", xpc::Domain::gui(user.uid));
    daemonErrLog_ = path(("/Users/" + nv::test::consoleTestUserName() +
                          "/Library/Logs/Nuvro/nuvro-daemon.err.log").c_str());

    startBroker();
    server_ = std::make_unique<ChildProcess>(server, std::vector<std::string>{},
                                             ChildProcess::Options{0, 0, true});
    ASSERT_TRUE(server_->waitForStderr("published mic-out ring (initialize)"));
    manager_ = std::make_unique<ChildProcess>(NV_LAUNCHD, std::vector<std::string>{},
                                              ChildProcess::Options{0, 0, true});
    ASSERT_TRUE(waitFor([&] { return daemonLog().find("started (control plane") != std::string::npos; },
                        10s))
        << managerLog();
  }
  void TearDown() override {
    if (app_) {
      app_->writeLine("quit");
      app_->waitExit();
    }
    if (manager_) {  // ends its jobs, the daemon among them
      manager_->terminate();
    }
    if (server_) {
      server_->terminate();
    }
    if (broker_) {
      broker_->terminate();
    }
  }
  void startBroker() {
    broker_ = std::make_unique<ChildProcess>(NV_BROKER_PATH, std::vector<std::string>{},
                                             ChildProcess::Options{0, 0, true});
    ASSERT_TRUE(broker_->waitForStderr("listening on com.nuvro.broker"));
  }
  // A protocol client running as the console user; one answer line per command.
  std::unique_ptr<ChildProcess> client(const char* systemPath) {
    const auto user = nv::test::consoleTestAccount();
    return std::make_unique<ChildProcess>(path(systemPath),
                                          std::vector<std::string>{daemonSocket_.string()},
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
    return waitFor([&] { return status().value("state", "") == state; }, timeout);
  }
  // A call application: nuvro-audio-record on "Nuvro Microphone" for `seconds`.
  std::unique_ptr<ChildProcess> record(const std::string& name, double seconds) {
    return std::make_unique<ChildProcess>(
        NV_AUDIO_RECORD,
        std::vector<std::string>{"-d", "com.nuvro.device.mic", "-s", std::to_string(seconds), "-o",
                                 path(("/" + name + ".wav").c_str()).string()},
        ChildProcess::Options{0, 0, false});
  }
  fs::path bundleResources() { return path(kDaemonPeer).parent_path().parent_path() / "Resources"; }
  std::string daemonLog() const {
    std::ifstream in(daemonErrLog_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string managerLog() const {
    std::string all;
    for (const auto& l : manager_->stderrLines()) all += l + "\n";
    return all;
  }
  // The daemon's pid as the service manager reports it; 0 when not running.
  pid_t daemonPid() {
    ChildProcess print(NV_LAUNCHCTL,
                       {"print", "gui/" + std::to_string(nv::test::consoleTestAccount().uid) +
                                     "/com.nuvro.daemon"});
    while (auto line = print.readLine(5s)) {
      const auto at = line->find("pid = ");
      if (at != std::string::npos) return pid_t(std::stol(line->substr(at + 6)));
    }
    return 0;
  }
  // The input cleaned by the default model offline, over several laps of the looped file so the
  // model's state has settled as the live one has.
  std::vector<float> offlineClean() {
    engine::ModelManager manager({}, engine::Bundle{bundleResources()}, "/");
    EXPECT_TRUE(manager.selectedManifest().has_value());
    nv_model_preflight preflight{};
    preflight.manifest = *manager.selectedManifest();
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
  std::unique_ptr<ChildProcess> broker_, server_, manager_;
  fs::path daemonErrLog_;
  std::unique_ptr<ChildProcess> app_;
  fs::path daemonSocket_;
};

TEST_F(DaemonSystemTest, OneEventFromMicrophoneToCallApplicationAndBack) {
  ASSERT_TRUE(waitState("Idle", 5s)) << daemonLog();
  EXPECT_EQ(status()["attached"], true);

  // A call application opens the microphone: Warming, then Running at the next poll.
  const auto opened = std::chrono::steady_clock::now();
  auto recorder = record("call", 3.0);
  ASSERT_TRUE(waitState("Running", 5s)) << daemonLog();
  const auto running = std::chrono::steady_clock::now() - opened;
  RecordProperty("ms_to_running",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(running).count()));
  ASSERT_TRUE(waitFor([&] { return status().value("output", "") == "dsp_passthrough"; }, 3s))
      << daemonLog();
  ASSERT_TRUE(recorder->readLine(15s).has_value());
  ASSERT_EQ(recorder->waitExit(5s), 0);
  const std::vector<float> recorded = readWav(path("/call.wav"));
  ASSERT_EQ(recorded.size(), 3u * 48000);
  // The recorder's process start is inside this time; the daemon's own part is two polls.
  EXPECT_LT(running, 1000ms);
  // The client has left: Cooling (checked before the slow offline comparison below, which can
  // outlast the 30 s of cooling under the sanitizers).
  ASSERT_TRUE(waitState("Cooling", 3s)) << daemonLog();
  const auto coolingSeen = std::chrono::steady_clock::now();

  // What the call application heard, from the second on, is the input cleaned by the model. The
  // model's output is four frames late (its lookahead): the window is taken that much later, so
  // it holds what the model made of the same stretch of input.
  const std::vector<float> clean = offlineClean();
  const float* heard = recorded.data() + 48000 + 12000 + kNvNoisyReferenceLag * 480;
  const size_t n = 9600;
  ASSERT_GT(rms(heard, n), 0.01) << "silence reached the recorder\n" << daemonLog();
  const double withClean = bestMatch(clean, heard, n);
  std::vector<float> raw(input_);
  raw.insert(raw.end(), input_.begin(), input_.end());
  const double withRaw = bestMatch(raw, heard, n);
  RecordProperty("match_offline_clean", std::to_string(withClean));
  RecordProperty("match_raw_input", std::to_string(withRaw));
  EXPECT_GT(withClean, kLiveMatch) << "raw " << withRaw;
  EXPECT_GT(withClean, withRaw);

  // Idle after the real 30 s of cooling.
  const auto sinceCooling = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - coolingSeen);
  EXPECT_TRUE(waitState("Idle", std::max(35000ms - sinceCooling, 3000ms))) << daemonLog();

  // A broker restart announced by the app: the daemon lets go and comes back to the new broker.
  EXPECT_EQ(ask("prepare"), "12");
  ASSERT_TRUE(waitFor([&] { return status().value("attached", true) == false; }, 3s));
  broker_->signal(SIGTERM);
  ASSERT_EQ(broker_->waitExit(), 0);
  startBroker();
  EXPECT_EQ(ask("resume"), "12");
  ASSERT_TRUE(waitFor([&] { return status().value("attached", false) == true; }, 5s)) << daemonLog();
  auto again = record("again", 2.0);
  ASSERT_TRUE(again->readLine(15s).has_value());
  ASSERT_EQ(again->waitExit(5s), 0);
  const std::vector<float> after = readWav(path("/again.wav"));
  ASSERT_EQ(after.size(), 2u * 48000);
  EXPECT_GT(rms(after.data() + 48000, 24000), 0.01) << "no audio after the restart\n" << daemonLog();
  EXPECT_GT(bestMatch(clean, after.data() + 48000 + 12000, n), kLiveMatch);

  // Settings, the audio test and an A/B take over the transport.
  EXPECT_EQ(ask("strength 20"), "12");
  ASSERT_TRUE(waitFor([&] { return status().value("dsp_attn_limit_db", 0.0) == 20.0; }, 3s))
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
  EXPECT_TRUE(manager_->waitForStderr("com.nuvro.daemon exited (last exit code = 0)", 10s))
      << managerLog();
  EXPECT_TRUE(broker_->waitForStderr("daemon detached", 5s)) << "the broker did not see the rings go";
}

}  // namespace
}  // namespace nv::daemon
