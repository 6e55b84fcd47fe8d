// Diagnostics and the A/B preview against the whole back end: the service manager, the broker,
// the audio server with the driver, the WAV-fed microphone and a speaker whose output goes to a
// WAV file, and the real daemon as the console user's launch agent. The app's model, run, session
// and player run headless in a process of their own, signed as the app, as the console user.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "device_lookup.h"
#include "eventually.h"
#include "headless_app_stack.h"

namespace nv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DiagnosticsSystemTest : public nv::test::HeadlessAppStack {
 protected:
  void SetUp() override {
    HeadlessAppStack::SetUp();
    if (HasFatalFailure()) return;
    // A speaker for the preview, the default output, added to the running server.
    fs::create_directories(path("/var/out"));
    fs::permissions(path("/var/out"), fs::perms::all);
    const nlohmann::json mic = nv::test::wavMicrophone();
    const nlohmann::json spk = {{"uid", "spk"},
                                {"name", "Speakers"},
                                {"direction", "output"},
                                {"channels", 1},
                                {"sink", {{"type", "wav"}, {"path", "/var/out/spk.wav"}}}};
    sys.writeSystemFile("/etc/nuvro-audio/devices.json", nlohmann::json{{"default_input", "wavmic"},
                                                                        {"default_output", "spk"},
                                                                        {"devices", {mic, spk}}}
                                                             .dump());
    ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
    startApp(NV_HEADLESS_DIAGNOSTICS);
  }
  std::string history() const { return seen() + "--- daemon\n" + daemonLog(); }
  // Whether the test microphone runs for a client (the daemon's checks or its take).
  static bool micRunning() {
    const AudioObjectID mic = nv::audio::tools::findDevice("wavmic", true);
    return mic != 0 &&
           nv::audio::tools::u32Property(mic, kAudioDevicePropertyDeviceIsRunningSomewhere) == 1u;
  }
};

TEST_F(DiagnosticsSystemTest, RunShowsTheDaemonsChecksAndATakeComesBackCleanerAndPlays) {
  send("connect");
  send("diag");
  ASSERT_TRUE(expect("running", 30s)) << history();
  const std::optional<std::string> diag = expect("diag ", 60s);
  ASSERT_TRUE(diag) << history();
  // The daemon's five checks in its order; the microphone hears the test tone.
  EXPECT_TRUE(std::regex_match(
      *diag,
      std::regex("diag mic_live:pass,driver:\\w+,broker:\\w+,models:pass,preset_ready:pass")))
      << *diag;

  // The take holds what the microphone heard from its start to "stop", which leaves 2.5 s after
  // the daemon started it (a loaded machine starts it late).
  ASSERT_TRUE(nv::test::eventually([] { return !micRunning(); }, 30s)) << "the checks' capture";
  send("ab");
  ASSERT_TRUE(expect("ab recording", 30s)) << history();
  ASSERT_TRUE(nv::test::eventually(micRunning, 30s)) << history();
  std::this_thread::sleep_for(2500ms);
  send("stop");
  ASSERT_TRUE(expect("ab processing", 30s)) << history();
  ASSERT_TRUE(expect("ab ready", 90s)) << history();

  send("play");
  ASSERT_TRUE(expect("played ", 30s)) << history();
  std::this_thread::sleep_for(500ms);
  send("flip");
  const std::optional<std::string> flipped = expect("played ", 30s);
  ASSERT_TRUE(flipped) << history();
  send("measure");
  const std::optional<std::string> measure = expect("measure ", 30s);
  ASSERT_TRUE(measure) << history();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      *measure, m, std::regex("raw=(\\d+) cleaned=(\\d+) rawNoise=([0-9.]+) cleanNoise=([0-9.]+)")))
      << *measure;
  const long frames = std::stol(m[1]);
  EXPECT_EQ(m[1], m[2]) << "the two versions have equal lengths";
  EXPECT_GE(frames, 48000) << "at least the daemon's shortest take";
  EXPECT_LE(frames, 720000);
  EXPECT_LT(std::stod(m[4]), 0.7 * std::stod(m[3])) << *measure;

  // The speaker heard the take (the app played it on the default output).
  send("quit");
  app_->waitExit();
  app_.reset();
  server_->terminate();  // closes the speaker's file
  server_.reset();
  const std::vector<float> out = nv::test::readWav(path("/var/out/spk.wav"));
  size_t loud = 0;
  for (float v : out) loud += std::fabs(v) > 0.05f ? 1 : 0;
  EXPECT_GT(loud, 4800u) << "at least 0.1 s of the take reached the speaker";
}

}  // namespace
}  // namespace nv::app
