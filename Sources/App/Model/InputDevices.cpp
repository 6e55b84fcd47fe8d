/*
 * Builds the list of inputs the user can pick and watches the system's device list for changes.
 * For each device id the audio server returns, property reads fill an InputDeviceFacts, and
 * offeredInput turns those facts into an entry or drops the device; the default entry goes in
 * front. A failed property read becomes a zero, false or missing fact, so one unreadable device
 * does not end the listing. The device source keeps at most one listener, and a notification
 * carries no list, so the receiver has to read it again.
 */
#include "App/Model/InputDevices.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "Platform/Audio/Client/audio_hardware.h"

namespace nv::app {
namespace {

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Asks for the size first, because the reply grows with the number of buffers, then sums their
// channels. A failed or too short reply counts as 0, which makes available() leave the device out.
UInt32 inputChannels(AudioObjectID device) {
  const AudioObjectPropertyAddress a{kAudioDevicePropertyStreamConfiguration,
                                     kAudioObjectPropertyScopeInput,
                                     kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != 0 ||
      size < sizeof(AudioBufferList)) {
    return 0;
  }
  std::vector<unsigned char> bytes(size);
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, bytes.data()) != 0 ||
      size < sizeof(AudioBufferList)) {
    return 0;
  }
  const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
  // Count only the buffers the returned size really holds.
  const UInt32 fit =
      static_cast<UInt32>((size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer));
  // The smaller count keeps the loop inside `bytes`. With an 8-byte header and 16-byte buffers, a
  // 40-byte reply fits (40 - 8) / 16 = 2 buffers, so a stated count of 3 is cut to 2.
  const UInt32 buffers = std::min(list->mNumberBuffers, fit);
  UInt32 channels = 0;
  for (UInt32 i = 0; i < buffers; ++i) channels += list->mBuffers[i].mNumberChannels;
  return channels;
}

bool isHidden(AudioObjectID device) {
  const AudioObjectPropertyAddress a = globalAddress(kAudioDevicePropertyIsHidden);
  UInt32 hidden = 0;
  UInt32 size = sizeof(hidden);
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &hidden) != 0) return false;
  return hidden != 0;
}

// An ordinary device has no composition, so its failed read gives false and it stays eligible.
bool isPrivateAggregate(AudioObjectID device) {
  const AudioObjectPropertyAddress a = globalAddress(kAudioAggregateDevicePropertyComposition);
  CFDictionaryRef composition = nullptr;
  UInt32 size = sizeof(composition);
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &composition) != 0 ||
      composition == nullptr) {
    return false;
  }
  bool isPrivate = false;
  if (CFGetTypeID(composition) == CFDictionaryGetTypeID()) {
    CFStringRef key = CFStringCreateWithCString(nullptr, "private", kCFStringEncodingUTF8);
    // The dictionary still owns this value: it is not released here, and it must be read before
    // `composition` is.
    const void* value = CFDictionaryGetValue(composition, key);
    SInt32 flag = 0;
    if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &flag)) {
      isPrivate = flag != 0;
    }
    CFRelease(key);
  }
  CFRelease(composition);
  return isPrivate;
}

std::optional<std::string> stringProperty(AudioObjectID device,
                                          AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress a = globalAddress(selector);
  CFStringRef value = nullptr;
  UInt32 size = sizeof(value);
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &value) != 0 || value == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (CFGetTypeID(value) == CFStringGetTypeID()) {
    std::string buffer(static_cast<size_t>(CFStringGetLength(value)) + 1, '\0');
    if (CFStringGetCString(value, buffer.data(), static_cast<CFIndex>(buffer.size()),
                           kCFStringEncodingUTF8)) {
      // Cuts at the terminator; leftover zero bytes would count as part of the string and break
      // UID comparisons.
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      text = std::move(buffer);
    }
  }
  // The caller owns the returned string, so it is released even when its type or conversion was
  // rejected.
  CFRelease(value);
  return text;
}

bool namesThisSystem(std::string uid) {
  // `uid` is a copy, so lowering it leaves the caller's text alone. The unsigned char parameter
  // matters because std::tolower is undefined for negative values.
  std::transform(uid.begin(), uid.end(), uid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return uid.find("com.nuvro") != std::string::npos;
}

class AudioServerDeviceSource final : public InputDeviceSource {
 public:
  ~AudioServerDeviceSource() override { stopObserving(); }

  std::vector<InputDevice> deviceList() override { return InputDevicePicker::deviceList(); }

  // Drops an earlier listener first, so a second call replaces the callback. If the new
  // registration then fails, nothing is being observed.
  bool observeDeviceList(std::function<void()> changed) override {
    stopObserving();
    auto block =
        std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
            [changed = std::move(changed)](UInt32, const AudioObjectPropertyAddress*) {
              changed();
            });
    const AudioObjectPropertyAddress a = globalAddress(kAudioHardwarePropertyDevices);
    if (AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &a, {}, block) != 0)
      return false;
    // Kept only after success, so a set `block_` means a listener is registered. Removal needs
    // this same block, as an equal new one would not match.
    block_ = block;
    return true;
  }

  void stopObserving() override {
    if (!block_) return;
    const AudioObjectPropertyAddress a = globalAddress(kAudioHardwarePropertyDevices);
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &a, {}, block_);
    block_.reset();
  }

 private:
  AudioObjectPropertyListenerBlock block_;
};

}  // namespace

std::optional<InputDevice> offeredInput(const InputDeviceFacts& facts) {
  if (facts.inputChannels == 0 || facts.hidden || facts.privateAggregate) return std::nullopt;
  if (!facts.uid || namesThisSystem(*facts.uid)) return std::nullopt;
  return InputDevice{*facts.uid, facts.name ? *facts.name : *facts.uid};
}

InputDevice DefaultInputDevice::system() { return {"", "System default"}; }

std::vector<InputDevice> DefaultInputDevice::available() {
  const AudioObjectPropertyAddress a = globalAddress(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0 ||
      size < sizeof(AudioObjectID)) {
    return {};
  }
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  // Trims the size to whole ids, so the second read cannot overrun the vector: 14 bytes give 3 ids
  // and a size of 12.
  size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0)
    return {};
  // The list may shrink between the two reads; if only 8 bytes come back, the third id is dropped
  // rather than queried as device 0.
  ids.resize(size / sizeof(AudioObjectID));

  std::vector<InputDevice> devices;
  for (AudioObjectID id : ids) {
    InputDeviceFacts facts;
    facts.inputChannels = inputChannels(id);
    if (facts.inputChannels == 0) continue;  // output-only devices need no further reads
    facts.hidden = isHidden(id);
    facts.privateAggregate = isPrivateAggregate(id);
    facts.uid = stringProperty(id, kAudioDevicePropertyDeviceUID);
    facts.name = stringProperty(id, kAudioObjectPropertyName);
    if (std::optional<InputDevice> device = offeredInput(facts))
      devices.push_back(std::move(*device));
  }
  return devices;
}

std::vector<InputDevice> InputDevicePicker::deviceList() {
  std::vector<InputDevice> list{DefaultInputDevice::system()};
  // Empty when the device list cannot be read, which leaves the default entry alone in the result.
  std::vector<InputDevice> available = DefaultInputDevice::available();
  list.insert(list.end(), available.begin(), available.end());
  return list;
}

std::shared_ptr<InputDeviceSource> makeAudioServerDeviceSource() {
  return std::make_shared<AudioServerDeviceSource>();
}

}  // namespace nv::app
