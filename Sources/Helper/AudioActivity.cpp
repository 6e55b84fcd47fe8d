/*
 * Fetches the audio server's device list, asks each device whether it is running in any process,
 * and reduces the answers to one yes or no.
 */
#include "Helper/AudioActivity.h"

#include <algorithm>

#include "Platform/Audio/Client/audio_hardware.h"

namespace nv::helper {

std::vector<bool> CoreAudioDeviceEnumerator::runningSomewhereFlags() {
  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) !=
          kAudioHardwareNoError ||
      size == 0) {
    return {};
  }
  // The size is in bytes: 16 bytes make 4 ids. Should the list shrink before the second query, the
  // ids left over stay 0, which names no object.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size,
                                 ids.data()) != kAudioHardwareNoError) {
    return {};
  }
  const AudioObjectPropertyAddress running{kAudioDevicePropertyDeviceIsRunningSomewhere,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  std::vector<bool> flags;
  for (AudioObjectID id : ids) {
    // Reset for each device, so a failed query leaves 0 and not the previous device's answer.
    UInt32 value = 0;
    UInt32 valueSize = sizeof value;
    (void)AudioObjectGetPropertyData(id, &running, 0, nullptr, &valueSize, &value);
    flags.push_back(value != 0);
  }
  return flags;
}

bool AudioActivity::anyDeviceRunning() const {
  const std::vector<bool> flags = enumerator_->runningSomewhereFlags();
  // An empty list gives false.
  return std::any_of(flags.begin(), flags.end(), [](bool f) { return f; });
}

}  // namespace nv::helper
