// The whole back end in a temporary system root, for tests that play the app or a call
// application against it: the broker, the audio server with the driver bundle and a WAV-fed
// microphone (the system's default input, playing `input()`), and nuvro-daemon signed as the
// daemon and started by the service manager as the console user's launch agent, with the app's
// microphone permission granted for that user. SetUp returns once the daemon's control plane
// has started.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "eventually.h"

namespace nv::test {

// A tone with noise: something for the model to keep and something for it to remove.
std::vector<float> noisyTone();
void writeWav(const std::filesystem::path& path, const std::vector<float>& samples);
std::vector<float> readWav(const std::filesystem::path& path);
// The audio server's entry for the WAV-fed microphone ("wavmic", playing /var/audio/mic.wav).
nlohmann::json wavMicrophone();

class DaemonStack : public BrokerSysRoot {
 public:
  static constexpr size_t kWavFrames = 48000;  // one second of the microphone's loop
  static constexpr const char* kAppPath = "/Applications/Nuvro.app/Contents/MacOS/nuvro-app";

 protected:
  void SetUp() override;
  void TearDown() override;

  void startBroker();
  // Copies `program` to kAppPath in the system root and signs it as the app.
  void installApp(const std::filesystem::path& program);
  // A call application: nuvro-audio-record on "Nuvro Microphone" for `seconds` into /<name>.wav.
  std::unique_ptr<ChildProcess> record(const std::string& name, double seconds);
  std::string daemonLog() const;
  std::string managerLog() const;
  // The daemon's pid as the service manager reports it; 0 when not running.
  pid_t daemonPid();
  // The console user's home under the system root, and its GUI domain socket of the daemon.
  std::filesystem::path userHome() const;
  const std::filesystem::path& daemonSocket() const { return daemonSocket_; }
  const std::vector<float>& input() const { return input_; }
  // The daemon's bundle Resources, where the built-in model is installed (it uses its bundle only).
  std::filesystem::path bundleResources() const;

  std::unique_ptr<ChildProcess> broker_, server_, manager_;

 private:
  std::vector<float> input_;
  std::filesystem::path daemonErrLog_;
  std::filesystem::path daemonSocket_;
};

}  // namespace nv::test
