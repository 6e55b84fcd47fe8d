// Simulated physical devices: an input fed from a WAV file played in a loop or from a generator
// (tone, noise, silence), and an output whose mix goes to a WAV file or nowhere. Both are clocked
// by the server's IO thread in real time. Frame t of a WAV input is frame (t mod length) of the
// file, so a recording can be matched against the file by its sample times.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/Server/device_config.h"
#include "Platform/Audio/Server/server_device.h"

namespace nv::audio::server {

class SimulatedDevice : public ServerDevice {
 public:
  // Loads a WAV source or opens a WAV sink. Null with *error set when that fails.
  static std::unique_ptr<SimulatedDevice> create(const DeviceConfig& config, std::string* error);
  ~SimulatedDevice() override;

  const DeviceConfig& config() const { return config_; }

  std::string uid() const override { return config_.uid; }
  std::string name() const override { return config_.name; }
  std::string manufacturer() const override { return "Nuvro Simulated Audio"; }
  UInt32 transport() const override { return config_.transport; }
  double rate() const override { return config_.rate; }
  UInt32 inputChannels() const override { return config_.input ? config_.channels : 0; }
  UInt32 outputChannels() const override { return config_.input ? 0 : config_.channels; }
  UInt32 bufferFrames() const override { return config_.bufferFrames; }
  bool hidden() const override { return config_.hidden; }

  void ioThreadStarting() override;
  void ioThreadStopped() override;
  void beginCycle(const IoCycle& cycle) override;
  void readInput(UInt32 clientID, const IoCycle& cycle, float* dst) override;
  void writeMix(const IoCycle& cycle, const float* mix) override;

 private:
  explicit SimulatedDevice(const DeviceConfig& config);
  void drainSink();

  enum class Source { Wav, Tone, Noise, Silence };
  DeviceConfig config_;
  Source source_ = Source::Silence;  // decided at creation; the IO thread switches on it
  std::vector<float> wav_;  // interleaved, config_.channels wide
  uint64_t wavFrames_ = 0;
  std::vector<float> cycle_;  // this cycle's input frames; IO thread only
  uint64_t noiseState_ = 0;   // IO thread only

  // Output to a WAV file: the IO thread pushes into a single-producer ring, a writer thread
  // drains it to the file. The writer owns the file.
  struct SinkState;
  std::unique_ptr<SinkState> sink_;
};

}  // namespace nv::audio::server
