// Clients of a device and the two request handlers a driver installs on it. The defaults do what
// a device without special needs does: accept IO, make a plain Client per client, and on the IO
// side apply the stream's volume and mute controls and leave buffers otherwise untouched.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "Platform/Audio/PlugInKit/Stream.h"

namespace aspl {

struct ClientInfo {
  UInt32 ClientID = 0;
  pid_t ProcessID = 0;
  bool IsNativeEndian = true;
  std::string BundleID;
};

class Client {
 public:
  explicit Client(const ClientInfo& info) : info_(info) {}
  virtual ~Client() = default;
  UInt32 GetClientID() const { return info_.ClientID; }
  pid_t GetProcessID() const { return info_.ProcessID; }
  bool GetIsNativeEndian() const { return info_.IsNativeEndian; }
  const std::string& GetBundleID() const { return info_.BundleID; }

 private:
  ClientInfo info_;
};

// Control requests: host control threads.
class ControlRequestHandler {
 public:
  virtual ~ControlRequestHandler() = default;
  // The device's IO starts (its first client starts IO). A non-zero status refuses the start.
  virtual OSStatus OnStartIO() { return kAudioHardwareNoError; }
  // The device's IO stops (its last client stops IO).
  virtual void OnStopIO() {}
  virtual std::shared_ptr<Client> OnAddClient(const ClientInfo& info) {
    return std::make_shared<Client>(info);
  }
  virtual void OnRemoveClient(std::shared_ptr<Client> client) { (void)client; }
};

// IO requests: the device's real-time IO thread. Overrides must not lock, allocate or log.
// Buffers hold 32-bit float frames of the stream's format; sizes are in bytes.
class IORequestHandler {
 public:
  virtual ~IORequestHandler() = default;
  // Fill the client's input buffer for the cycle whose input starts at `timestamp` (sample time).
  virtual void OnReadClientInput(const std::shared_ptr<Client>& client,
                                 const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                 Float64 timestamp, void* buff, UInt32 buffBytesSize);
  // Default: the stream's volume and mute controls.
  virtual void OnProcessClientInput(const std::shared_ptr<Client>& client,
                                    const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                    Float64 timestamp, Float32* frames, UInt32 frameCount,
                                    UInt32 channelCount);
  virtual void OnProcessClientOutput(const std::shared_ptr<Client>& client,
                                     const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                     Float64 timestamp, Float32* frames, UInt32 frameCount,
                                     UInt32 channelCount);
  virtual void OnWriteClientOutput(const std::shared_ptr<Client>& client,
                                   const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                   Float64 timestamp, const void* buff, UInt32 buffBytesSize);
  virtual void OnProcessMixedOutput(const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                    Float64 timestamp, Float32* frames, UInt32 frameCount,
                                    UInt32 channelCount);
  virtual void OnWriteMixedOutput(const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                  Float64 timestamp, const void* buff, UInt32 buffBytesSize);
};

}  // namespace aspl
