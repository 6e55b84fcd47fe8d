// The plug-in kit: a typed C++ object tree over the AudioServerPlugIn driver interface, for
// drivers loaded by the audio server. A driver builds a Context, a PlugIn, its Devices with their
// Streams and controls, installs request handlers on the devices, and hands the Driver's
// reference to the host from its factory function. The kit answers every property request of the
// host from these objects and routes IO operations to the handlers.
//
// This file: the Context (host link and object registry) and Object, the base of every object
// (identity, property requests, custom properties, property-changed notifications).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Audio/PlugInKit/audio_server_plugin.h"

namespace aspl {

class Object;

// A property value as the kit produces it, before it is laid out for the host.
struct PropertyValue {
  enum class Kind { U32, F32, F64, Asbd, String, PropertyList, CustomInfo };
  Kind kind = Kind::U32;
  std::vector<UInt32> u32;
  double number = 0;
  AudioStreamBasicDescription asbd{};
  std::string text;
  nv::audio::CFHolder plist;  // owned; handed to the host by GetPropertyData
  std::vector<AudioServerPlugInCustomPropertyInfo> custom;

  static PropertyValue U32(UInt32 v);
  static PropertyValue U32List(std::vector<UInt32> v);
  static PropertyValue F64(double v);
  static PropertyValue F32(float v);
  static PropertyValue Format(const AudioStreamBasicDescription& v);
  static PropertyValue String(std::string v);
};

// Shared by all objects of one driver. Objects register here under their IDs so that the driver's
// entry points find them; lookups are lock-free (a fixed table of atomics) because IO requests
// look devices up on the real-time thread.
class Context {
 public:
  static constexpr size_t kMaxObjects = 256;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Set by the driver's Initialize. Notifications before it are dropped.
  void SetHost(AudioServerPlugInHostRef host) { host_.store(host, std::memory_order_release); }
  AudioServerPlugInHostRef GetHost() const { return host_.load(std::memory_order_acquire); }

  // Control threads. A fresh object ID (the plug-in object is always 1). 0 when the table is full.
  AudioObjectID Register(Object* object, AudioObjectID fixedID = 0) const;
  void Unregister(AudioObjectID id) const;
  // Any thread, real-time safe. Null when unknown.
  Object* Find(AudioObjectID id) const;

 private:
  struct Entry {
    std::atomic<AudioObjectID> id{0};
    std::atomic<Object*> object{nullptr};
  };
  std::atomic<AudioServerPlugInHostRef> host_{nullptr};
  mutable std::atomic<AudioObjectID> nextID_{2};
  mutable std::array<Entry, kMaxObjects> table_{};
  mutable std::mutex registerMutex_;
};

class Object {
 public:
  Object(std::shared_ptr<const Context> context, AudioClassID classID, AudioObjectID fixedID = 0);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  AudioObjectID GetID() const { return id_; }
  AudioClassID GetClass() const { return class_; }
  const std::shared_ptr<const Context>& GetContext() const { return context_; }

  // A custom property: the getter returns a new reference (handed to the host); a property
  // without setter is read-only. Listed under 'cust' with data type 'plst'. Control threads.
  void RegisterCustomProperty(AudioObjectPropertySelector selector,
                              std::function<CFPropertyListRef()> getter,
                              std::function<void(CFPropertyListRef)> setter = {});

  // Tells the host that a property of this object changed. Any non-real-time thread.
  void NotifyPropertyChanged(AudioObjectPropertySelector selector,
                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                             AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) const;

  // The host's property requests (the driver's entry points call these). Control threads.
  bool HasProperty(pid_t clientPID, const AudioObjectPropertyAddress& address) const;
  OSStatus IsPropertySettable(pid_t clientPID, const AudioObjectPropertyAddress& address,
                              Boolean* out) const;
  OSStatus GetPropertyDataSize(pid_t clientPID, const AudioObjectPropertyAddress& address,
                               UInt32 qualifierSize, const void* qualifier, UInt32* outSize) const;
  OSStatus GetPropertyData(pid_t clientPID, const AudioObjectPropertyAddress& address,
                           UInt32 qualifierSize, const void* qualifier, UInt32 inSize,
                           UInt32* outSize, void* outData) const;
  OSStatus SetPropertyData(pid_t clientPID, const AudioObjectPropertyAddress& address,
                           UInt32 qualifierSize, const void* qualifier, UInt32 inSize,
                           const void* inData);

 protected:
  // Subclasses answer their own properties and defer to their base for the rest.
  virtual bool GetValue(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                        const void* qualifier, PropertyValue* out) const;
  virtual bool IsSettable(const AudioObjectPropertyAddress& address) const;
  // kAudioHardwareUnknownPropertyError when the object has no such settable property.
  virtual OSStatus SetValue(const AudioObjectPropertyAddress& address, UInt32 inSize,
                            const void* inData);
  virtual std::vector<AudioObjectID> OwnedObjects() const { return {}; }

 private:
  struct CustomProperty {
    AudioObjectPropertySelector selector;
    std::function<CFPropertyListRef()> getter;
    std::function<void(CFPropertyListRef)> setter;
  };
  bool FindCustom(AudioObjectPropertySelector selector, CustomProperty* out) const;

  std::shared_ptr<const Context> context_;
  AudioClassID class_;
  AudioObjectID id_;
  mutable std::mutex customMutex_;
  std::vector<CustomProperty> custom_;
};

}  // namespace aspl
