// A device's stream and its volume and mute controls. The stream applies both controls to each
// client buffer in the default input and output processing (IORequestHandler).
#pragma once

#include <atomic>
#include <memory>

#include "Platform/Audio/PlugInKit/Object.h"

namespace aspl {

enum class Direction { Output = 0, Input = 1 };

struct StreamParameters {
  aspl::Direction Direction = aspl::Direction::Output;
  UInt32 StartingChannel = 1;
  AudioStreamBasicDescription Format = {44100.0, kAudioFormatLinearPCM,
                                        kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
  UInt32 Latency = 0;
};

class VolumeControl : public Object {
 public:
  VolumeControl(std::shared_ptr<const Context> context, AudioObjectPropertyScope scope);
  // Any thread; the scalar (0 … 1) is an atomic.
  float GetScalarValue() const { return scalar_.load(std::memory_order_relaxed); }
  void SetScalarValue(float value);

 protected:
  bool GetValue(const AudioObjectPropertyAddress& address, UInt32, const void*,
                PropertyValue* out) const override;
  bool IsSettable(const AudioObjectPropertyAddress& address) const override;
  OSStatus SetValue(const AudioObjectPropertyAddress& address, UInt32 inSize,
                    const void* inData) override;

 private:
  AudioObjectPropertyScope scope_;
  std::atomic<float> scalar_{1.0f};
};

class MuteControl : public Object {
 public:
  MuteControl(std::shared_ptr<const Context> context, AudioObjectPropertyScope scope);
  bool GetIsMuted() const { return muted_.load(std::memory_order_relaxed); }
  void SetIsMuted(bool muted);

 protected:
  bool GetValue(const AudioObjectPropertyAddress& address, UInt32, const void*,
                PropertyValue* out) const override;
  bool IsSettable(const AudioObjectPropertyAddress& address) const override;
  OSStatus SetValue(const AudioObjectPropertyAddress& address, UInt32 inSize,
                    const void* inData) override;

 private:
  AudioObjectPropertyScope scope_;
  std::atomic<bool> muted_{false};
};

class Stream : public Object {
 public:
  Stream(std::shared_ptr<const Context> context, const StreamParameters& params);

  aspl::Direction GetDirection() const { return params_.Direction; }
  AudioStreamBasicDescription GetPhysicalFormat() const { return params_.Format; }
  const StreamParameters& GetParameters() const { return params_; }

  // Set once by the device when the stream is added with controls.
  void AttachVolumeControl(std::shared_ptr<VolumeControl> control) { volume_ = std::move(control); }
  void AttachMuteControl(std::shared_ptr<MuteControl> control) { mute_ = std::move(control); }
  const std::shared_ptr<VolumeControl>& GetVolumeControl() const { return volume_; }
  const std::shared_ptr<MuteControl>& GetMuteControl() const { return mute_; }

  // Real-time safe: applies mute (silence) and volume (gain) to frames of 32-bit floats.
  void ApplyProcessing(float* samples, UInt32 count) const;

 protected:
  bool GetValue(const AudioObjectPropertyAddress& address, UInt32, const void*,
                PropertyValue* out) const override;
  std::vector<AudioObjectID> OwnedObjects() const override;

 private:
  StreamParameters params_;
  std::shared_ptr<VolumeControl> volume_;
  std::shared_ptr<MuteControl> mute_;
};

}  // namespace aspl
