// The microphones the user may choose: "System default" and every physical input the audio
// server offers, without hidden devices, private aggregates and the system's own devices (any
// UID containing "com.nuvro", the virtual microphone among them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nv::app {

struct InputDevice {
  std::string uid;   // the device UID; empty for the system default input
  std::string name;  // shown to the user
  const std::string& id() const { return uid; }
  bool operator==(const InputDevice&) const = default;
};

// What the audio server said of one device, as far as it could be read (an unreadable hidden
// flag or aggregate composition reads as false).
struct InputDeviceFacts {
  uint32_t inputChannels = 0;  // summed over the input stream configuration's buffers
  bool hidden = false;
  bool privateAggregate = false;  // an aggregate whose composition says "private" non-zero
  std::optional<std::string> uid;
  std::optional<std::string> name;
};

// The picker's entry for a device, or none when it is left out: no input channels, hidden, a
// private aggregate, no readable UID, or a UID containing "com.nuvro" in any letter case. A
// device without a readable name is listed under its UID. Pure.
std::optional<InputDevice> offeredInput(const InputDeviceFacts& facts);

namespace DefaultInputDevice {
// "System default" with the empty UID.
InputDevice system();
// The usable inputs in the order of the system's device list; empty when the list cannot be read.
// Blocks on the audio server (HAL client). Main thread in the app, any thread in principle.
std::vector<InputDevice> available();
}  // namespace DefaultInputDevice

namespace InputDevicePicker {
// DefaultInputDevice::system() followed by DefaultInputDevice::available(). Never fails.
std::vector<InputDevice> deviceList();
}  // namespace InputDevicePicker

// The model's seam on the device list: the list itself, and a listener for the system's device
// list changing. Main thread.
class InputDeviceSource {
 public:
  virtual ~InputDeviceSource() = default;
  // The picker's list (InputDevicePicker::deviceList in the app).
  virtual std::vector<InputDevice> deviceList() = 0;
  // Calls `changed` (on any thread) after each change of the system's device list until
  // stopObserving(). false when the registration failed (nothing is then called).
  virtual bool observeDeviceList(std::function<void()> changed) = 0;
  virtual void stopObserving() = 0;
};

// The audio server's device list through the HAL client.
std::shared_ptr<InputDeviceSource> makeAudioServerDeviceSource();

}  // namespace nv::app
