/*
 * Reads properties of audio objects through AudioObjectGetPropertyData and turns them into
 * ordinary C++ values. A failed read becomes an empty list, empty text, nullopt or zero, so
 * callers never see the status code. findDevice builds on the other helpers: it takes the default
 * device from u32Property, or walks deviceList and compares what stringProperty returns. Nothing
 * is cached, so each call asks again.
 */
#include "device_lookup.h"

namespace nv::audio::tools {
namespace {
AudioObjectPropertyAddress global(AudioObjectPropertySelector s) {
  return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}
}  // namespace

std::vector<AudioObjectID> deviceList() {
  const auto a = global(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty() || AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0)
    return {};
  // The second call updates size to what it really delivered, so a list that shrank between the
  // two calls loses its unused tail. Twelve bytes mean three four-byte ids.
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

std::string stringProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
  const auto a = global(selector);
  CFStringRef s = nullptr;
  UInt32 size = sizeof s;
  if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &s) != 0 || s == nullptr) return "";
  // The caller owns the returned string reference, so the text is taken out before the release.
  std::string text = cfStringText(s);
  CFRelease(s);
  return text;
}

std::optional<UInt32> u32Property(AudioObjectID object, AudioObjectPropertySelector selector,
                                  AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
  UInt32 v = 0;
  UInt32 size = sizeof v;
  // The size check rejects a property of another width, which would leave v only partly filled.
  if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &v) != 0 || size != sizeof v)
    return std::nullopt;
  return v;
}

double nominalRate(AudioObjectID device) {
  const auto a = global(kAudioDevicePropertyNominalSampleRate);
  Float64 rate = 0;
  UInt32 size = sizeof rate;
  return AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &rate) == 0 ? rate : 0.0;
}

UInt32 channels(AudioObjectID device, bool input) {
  const AudioObjectPropertyAddress a{kAudioDevicePropertyStreamConfiguration,
                                     input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput,
                                     kAudioObjectPropertyElementMain};
  // The stream configuration is a variable-length structure, so it is read into raw bytes aligned
  // for the cast below. The 8 here and the loop bound belong together: change both or neither.
  alignas(AudioBufferList) unsigned char buf[nvAudioBufferListSize(8)];
  UInt32 size = sizeof buf;
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, buf) != 0) return 0;
  const auto* list = reinterpret_cast<const AudioBufferList*>(buf);
  UInt32 n = 0;
  // Channels are summed over the buffers: one with two channels and one with one give 3.
  for (UInt32 k = 0; k < list->mNumberBuffers && k < 8; ++k) n += list->mBuffers[k].mNumberChannels;
  return n;
}

AudioObjectID findDevice(const std::string& uidOrName, bool input) {
  if (uidOrName.empty()) {
    return u32Property(kAudioObjectSystemObject, input ? kAudioHardwarePropertyDefaultInputDevice
                                                       : kAudioHardwarePropertyDefaultOutputDevice)
        .value_or(0);
  }
  // The first device matching by UID or name wins, so duplicate names resolve by list order. The
  // direction is not checked here; callers reject a device whose channels count is 0.
  for (AudioObjectID id : deviceList()) {
    if (stringProperty(id, kAudioDevicePropertyDeviceUID) == uidOrName ||
        stringProperty(id, kAudioObjectPropertyName) == uidOrName)
      return id;
  }
  return 0;
}

}  // namespace nv::audio::tools
