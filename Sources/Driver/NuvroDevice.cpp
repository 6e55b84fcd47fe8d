/*
 * Builds the microphone device and wires it to its handler. Create() makes the device and its
 * stream, prepares one NuvroHandler, installs it for both control and IO, adds the custom
 * properties that report its client count, and starts the sampler last, when everything is
 * connected. The device and the property callbacks share ownership of that handler, and
 * HandlerOf() gets it back from the device.
 */
#include "Driver/NuvroDevice.h"

#include <cstdlib>
#include <mutex>

#include "Driver/NuvroLog.h"

namespace nv::driver {
namespace {

// Returns a new CFNumber with one reference, which the caller owns. The count is stored as a
// signed 32-bit value.
CFPropertyListRef countNumber(uint32_t count) {
  const int32_t v = int32_t(count);
  return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
}

// Owns the device's handler alongside the kit's copies, so HandlerOf can find it.
class NuvroDeviceWithHandler : public NuvroDeviceImpl {
 public:
  using NuvroDeviceImpl::NuvroDeviceImpl;
  std::shared_ptr<NuvroHandler> handler;
};

}  // namespace

aspl::DeviceParameters NuvroDevice::deviceParameters() {
  aspl::DeviceParameters p;
  p.Name = kNuvroDeviceName;
  p.Manufacturer = kNuvroManufacturer;
  p.DeviceUID = kNuvroDeviceUID;
  p.SampleRate = kNuvroSampleRate;
  p.ChannelCount = 1;
  p.CanBeDefault = true;
  p.CanBeDefaultForSystemSounds = false;
  return p;
}

aspl::StreamParameters NuvroDevice::streamParameters() {
  aspl::StreamParameters s;
  s.Direction = aspl::Direction::Input;
  s.StartingChannel = 1;
  s.Format.mSampleRate = double(kNuvroSampleRate);
  s.Format.mFormatID = kAudioFormatLinearPCM;
  s.Format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // The sizes depend on each other: one channel of 32-bit float is 4 bytes per frame, and with one
  // frame per packet also 4 per packet. A change of channels or sample type must update them all.
  s.Format.mBytesPerPacket = 4;
  s.Format.mFramesPerPacket = 1;
  s.Format.mBytesPerFrame = 4;
  s.Format.mChannelsPerFrame = 1;
  s.Format.mBitsPerChannel = 32;
  return s;
}

std::shared_ptr<aspl::Device> NuvroDevice::Create(std::shared_ptr<const aspl::Context> context,
                                                  NuvroHandler::SlotSource source) {
  auto device = std::make_shared<NuvroDeviceWithHandler>(std::move(context), deviceParameters());
  device->AddStreamWithControlsAsync(streamParameters());

  // An empty source selects the default constructor, so the handler is never given an empty
  // function to call.
  auto handler =
      source ? std::make_shared<NuvroHandler>(std::move(source)) : std::make_shared<NuvroHandler>();
  handler->initialize();
  handler->SetDevice(device);
  device->SetControlHandler(handler);
  device->SetIOHandler(handler);
  device->handler = handler;

  // This getter takes a sample before it counts; the two below report the count as it stands.
  device->RegisterCustomProperty(kNVDevicePropertyExternalClientCount, [handler] {
    return countNumber(handler->SampleLivenessAndCount().first);
  });
  device->RegisterCustomProperty(
      kNVDevicePropertyRegisterDaemon,
      [handler] { return countNumber(handler->ExternalClientCount()); },
      [handler](CFPropertyListRef) {
        NuvroLogHandle().error(
            "NuvroDevice: 'nvrg' set ignored — daemon registration is broker-authenticated");
      });
  device->RegisterCustomProperty(
      kNVDevicePropertyUnregisterDaemon,
      [handler] { return countNumber(handler->ExternalClientCount()); },
      [handler](CFPropertyListRef) {
        NuvroLogHandle().error(
            "NuvroDevice: 'nvun' set ignored — daemon registration is broker-authenticated");
      });

  handler->startSampler();
  NuvroLogHandle().notice(
      "NuvroDevice::Create: created input device (ring-backed, liveness-wired)");
  return device;
}

std::shared_ptr<NuvroHandler> HandlerOf(const std::shared_ptr<aspl::Device>& device) {
  // The cast yields null both for a null device and for one of another class, so neither case is
  // an error.
  auto d = std::dynamic_pointer_cast<NuvroDeviceWithHandler>(device);
  return d ? d->handler : nullptr;
}

}  // namespace nv::driver
