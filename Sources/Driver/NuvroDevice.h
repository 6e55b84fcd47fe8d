// The driver's construction: the bundle's factory `NuvroDriverEntryPoint` builds, once per
// process, the kit context, the plug-in and the "Nuvro Microphone" device with its mono input
// stream, its handler and the custom properties 'nvex', 'nvrg' and 'nvun'.
#pragma once

#include <memory>

#include "Driver/NuvroDeviceImpl.h"
#include "Driver/NuvroHandler.h"
#include "Platform/Audio/PlugInKit/Driver.h"

// External client count (distinct client processes while IO runs, the daemon excluded), read
// with a fresh liveness sample. Read-only.
inline constexpr AudioObjectPropertySelector kNVDevicePropertyExternalClientCount =
    nvFourCC("nvex");
// The same count without a sample; writes are accepted, ignored and logged.
inline constexpr AudioObjectPropertySelector kNVDevicePropertyRegisterDaemon = nvFourCC("nvrg");
inline constexpr AudioObjectPropertySelector kNVDevicePropertyUnregisterDaemon = nvFourCC("nvun");

inline constexpr const char* kNuvroDeviceUID = "com.nuvro.device.mic";
inline constexpr const char* kNuvroManufacturer = "Nuvro";
inline constexpr UInt32 kNuvroSampleRate = 48000;

// The bundle's factory, exported unmangled: the driver reference for the AudioServerPlugIn type,
// built on the first call and the same on every later one; null for any other type.
extern "C" __attribute__((visibility("default"))) void* NuvroDriverEntryPoint(
    CFAllocatorRef allocator, CFUUIDRef requestedType);

namespace nv::driver {

class NuvroDevice {
 public:
  NuvroDevice() = delete;

  // Control thread. Builds the device, its stream and controls, its handler (first attachment,
  // then the sampler) and its custom properties. `source` replaces the broker as the origin of
  // ring slots (tests); null means the broker.
  static std::shared_ptr<aspl::Device> Create(std::shared_ptr<const aspl::Context> context,
                                              NuvroHandler::SlotSource source = nullptr);

  // The parameters the device and its stream are made with.
  static aspl::DeviceParameters deviceParameters();
  static aspl::StreamParameters streamParameters();
};

// The handler of a device made by NuvroDevice::Create (tests and diagnostics); null otherwise.
std::shared_ptr<NuvroHandler> HandlerOf(const std::shared_ptr<aspl::Device>& device);

}  // namespace nv::driver
