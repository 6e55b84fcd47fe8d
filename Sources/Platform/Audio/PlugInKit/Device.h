// An audio device of a driver: its parameters and properties, its streams with their controls,
// its clients, IO start and stop counted over clients, and the routing of the host's IO
// operations to the installed IO request handler.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Audio/PlugInKit/Handlers.h"
#include "Platform/Audio/PlugInKit/Stream.h"

namespace aspl {

struct DeviceParameters {
  std::string Name = "Audio Device";
  std::string Manufacturer = "";
  std::string DeviceUID = "";
  std::string ModelUID = "";
  UInt32 SampleRate = 44100;
  UInt32 ChannelCount = 2;  // preferred channel count
  UInt32 Latency = 0;
  UInt32 SafetyOffset = 0;
  UInt32 ZeroTimeStampPeriod = 0;  // 0: the nominal sample rate (one second)
  bool CanBeDefault = true;
  bool CanBeDefaultForSystemSounds = true;
};

class Device : public Object {
 public:
  static constexpr size_t kMaxClients = 64;
  static constexpr size_t kMaxStreams = 16;

  Device(std::shared_ptr<const Context> context, const DeviceParameters& params = {});
  ~Device() override;

  // Getters of the parameters; the name may be overridden to report a changing name.
  virtual std::string GetName() const { return params_.Name; }
  std::string GetManufacturer() const { return params_.Manufacturer; }
  std::string GetDeviceUID() const { return params_.DeviceUID; }
  std::string GetModelUID() const { return params_.ModelUID; }
  virtual Float64 GetNominalSampleRate() const { return Float64(params_.SampleRate); }
  const DeviceParameters& GetParameters() const { return params_; }

  // Adds an input or output stream with a volume and a mute control of the stream's scope. The
  // host is told about the new stream; the returned handle may be ignored. Control threads.
  std::shared_ptr<Stream> AddStreamWithControlsAsync(const StreamParameters& params);
  std::shared_ptr<Stream> AddStreamAsync(const StreamParameters& params);

  // Control threads. Install before the host starts IO; a replaced handler is kept alive until
  // the device goes, since the IO thread may still be inside it.
  void SetControlHandler(std::shared_ptr<ControlRequestHandler> handler);
  void SetIOHandler(std::shared_ptr<IORequestHandler> handler);

  bool IsIORunning() const;

  // ---- Host requests (the driver's entry points call these) ----
  // Control threads.
  OSStatus AddClient(const ClientInfo& info);
  OSStatus RemoveClient(UInt32 clientID);
  // Counted over clients: the handler's OnStartIO runs for the first, OnStopIO after the last.
  OSStatus StartIO(UInt32 clientID);
  OSStatus StopIO(UInt32 clientID);
  // Real-time IO thread: no lock, no allocation.
  OSStatus WillDoIOOperation(UInt32 operationID, Boolean* outWillDo, Boolean* outInPlace) const;
  OSStatus DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID,
                         UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle, void* mainBuffer);

 protected:
  bool GetValue(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                const void* qualifier, PropertyValue* out) const override;
  OSStatus SetValue(const AudioObjectPropertyAddress& address, UInt32 inSize,
                    const void* inData) override;
  bool IsSettable(const AudioObjectPropertyAddress& address) const override;
  std::vector<AudioObjectID> OwnedObjects() const override;

 private:
  struct ClientSlot {
    std::atomic<UInt32> id{0};
    std::shared_ptr<Client> client;  // written by control threads before id is published
    bool reserved = false;           // guarded by controlMutex_: taken by an add in progress
  };
  std::vector<AudioObjectID> StreamIDs(AudioObjectPropertyScope scope) const;
  const std::shared_ptr<Stream>* FindStream(AudioObjectID id) const;
  const std::shared_ptr<Client>* FindClient(UInt32 id) const;
  std::shared_ptr<Stream> AddStream(const StreamParameters& params, bool withControls);

  DeviceParameters params_;

  // Written under controlMutex_ by control threads; the IO thread reads the atomics only.
  mutable std::mutex controlMutex_;
  std::array<std::shared_ptr<Stream>, kMaxStreams> streams_{};
  std::atomic<size_t> streamCount_{0};
  std::array<ClientSlot, kMaxClients> clients_{};
  std::vector<std::shared_ptr<ControlRequestHandler>> controlHandlers_;
  std::vector<std::shared_ptr<IORequestHandler>> ioHandlers_;
  std::atomic<ControlRequestHandler*> controlHandler_{nullptr};
  std::atomic<IORequestHandler*> ioHandler_{nullptr};
  std::vector<UInt32> startedClients_;
};

}  // namespace aspl
