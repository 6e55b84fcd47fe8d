// A new user's first run of nuvro-app from a system root holding only the platform stand-ins and
// Nuvro.app: the app (signed as the app, run as the console user on an X server of the test's
// own) asks the crash-report question, which the scripted user answers "Don't send", and opens
// the wizard at the driver step; the user presses Return on "Install driver",
// the install runs through nuvro-helper with the administrator's approval (answered by the
// authorization service's agent), the helper brings up the broker, the driver and the daemon,
// and the daemon's status replies move the wizard on to the permission step and store it. Return
// on "Allow microphone access" asks the permission service, whose consent agent allows; the
// microphone step (the user picks "Noisy Speech Mic" by name and sets the strength), the audio
// test against the live daemon with an A/B take recorded and played, and "Finish setup" follow,
// and the finished setup is stored. A call application then records "Nuvro Microphone" and the
// popover shows Active.
// The pictures of the steps go to <build>/screenshots/first-run-*.png.
//
// tools/run.sh runs this walk as its demo, through the environment:
//   NUVRO_FIRST_RUN_MIC_WAV   the picked microphone plays this recording (default: a tone)
//   NUVRO_FIRST_RUN_RECORD_SECONDS  how long the call application records (default 2)
//   NUVRO_FIRST_RUN_OUT       a folder receiving the pictures, the recording, the app's output
//                             and the daemon's log
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "App/Model/StrengthMapping.h"
#include "Platform/Preferences/preferences.h"
#include "app_on_x.h"
#include "helper_install_fixture.h"
#include "nuvro_build_resources.h"

namespace nv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nv::helper::test;

constexpr const char* kPkg = "/Applications/Nuvro.app/Contents/Resources/Nuvro-System.pkg";
constexpr const char* kNoisyMic = "Noisy Speech Mic";

nlohmann::json device(const char* uid, const char* name, const char* direction, int channels) {
  return {{"uid", uid},         {"name", name},  {"direction", direction},
          {"transport", "usb"}, {"rate", 48000}, {"channels", channels}};
}

std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : fallback;
}

class FirstRunTest : public HelperInstallRoot {
 protected:
  void beforeManager() override {
    HelperInstallRoot::beforeManager();
    if (HasFatalFailure()) return;
    // The microphone permission service, started on demand (its agent allows), and its pane.
    fs::create_directories(path("/usr/libexec"));
    fs::copy_file(NV_PRIVACYD, path("/usr/libexec/nuvro-privacyd"));
    fs::copy_file(NV_PRIVACY_PANE, path("/usr/libexec/nuvro-privacy-settings"));
    fs::create_directories(path("/Library/LaunchDaemons"));
    fs::copy_file(NV_PRIVACYD_PLIST, path("/Library/LaunchDaemons/com.nuvro.privacyd.plist"));
    sys.writeSystemFile("/etc/nuvro-privacy/consent", "allow");
    // Two microphones: the silent default and the one the user picks, playing noisy speech (or
    // a tone); a speaker for the A/B take.
    nlohmann::json source = {{"type", "tone"}, {"frequency", 440}, {"amplitude", 0.2}};
    if (const std::string wav = env("NUVRO_FIRST_RUN_MIC_WAV"); !wav.empty()) {
      fs::create_directories(path("/var/audio"));
      fs::copy_file(wav, path("/var/audio/noisy.wav"), fs::copy_options::overwrite_existing);
      source = {{"type", "wav"}, {"path", "/var/audio/noisy.wav"}};
    }
    nlohmann::json silent = device("mic", "Mic", "input", 1);
    silent["source"] = {{"type", "silence"}};
    nlohmann::json noisy = device("noisy", kNoisyMic, "input", 1);
    noisy["source"] = source;
    const nlohmann::json devices = {
        {"default_input", "mic"},
        {"default_output", "speakers"},
        {"devices", {silent, noisy, device("speakers", "Speakers", "output", 2)}}};
    sys.writeSystemFile("/etc/nuvro-audio/devices.json", devices.dump());
  }
  void SetUp() override {
    HelperInstallRoot::SetUp();
    if (HasFatalFailure()) return;
    installApp(NV_NUVRO_APP, kApp);
    if (HasFatalFailure()) return;
    buildPackage(kPkg, {"", "", &installer});
    sys.writeSystemFile(std::string(kBundle) + "/Contents/Resources/manifest.json", "{}");
    // The built-in model, where the bundle carries it.
    for (const char* folder : {"Models", "Manifests"}) {
      fs::copy(fs::path(NUVRO_BUILD_RESOURCES_DIR) / folder,
               path(kBundle) / "Contents/Resources" / folder,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    registerHelper();

    // The console user's home, empty: no answer to the crash-report question, no wizard progress.
    const auto user = nv::test::consoleTestAccount();
    home_ = sys.base() / "first-run-home";
    const fs::path preferences = home_ / "Library/Preferences";
    fs::create_directories(preferences);
    shots_ = sys.base() / "first-run-shots";
    fs::create_directories(shots_);
    for (const fs::path& p : {home_, home_ / "Library", preferences, shots_}) {
      ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0) << p;
    }
    app_ = std::make_unique<nv::test::AppOnX>(path(kApp), home_, sys.base() / "first-run-scratch");
    ASSERT_TRUE(app_->ok()) << app_->error();
  }
  void TearDown() override {
    const std::string out = env("NUVRO_FIRST_RUN_OUT");
    if (!out.empty() && app_) std::ofstream(fs::path(out) / "walk.log") << history();
    app_.reset();
    HelperInstallRoot::TearDown();
    if (!out.empty()) {
      const std::string home = "/Users/" + nv::test::consoleTestUserName();
      const fs::path daemonLog = path((home + "/Library/Logs/Nuvro/nuvro-daemon.err.log").c_str());
      if (fs::exists(daemonLog))
        fs::copy_file(daemonLog, fs::path(out) / "nuvro-daemon.err.log",
                      fs::copy_options::overwrite_existing);
      std::ofstream launchdLog(fs::path(out) / "launchd.log");
      if (manager)
        for (const std::string& line : manager->stderrLines()) launchdLog << line << "\n";
    }
  }
  std::string history() const {
    return app_->history() + "--- install log\n" + readSystemFile("/var/log/nuvro-install.log") +
           "--- helper\n" + helperLog();
  }

  fs::path home_;
  fs::path shots_;
  std::unique_ptr<nv::test::AppOnX> app_;
};

TEST_F(FirstRunTest, WalkedFromConsentToFinishThenACallHearsNuvroMicrophone) {
  app_->start({"--walk-wizard", shots_.string(), "--wizard-microphone", kNoisyMic,
               "--wizard-strength", "90"});
  ASSERT_TRUE(app_->expect("wizard consent", 30s).has_value()) << history();
  ASSERT_TRUE(app_->expect("wizard click Don't send", 10s).has_value()) << history();
  ASSERT_TRUE(app_->expect("wizard installDriver", 30s).has_value()) << history();
  ASSERT_TRUE(app_->expect("wizard press Return on installDriver", 10s).has_value()) << history();
  ASSERT_TRUE(app_->expect("wizard microphonePermission", 120s).has_value()) << history();
  EXPECT_TRUE(fs::exists(path("/Library/LaunchAgents/com.nuvro.daemon.plist")));
  EXPECT_TRUE(fs::exists(path("/Library/Audio/Plug-Ins/HAL/Nuvro.driver")));
  prefs::Preferences defaults("com.nuvro.app", home_ / "Library/Preferences/com.nuvro.app.plist");
  const std::optional<plist::Data> progress = defaults.dataValue("com.nuvro.onboardingProgress");
  ASSERT_TRUE(progress.has_value()) << history();
  EXPECT_NE(std::string(progress->begin(), progress->end()).find("\"microphonePermission\""),
            std::string::npos);

  for (const std::string& line :
       {std::string("wizard press Return on microphonePermission"),
        std::string("wizard microphoneAndStrength"),
        std::string("wizard choose microphone ") + kNoisyMic,
        std::string("wizard set strength 90%"), std::string("wizard microphoneAndStrength-chosen"),
        std::string("wizard audioTest"), std::string("wizard click Run diagnostics"),
        std::string("wizard audioTest-report"), std::string("wizard click Record my voice"),
        std::string("wizard click Stop & hear it")}) {
    ASSERT_TRUE(app_->expect(line, 60s).has_value()) << line << "\n" << history();
  }
  ASSERT_TRUE(app_->expect("wizard click ", 30s, true).has_value()) << history();  // play
  for (const char* line : {"wizard audioTest-report-ab", "wizard completion", "wizard closed"}) {
    ASSERT_TRUE(app_->expect(line, 60s).has_value()) << line << "\n" << history();
  }
  const std::optional<plist::Data> finished = defaults.dataValue("com.nuvro.onboardingProgress");
  ASSERT_TRUE(finished.has_value());
  const std::string stored(finished->begin(), finished->end());
  EXPECT_NE(stored.find("\"completed\""), std::string::npos);
  // The picked microphone and the strength are the user's settings now.
  EXPECT_EQ(defaults.stringValue("selectedInputUID").value_or(""), "noisy") << history();
  EXPECT_NEAR(defaults.doubleValue("strengthDb").value_or(0), StrengthMapping::dbForSlider(0.9),
              0.01);

  // A call application records "Nuvro Microphone"; the popover shows Active meanwhile.
  const std::string out = env("NUVRO_FIRST_RUN_OUT");
  const fs::path recording = (out.empty() ? sys.base() : fs::path(out)) / "live.wav";
  nv::test::ChildProcess recorder(
      NV_AUDIO_RECORD,
      {"-d", "com.nuvro.device.mic", "-s", env("NUVRO_FIRST_RUN_RECORD_SECONDS", "2"), "-o",
       recording.string()},
      nv::test::ChildProcess::Options{0, 0, false});
  EXPECT_TRUE(app_->expect("popover Active", 30s).has_value()) << history();
  EXPECT_EQ(recorder.waitExit(600s), 0);
  EXPECT_GT(fs::exists(recording) ? fs::file_size(recording) : 0, 48000u);

  fs::create_directories(NUVRO_SCREENSHOT_DIR);
  if (!out.empty()) fs::create_directories(fs::path(out) / "screenshots");
  for (const auto& entry : fs::directory_iterator(shots_)) {
    if (entry.path().extension() != ".png") continue;
    fs::copy_file(
        entry.path(),
        fs::path(NUVRO_SCREENSHOT_DIR) / ("first-run-" + entry.path().filename().string()),
        fs::copy_options::overwrite_existing);
    if (!out.empty())
      fs::copy_file(entry.path(), fs::path(out) / "screenshots" / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace nv::app
