/*
 * Publishes a driver's devices to the host and finds them by UID. The mutex guards the device
 * list; readers work on a copy from GetDevices, and changes are announced after the lock is
 * released so the host may query the list at once.
 */
#include "Platform/Audio/PlugInKit/PlugIn.h"

#include <algorithm>
#include <cstring>

namespace aspl {

PlugIn::PlugIn(std::shared_ptr<const Context> context)
    : Object(std::move(context), kAudioPlugInClassID, kAudioObjectPlugInObject) {}

void PlugIn::AddDevice(std::shared_ptr<Device> device) {
  if (!device) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(std::move(device));
  }
  // Two selectors are answered from this one list, so both must be announced.
  NotifyPropertyChanged(kAudioPlugInPropertyDeviceList);
  NotifyPropertyChanged(kAudioObjectPropertyOwnedObjects);
}

void PlugIn::RemoveDevice(const std::shared_ptr<Device>& device) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
  }
  NotifyPropertyChanged(kAudioPlugInPropertyDeviceList);
  NotifyPropertyChanged(kAudioObjectPropertyOwnedObjects);
}

// The copied shared pointers keep the devices alive while a caller iterates, even if one is
// removed meanwhile.
std::vector<std::shared_ptr<Device>> PlugIn::GetDevices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

std::vector<AudioObjectID> PlugIn::OwnedObjects() const {
  std::vector<AudioObjectID> ids;
  for (const auto& d : GetDevices()) ids.push_back(d->GetID());
  return ids;
}

bool PlugIn::GetValue(const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                      PropertyValue* out) const {
  switch (a.mSelector) {
    case kAudioPlugInPropertyDeviceList:
      *out = PropertyValue::U32List(OwnedObjects());
      return true;
    case kAudioHardwarePropertyTranslateUIDToDevice: {
      // The qualifier carries the UID as a string reference, so without one there is nothing to
      // look up.
      if (q == nullptr || qs < sizeof(CFStringRef)) return false;
      CFStringRef uid;
      std::memcpy(&uid, q, sizeof uid);
      const std::string text = nv::audio::cfStringText(uid);
      // An unmatched UID still succeeds, with the unknown-object ID as its answer.
      AudioObjectID found = kAudioObjectUnknown;
      for (const auto& d : GetDevices()) {
        if (d->GetDeviceUID() == text) found = d->GetID();
      }
      *out = PropertyValue::U32(found);
      return true;
    }
    default:
      return Object::GetValue(a, qs, q, out);
  }
}

}  // namespace aspl
