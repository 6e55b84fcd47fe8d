// A device as the audio server hosts it: either simulated from devices.json or published by a
// plug-in. The server answers the common properties from these getters; a plug-in device adds
// its own (custom) properties. The IO thread of the device (device_io.h) calls the IO functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Audio/Base/audio_types.h"
#include "Platform/Audio/Base/wire.h"

namespace nv::audio::server {

struct IoCycle {
  uint64_t counter;
  uint64_t sampleTime;  // of the cycle's first frame
  uint64_t hostTime;    // when the cycle began
  uint32_t frames;
};

class ServerDevice {
 public:
  virtual ~ServerDevice() = default;

  // Control thread.
  virtual std::string uid() const = 0;
  virtual std::string name() const = 0;
  virtual std::string manufacturer() const { return ""; }
  virtual UInt32 transport() const = 0;
  virtual double rate() const = 0;
  virtual UInt32 inputChannels() const = 0;
  virtual UInt32 outputChannels() const = 0;
  virtual UInt32 bufferFrames() const = 0;
  virtual bool hidden() const { return false; }
  virtual bool canBeDefault(bool input) const { return input ? inputChannels() > 0 : outputChannels() > 0; }
  virtual bool fromPlugIn() const { return false; }

  // Properties beyond the common set. Unknown: kAudioHardwareUnknownPropertyError.
  virtual std::vector<AudioServerPlugInCustomPropertyInfo> customProperties() const { return {}; }
  virtual OSStatus getCustom(pid_t pid, const AudioObjectPropertyAddress& a, wire::Value* out) {
    (void)pid; (void)a; (void)out;
    return kAudioHardwareUnknownPropertyError;
  }
  virtual bool customSettable(const AudioObjectPropertyAddress& a) const { (void)a; return false; }
  virtual OSStatus setCustom(pid_t pid, const AudioObjectPropertyAddress& a, const wire::Value& v) {
    (void)pid; (void)a; (void)v;
    return kAudioHardwareUnknownPropertyError;
  }

  // Clients and IO start/stop, per client. Control thread.
  virtual OSStatus addClient(UInt32 clientID, pid_t pid) { (void)clientID; (void)pid; return 0; }
  virtual void removeClient(UInt32 clientID, pid_t pid) { (void)clientID; (void)pid; }
  virtual OSStatus startIO(UInt32 clientID) { (void)clientID; return 0; }
  virtual void stopIO(UInt32 clientID) { (void)clientID; }
  // Called once before the IO thread's first cycle and after its last. Control thread.
  virtual void ioThreadStarting() {}
  virtual void ioThreadStopped() {}

  // ---- Real-time: the device's IO thread. No lock, no allocation, no logging. ----
  virtual void beginCycle(const IoCycle& cycle) { (void)cycle; }
  // Input frames of this cycle for one client, interleaved, inputChannels() wide.
  virtual void readInput(UInt32 clientID, const IoCycle& cycle, float* dst) = 0;
  // The mix of all clients' output, outputChannels() wide.
  virtual void writeMix(const IoCycle& cycle, const float* mix) { (void)cycle; (void)mix; }
};

}  // namespace nv::audio::server
