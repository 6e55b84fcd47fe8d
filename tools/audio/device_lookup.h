// Small helpers shared by the audio tools: typed property reads and device lookup.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/Client/audio_hardware.h"

namespace nv::audio::tools {

std::vector<AudioObjectID> deviceList();
std::string stringProperty(AudioObjectID object, AudioObjectPropertySelector selector);
std::optional<UInt32> u32Property(AudioObjectID object, AudioObjectPropertySelector selector,
                                  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
double nominalRate(AudioObjectID device);
UInt32 channels(AudioObjectID device, bool input);
// A device by UID or name; empty text: the default input (or output). 0 when none.
AudioObjectID findDevice(const std::string& uidOrName, bool input);

}  // namespace nv::audio::tools
