/*
 * Exposes a stream's format and its volume and mute controls as host properties, and applies those
 * controls to audio samples. Host writes arrive in SetValue, go through the same setters as driver
 * code and end in an atomic, which ApplyProcessing reads on the audio path without locking.
 * Selectors a class does not know fall through to Object.
 */
#include "Platform/Audio/PlugInKit/Stream.h"

#include <algorithm>
#include <cstring>

namespace aspl {

VolumeControl::VolumeControl(std::shared_ptr<const Context> context, AudioObjectPropertyScope scope)
    : Object(std::move(context), kAudioVolumeControlClassID), scope_(scope) {}

void VolumeControl::SetScalarValue(float value) {
  // Clamping keeps the gain from amplifying or inverting the signal: 1.5 is stored as 1.0 and -0.2
  // as 0.0. Relaxed order is enough because no other data depends on this value.
  scalar_.store(std::clamp(value, 0.0f, 1.0f), std::memory_order_relaxed);
  NotifyPropertyChanged(kAudioLevelControlPropertyScalarValue);
}

bool VolumeControl::GetValue(const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                             PropertyValue* out) const {
  if (a.mSelector == kAudioLevelControlPropertyScalarValue) {
    *out = PropertyValue::F32(GetScalarValue());
    return true;
  }
  if (a.mSelector == kAudioControlPropertyScope) {
    *out = PropertyValue::U32(scope_);
    return true;
  }
  return Object::GetValue(a, qs, q, out);
}

bool VolumeControl::IsSettable(const AudioObjectPropertyAddress& a) const {
  return a.mSelector == kAudioLevelControlPropertyScalarValue;
}

OSStatus VolumeControl::SetValue(const AudioObjectPropertyAddress& a, UInt32 inSize,
                                 const void* inData) {
  if (a.mSelector != kAudioLevelControlPropertyScalarValue) return Object::SetValue(a, inSize, inData);
  if (inSize < sizeof(Float32) || inData == nullptr) return kAudioHardwareBadPropertySizeError;
  Float32 v;
  std::memcpy(&v, inData, sizeof v);
  // Going through the public setter gives host writes the same clamping and change notification as
  // calls from the driver.
  SetScalarValue(v);
  return kAudioHardwareNoError;
}

MuteControl::MuteControl(std::shared_ptr<const Context> context, AudioObjectPropertyScope scope)
    : Object(std::move(context), kAudioMuteControlClassID), scope_(scope) {}

void MuteControl::SetIsMuted(bool muted) {
  muted_.store(muted, std::memory_order_relaxed);
  NotifyPropertyChanged(kAudioBooleanControlPropertyValue);
}

bool MuteControl::GetValue(const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                           PropertyValue* out) const {
  // The host sees the switch as a 32-bit 0 or 1, not as a C++ bool.
  if (a.mSelector == kAudioBooleanControlPropertyValue) {
    *out = PropertyValue::U32(GetIsMuted() ? 1 : 0);
    return true;
  }
  if (a.mSelector == kAudioControlPropertyScope) {
    *out = PropertyValue::U32(scope_);
    return true;
  }
  return Object::GetValue(a, qs, q, out);
}

bool MuteControl::IsSettable(const AudioObjectPropertyAddress& a) const {
  return a.mSelector == kAudioBooleanControlPropertyValue;
}

OSStatus MuteControl::SetValue(const AudioObjectPropertyAddress& a, UInt32 inSize,
                               const void* inData) {
  if (a.mSelector != kAudioBooleanControlPropertyValue) return Object::SetValue(a, inSize, inData);
  if (inSize < sizeof(UInt32) || inData == nullptr) return kAudioHardwareBadPropertySizeError;
  UInt32 v;
  std::memcpy(&v, inData, sizeof v);
  // Any non-zero number counts as muted.
  SetIsMuted(v != 0);
  return kAudioHardwareNoError;
}

Stream::Stream(std::shared_ptr<const Context> context, const StreamParameters& params)
    : Object(std::move(context), kAudioStreamClassID), params_(params) {}

// The count is in single floats, not frames: 512 frames of interleaved stereo need a count of
// 1024.
void Stream::ApplyProcessing(float* samples, UInt32 count) const {
  // Mute comes first, so it silences the buffer whatever the volume is and even when no volume
  // control is attached.
  if (mute_ && mute_->GetIsMuted()) {
    std::memset(samples, 0, size_t(count) * sizeof(float));
    return;
  }
  if (!volume_) return;
  // Read once per call, so a volume change on another thread takes effect from the next buffer and
  // not halfway through this one.
  const float gain = volume_->GetScalarValue();
  // At full volume, the default, the samples are left untouched and the loop is saved.
  if (gain == 1.0f) return;
  for (UInt32 n = 0; n < count; ++n) samples[n] *= gain;
}

bool Stream::GetValue(const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                      PropertyValue* out) const {
  switch (a.mSelector) {
    case kAudioStreamPropertyDirection:
      *out = PropertyValue::U32(params_.Direction == Direction::Input ? 1 : 0);
      return true;
    case kAudioStreamPropertyStartingChannel:
      *out = PropertyValue::U32(params_.StartingChannel);
      return true;
    // Both selectors return the same stored format, so the stream reports no conversion between
    // them.
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      *out = PropertyValue::Format(params_.Format);
      return true;
    case kAudioDevicePropertyLatency:
      *out = PropertyValue::U32(params_.Latency);
      return true;
    default:
      return Object::GetValue(a, qs, q, out);
  }
}

// A control that was not attached is left out, so the list holds zero to two IDs.
std::vector<AudioObjectID> Stream::OwnedObjects() const {
  std::vector<AudioObjectID> ids;
  if (volume_) ids.push_back(volume_->GetID());
  if (mute_) ids.push_back(mute_->GetID());
  return ids;
}

}  // namespace aspl
