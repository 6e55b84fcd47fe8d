// The properties the audio server answers itself: the system object's device list, default
// devices and UID lookup, and each device's common properties; anything else goes to the device
// (a plug-in's custom properties).
#include "Platform/Audio/Server/audio_server.h"

namespace nv::audio::server {
namespace {

wire::Value u32(UInt32 v) {
  wire::Value x;
  x.kind = wire::Kind::U32;
  x.u32 = {v};
  return x;
}

wire::Value str(std::string s) {
  wire::Value x;
  x.kind = wire::Kind::String;
  x.text = std::move(s);
  return x;
}

// A wildcard scope matches whichever scope is asked about; the global scope matches neither input
// nor output.
bool scopeIs(AudioObjectPropertyScope scope, AudioObjectPropertyScope want) {
  return scope == want || scope == kAudioObjectPropertyScopeWildcard;
}

}  // namespace

// Returns 0 with *out filled, or an error. request() also calls this for "has" and discards the
// value, so a case added here should not change any state.
OSStatus AudioServer::getProperty(Connection& c, AudioObjectID obj, const AudioObjectPropertyAddress& a,
                                  const nlohmann::json& qualifier, wire::Value* out) {
  if (obj == kAudioObjectSystemObject) {
    switch (a.mSelector) {
      case kAudioHardwarePropertyDevices: {
        out->kind = wire::Kind::U32;
        // Clients see the order of devices_, with simulated devices ahead of plug-in devices. With
        // no devices the list is empty and the call still succeeds.
        for (const auto& h : devices_) out->u32.push_back(h.id);
        return 0;
      }
      case kAudioHardwarePropertyDefaultInputDevice: *out = u32(defaultInput_); return 0;
      case kAudioHardwarePropertyDefaultOutputDevice: *out = u32(defaultOutput_); return 0;
      case kAudioHardwarePropertyTranslateUIDToDevice: {
        if (!qualifier.is_object() || !qualifier.contains("s") || !qualifier["s"].is_string())
          return kAudioHardwareBadPropertySizeError;
        // A UID that no device has is not an error: the call succeeds and returns
        // kAudioObjectUnknown.
        AudioObjectID found = kAudioObjectUnknown;
        for (const auto& h : devices_)
          if (h.device->uid() == qualifier["s"].get<std::string>()) found = h.id;
        *out = u32(found);
        return 0;
      }
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  Hosted* h = find(obj);
  if (h == nullptr) return kAudioHardwareBadObjectError;
  ServerDevice& d = *h->device;
  const bool input = a.mScope == kAudioObjectPropertyScopeInput;
  // A device with 2 inputs and 1 output gives 2 for the input scope, 1 for the output scope and 3
  // for any other scope.
  const UInt32 channels = input ? d.inputChannels()
                                : (a.mScope == kAudioObjectPropertyScopeOutput ? d.outputChannels()
                                                                              : d.inputChannels() + d.outputChannels());
  switch (a.mSelector) {
    case kAudioObjectPropertyName: *out = str(d.name()); return 0;
    case kAudioObjectPropertyManufacturer: *out = str(d.manufacturer()); return 0;
    case kAudioDevicePropertyDeviceUID: *out = str(d.uid()); return 0;
    case kAudioDevicePropertyModelUID: *out = str(d.uid()); return 0;
    case kAudioObjectPropertyClass: *out = u32(kAudioDeviceClassID); return 0;
    case kAudioDevicePropertyTransportType: *out = u32(d.transport()); return 0;
    case kAudioDevicePropertyDeviceIsAlive: *out = u32(1); return 0;
    case kAudioDevicePropertyDeviceIsRunningSomewhere: *out = u32(h->io->running() ? 1 : 0); return 0;
    // True only if the asking connection has a stream on the device, whereas the case above counts
    // the streams of all clients.
    case kAudioDevicePropertyDeviceIsRunning: {
      bool mine = false;
      for (auto& [token, stream] : c.streams) mine = mine || stream.dev == obj;
      *out = u32(mine ? 1 : 0);
      return 0;
    }
    case kAudioDevicePropertyNominalSampleRate:
      out->kind = wire::Kind::F64;
      out->f64 = d.rate();
      return 0;
    case kAudioDevicePropertyBufferFrameSize: *out = u32(d.bufferFrames()); return 0;
    case kAudioDevicePropertyIsHidden: *out = u32(d.hidden() ? 1 : 0); return 0;
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset: *out = u32(0); return 0;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
      // The global scope is refused. A wildcard passes but is answered for output, because input
      // is true only for the exact input scope.
      if (!scopeIs(a.mScope, kAudioObjectPropertyScopeInput) && !scopeIs(a.mScope, kAudioObjectPropertyScopeOutput))
        return kAudioHardwareUnknownPropertyError;
      *out = u32(d.canBeDefault(input) ? 1 : 0);
      return 0;
    // Devices from plug-ins always answer 0 here, even when they may be an ordinary default.
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      *out = u32(!d.fromPlugIn() && d.canBeDefault(input) ? 1 : 0);
      return 0;
    case kAudioDevicePropertyStreamFormat: {
      if (a.mScope != kAudioObjectPropertyScopeInput && a.mScope != kAudioObjectPropertyScopeOutput)
        return kAudioHardwareUnknownPropertyError;
      // A direction without channels has no format, so the property counts as absent and "has"
      // reports false.
      if (channels == 0) return kAudioHardwareUnknownPropertyError;
      out->kind = wire::Kind::Asbd;
      // Interleaved 32-bit float with one frame per packet: for 2 channels, both a packet and a
      // frame take 4 * 2 = 8 bytes.
      out->asbd = {d.rate(), kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked,
                   4 * channels, 1, 4 * channels, channels, 32, 0};
      return 0;
    }
    case kAudioDevicePropertyStreamConfiguration: {
      out->kind = wire::Kind::BufferList;
      // All channels of the scope form a single buffer. Without channels the list stays empty but
      // the call succeeds, unlike the stream format above.
      if (channels > 0) out->u32 = {channels};
      return 0;
    }
    case kAudioObjectPropertyCustomPropertyInfoList:
      out->kind = wire::Kind::CustomInfo;
      out->custom = d.customProperties();
      return 0;
    default:
      // The pid is passed along so that the device can tell which process is asking.
      return d.getCustom(c.pid, a, out);
  }
}

// Handles the two system defaults and the sample rate here and passes any other device property
// on. Type and size are checked before v.u32[0] is read, as the value comes from the client.
OSStatus AudioServer::setProperty(Connection& c, AudioObjectID obj, const AudioObjectPropertyAddress& a,
                                  const wire::Value& v) {
  if (obj == kAudioObjectSystemObject) {
    const bool in = a.mSelector == kAudioHardwarePropertyDefaultInputDevice;
    if (!in && a.mSelector != kAudioHardwarePropertyDefaultOutputDevice)
      return kAudioHardwareUnknownPropertyError;
    if (v.kind != wire::Kind::U32 || v.u32.size() != 1) return kAudioHardwareBadPropertySizeError;
    // The system's defaults are the console's, like its input.
    if (!mayUseInput(c)) return kAudioHardwareIllegalOperationError;
    Hosted* h = find(v.u32[0]);
    // The device must have channels in the chosen direction; otherwise chooseDefaults() would skip
    // it and the wish would have no effect.
    if (h == nullptr || (in ? h->device->inputChannels() : h->device->outputChannels()) == 0)
      return kAudioHardwareBadDeviceError;
    (in ? wantedInput_ : wantedOutput_) = h->device->uid();
    // The wish is stored as a UID, so it outlasts the device's removal and return. Choosing the
    // device that is already the default broadcasts nothing.
    chooseDefaults(true);
    return 0;
  }
  Hosted* h = find(obj);
  if (h == nullptr) return kAudioHardwareBadObjectError;
  if (a.mSelector == kAudioDevicePropertyNominalSampleRate) {
    if (v.kind != wire::Kind::F64) return kAudioHardwareBadPropertySizeError;
    // The rate cannot be changed, only confirmed: a device running at 48000 accepts 48000 and
    // refuses 44100.
    return v.f64 == h->device->rate() ? 0 : kAudioDeviceUnsupportedFormatError;
  }
  return h->device->setCustom(c.pid, a, v);
}

}  // namespace nv::audio::server
