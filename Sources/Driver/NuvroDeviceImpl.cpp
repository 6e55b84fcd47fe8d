/*
 * Keeps one atomic flag that picks between two device names: SetActive flips it and tells the host
 * the name changed, and GetName reads it when the host asks again.
 */
#include "Driver/NuvroDeviceImpl.h"

#include "Driver/NuvroLog.h"

namespace nv::driver {

NuvroDeviceImpl::NuvroDeviceImpl(std::shared_ptr<const aspl::Context> context,
                                 const aspl::DeviceParameters& params)
    : aspl::Device(std::move(context), params) {}

NuvroDeviceImpl::~NuvroDeviceImpl() = default;

std::string NuvroDeviceImpl::GetName() const {
  return active_.load(std::memory_order_acquire) ? kNuvroDeviceName : kNuvroDeviceNameInactive;
}

void NuvroDeviceImpl::SetActive(bool active) {
  // exchange tests and sets in one step, so two racing calls with the same value post one
  // notification.
  if (active_.exchange(active, std::memory_order_acq_rel) == active) return;
  NotifyPropertyChanged(kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                        kAudioObjectPropertyElementMain);
  NuvroLogHandle().notice("NuvroDeviceImpl: device is now %s", active ? "Active" : "(inactive)");
}

}  // namespace nv::driver
