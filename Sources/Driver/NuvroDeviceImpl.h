// The "Nuvro Microphone" device object: a kit device whose name tells whether the daemon feeds
// the output ring. The handler's liveness sampling flips the active flag through SetActive; the
// host reads the name through GetName on its property threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Platform/Audio/PlugInKit/Device.h"

namespace nv::driver {

inline constexpr const char* kNuvroDeviceName = "Nuvro Microphone";
inline constexpr const char* kNuvroDeviceNameInactive = "Nuvro Microphone (inactive)";

class NuvroDeviceImpl : public aspl::Device {
 public:
  // Control thread. Starts active.
  NuvroDeviceImpl(std::shared_ptr<const aspl::Context> context,
                  const aspl::DeviceParameters& params);
  ~NuvroDeviceImpl() override;

  // Any thread; lock-free.
  std::string GetName() const override;

  // Handler's sampling only (never the IO thread). A change posts one name-changed notification
  // and logs one line; the current value does nothing.
  void SetActive(bool active);

  bool IsActive() const { return active_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> active_{true};
};

}  // namespace nv::driver
