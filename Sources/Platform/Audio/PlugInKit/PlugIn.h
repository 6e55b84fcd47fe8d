// The plug-in object (object ID 1 of the driver): the list of devices the host publishes.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Audio/PlugInKit/Device.h"

namespace aspl {

class PlugIn : public Object {
 public:
  explicit PlugIn(std::shared_ptr<const Context> context);

  // Control threads. The host is told that the device list changed.
  void AddDevice(std::shared_ptr<Device> device);
  void RemoveDevice(const std::shared_ptr<Device>& device);
  std::vector<std::shared_ptr<Device>> GetDevices() const;

 protected:
  bool GetValue(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                const void* qualifier, PropertyValue* out) const override;
  std::vector<AudioObjectID> OwnedObjects() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Device>> devices_;
};

}  // namespace aspl
