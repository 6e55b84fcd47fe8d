// A real audio server process in a temporary system root, and the helpers its tests share:
// devices.json, WAV files, the test plug-in bundle signed by a test PKI, property reads through
// the client library, and an IOProc that records what it receives with its sample times.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/Client/audio_hardware.h"
#include "eventually.h"
#include "temp_sysroot.h"

namespace nv::audio::test {

// Polls pred every 10 ms until it holds or the timeout passes.
using nv::test::eventually;

AudioObjectID deviceWithUID(const std::string& uid);  // 0 when absent
std::vector<AudioObjectID> devices();
std::optional<UInt32> readU32(AudioObjectID object, AudioObjectPropertySelector selector,
                              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
std::string readString(AudioObjectID object, AudioObjectPropertySelector selector);
// A custom property holding a CFNumber (SInt32).
std::optional<int32_t> readCustomInt(AudioObjectID device, AudioObjectPropertySelector selector);

// Records the first buffers an IOProc receives, with the sample time of the first frame; the
// buffer is allocated up front so the IOProc only copies.
class Recorder {
 public:
  explicit Recorder(size_t capacityFrames, UInt32 channels = 1);
  ~Recorder();
  OSStatus start(AudioObjectID device);
  void stop();
  uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
  uint64_t callbacks() const { return callbacks_.load(std::memory_order_acquire); }
  double firstSampleTime() const { return first_.load(); }
  const std::vector<float>& samples() const { return samples_; }
  bool waitForFrames(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                       const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*);
  std::vector<float> samples_;
  UInt32 channels_;
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> callbacks_{0};
  std::atomic<double> first_{-1.0};
  AudioObjectID device_ = 0;
  AudioDeviceIOProcID id_ = nullptr;
};

struct ToolResult {
  int status = -1;
  std::string out;
};
// Runs a program to its end with the test's environment (as asUid, with that uid as its group,
// when given); its standard output is captured.
ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   std::optional<uid_t> asUid = std::nullopt);

class AudioServerTest : public nv::test::SysRootTest {
 public:
  enum class Signing { Trusted, Unsigned, Tampered, UntrustedRoot };

 protected:
  void SetUp() override;
  void TearDown() override;

  void writeDevices(const nlohmann::json& doc);
  // A mono or interleaved 32-bit float WAV at a system path; returns the resolved path.
  std::string writeWav(const std::string& systemPath, const std::vector<float>& samples,
                       int channels = 1, int rate = 48000);
  static std::vector<float> readWav(const std::string& path, int* channels = nullptr);

  // Installs the test driver as <sysroot>/Library/Audio/Plug-Ins/HAL/<name>.driver.
  void installTestPlugIn(const std::string& name, Signing signing = Signing::Trusted);

  void startServer();
  // SIGTERM, then waits; the server's exit status.
  int stopServer();
  pid_t serverPid() const { return server_; }
  std::string serverLog() const;

 private:
  pid_t server_ = -1;
  bool trusted_ = false;
};

}  // namespace nv::audio::test
