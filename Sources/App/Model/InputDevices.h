// The microphones the user may choose: "System default" and every physical input the audio
// server offers, without hidden devices, private aggregates and the system's own devices (any
// UID containing "com.nuvro", the virtual microphone among them).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nv::app {

struct InputDevice {
  std::string uid;   // the device UID; empty for the system default input
  std::string name;  // shown to the user
  const std::string& id() const { return uid; }
  bool operator==(const InputDevice&) const = default;
};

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
