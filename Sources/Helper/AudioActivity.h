// Whether any audio device is in use: installing and removing the system components restart the
// audio server, so both sequences ask first. Every device counts, input or output, physical or
// virtual, and IO in any process counts.
#pragma once

#include <memory>
#include <vector>

namespace nv::helper {

class AudioDeviceEnumerator {
 public:
  virtual ~AudioDeviceEnumerator() = default;
  // One flag per device the audio server lists, in its order: running somewhere.
  virtual std::vector<bool> runningSomewhereFlags() = 0;
};

// On the HAL client API. A failed device-list query gives no devices; a failed per-device query
// counts as not running. Any thread; nothing cached.
class CoreAudioDeviceEnumerator final : public AudioDeviceEnumerator {
 public:
  std::vector<bool> runningSomewhereFlags() override;
};

class AudioActivity {
 public:
  explicit AudioActivity(std::shared_ptr<AudioDeviceEnumerator> enumerator)
      : enumerator_(std::move(enumerator)) {}
  bool anyDeviceRunning() const;

 private:
  std::shared_ptr<AudioDeviceEnumerator> enumerator_;
};

}  // namespace nv::helper
