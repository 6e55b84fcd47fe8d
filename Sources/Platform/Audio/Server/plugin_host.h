// Loading of plug-in bundles from <sysroot>/Library/Audio/Plug-Ins/HAL/<Name>.driver:
//   Contents/Info.plist   CFBundleIdentifier, CFBundleVersion, CFBundleExecutable,
//                         CFPlugInFactories {factory UUID: function name},
//                         CFPlugInTypes {type UUID: [factory UUID, ...]}
//   Contents/MacOS/<CFBundleExecutable>        the shared object
//   Contents/MacOS/<CFBundleExecutable>.sig    its signature
// A bundle is loaded only when it declares a factory for the AudioServerPlugIn type and its
// signature verifies; the factory is called with that type and must return a driver reference,
// which is then initialised with the server's host interface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Audio/PlugInKit/audio_server_plugin.h"
#include "Platform/Audio/Server/server_device.h"

namespace nv::audio::server {

class PlugInHost;

// What a bundle's Info.plist says about its AudioServerPlugIn factory.
struct BundleInfo {
  std::string identifier;
  std::string version;
  std::filesystem::path binary;
  std::string factoryFunction;
};

// Parses Contents/Info.plist of a bundle. false with *error when it declares no
// AudioServerPlugIn factory or lacks a key.
bool readBundleInfo(const std::filesystem::path& bundle, BundleInfo* out, std::string* error);

// One loaded driver. Created and used on the control thread, except the host interface, which
// the driver may call from any non-real-time thread.
class LoadedPlugIn {
 public:
  using ChangeSink = std::function<void(LoadedPlugIn*, AudioObjectID, std::vector<AudioObjectPropertyAddress>)>;

  // Loads, verifies and initialises. Null with *error set on any refusal.
  static std::unique_ptr<LoadedPlugIn> load(const std::filesystem::path& bundle, ChangeSink sink,
                                            std::string* error);
  ~LoadedPlugIn();

  const BundleInfo& info() const { return info_; }
  AudioServerPlugInDriverRef driver() const { return driver_; }
  AudioServerPlugInDriverInterface& ops() const { return **driver_; }
  // The plug-in's current device object IDs.
  std::vector<AudioObjectID> deviceIDs() const;

  // Convenience property reads on the driver (control thread).
  bool readU32s(AudioObjectID object, const AudioObjectPropertyAddress& a, std::vector<UInt32>* out) const;
  bool readString(AudioObjectID object, const AudioObjectPropertyAddress& a, std::string* out) const;
  bool readF64(AudioObjectID object, const AudioObjectPropertyAddress& a, double* out) const;
  bool readFormat(AudioObjectID object, const AudioObjectPropertyAddress& a,
                  AudioStreamBasicDescription* out) const;

 private:
  struct HostBlock {
    AudioServerPlugInHostInterface iface;  // first: the driver holds a pointer to it
    LoadedPlugIn* owner;
  };
  static OSStatus propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object,
                                    UInt32 count, const AudioObjectPropertyAddress* addresses);
  LoadedPlugIn() = default;

  BundleInfo info_;
  void* handle_ = nullptr;
  AudioServerPlugInDriverRef driver_ = nullptr;
  HostBlock host_{};
  ChangeSink sink_;
};

// A device published by a loaded plug-in.
class PlugInDevice : public ServerDevice {
 public:
  // Null when the object is not a usable device (no UID, no stream).
  static std::unique_ptr<PlugInDevice> create(LoadedPlugIn& plugIn, AudioObjectID object);

  LoadedPlugIn& plugIn() const { return plugIn_; }
  AudioObjectID objectID() const { return object_; }

  std::string uid() const override { return uid_; }
  std::string name() const override;
  std::string manufacturer() const override;
  UInt32 transport() const override;
  double rate() const override;
  UInt32 inputChannels() const override { return inChannels_; }
  UInt32 outputChannels() const override { return outChannels_; }
  UInt32 bufferFrames() const override { return kBufferFrames; }
  bool canBeDefault(bool input) const override;
  bool fromPlugIn() const override { return true; }

  std::vector<AudioServerPlugInCustomPropertyInfo> customProperties() const override;
  OSStatus getCustom(pid_t pid, const AudioObjectPropertyAddress& a, wire::Value* out) override;
  bool customSettable(const AudioObjectPropertyAddress& a) const override;
  OSStatus setCustom(pid_t pid, const AudioObjectPropertyAddress& a, const wire::Value& v) override;

  OSStatus addClient(UInt32 clientID, pid_t pid) override;
  void removeClient(UInt32 clientID, pid_t pid) override;
  OSStatus startIO(UInt32 clientID) override;
  void stopIO(UInt32 clientID) override;

  void readInput(UInt32 clientID, const IoCycle& cycle, float* dst) override;
  void writeMix(const IoCycle& cycle, const float* mix) override;

  static constexpr UInt32 kBufferFrames = 480;  // one 10 ms hop at 48 kHz

 private:
  PlugInDevice(LoadedPlugIn& plugIn, AudioObjectID object) : plugIn_(plugIn), object_(object) {}
  AudioServerPlugInIOCycleInfo cycleInfo(const IoCycle& cycle) const;

  LoadedPlugIn& plugIn_;
  AudioObjectID object_;
  std::string uid_;
  AudioObjectID inStream_ = 0, outStream_ = 0;
  UInt32 inChannels_ = 0, outChannels_ = 0;
  double rate_ = 48000.0;
};

// Every bundle under <sysroot>/Library/Audio/Plug-Ins/HAL, in name order.
std::vector<std::filesystem::path> findPlugInBundles();

}  // namespace nv::audio::server
