// The bundle's factory and the one-time construction of the driver it hands to the audio server.
// Compiled into the shared object itself, so that the factory is its one exported symbol.
#include "Driver/NuvroDevice.h"
#include "Driver/NuvroLog.h"

namespace {

std::shared_ptr<aspl::Driver> CreateNuvroDriver() {
  auto context = std::make_shared<aspl::Context>();
  auto plugIn = std::make_shared<aspl::PlugIn>(context);
  plugIn->AddDevice(nv::driver::NuvroDevice::Create(context));
  auto driver = std::make_shared<aspl::Driver>(context, plugIn);
  nv::driver::NuvroLogHandle().notice("NuvroDriverEntryPoint: driver constructed");
  return driver;
}

}  // namespace

extern "C" void* NuvroDriverEntryPoint(CFAllocatorRef, CFUUIDRef requestedType) {
  if (!CFEqual(requestedType, kAudioServerPlugInTypeUUID)) return nullptr;
  // Built on the first call (other callers wait for it) and destroyed at process exit.
  static const std::shared_ptr<aspl::Driver> driver = CreateNuvroDriver();
  return driver ? driver->GetReference() : nullptr;
}
