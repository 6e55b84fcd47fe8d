// A small driver for tests, built on the plug-in kit: one mono 48 kHz input device whose sample
// at time t is rampSample(t), and custom properties that let another process watch what the
// host did to it:
//   'tsta' number of OnStartIO calls      'tsto' number of OnStopIO calls
//   'tcli' distinct client pids           'tval' a value clients may write (initially 42)
//   'tstm' when set to 1, each buffer starts with the host time of its IO callback (8 bytes),
//          for the latency benchmark
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "Platform/Audio/PlugInKit/Driver.h"
#include "Platform/Host/host_time.h"

namespace {

constexpr const char* kDeviceUID = "com.test.device.mic";

// The remainder is taken before the conversion to float, so large times lose no precision: t =
// 48250 gives 250 / 1000 = 0.25. The server test holds the same formula and compares with ==, so
// the two must stay identical.
float rampSample(uint64_t t) { return float(t % 1000) / 1000.0f; }

CFPropertyListRef number(int32_t v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }

// One object takes both the control and the IO callbacks. The counters and flags are atomic
// because the property lambdas in makeDriver() read them without the mutex; that guards only pids.
class TestHandler : public aspl::ControlRequestHandler, public aspl::IORequestHandler {
 public:
  OSStatus OnStartIO() override {
    starts.fetch_add(1);
    return kAudioHardwareNoError;
  }
  void OnStopIO() override { stops.fetch_add(1); }
  // A set keeps each pid once, so a process that is added twice still counts as one in
  // clientCount().
  std::shared_ptr<aspl::Client> OnAddClient(const aspl::ClientInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex);
    pids.insert(info.ProcessID);
    return std::make_shared<aspl::Client>(info);
  }
  void OnRemoveClient(std::shared_ptr<aspl::Client> client) override {
    std::lock_guard<std::mutex> lock(mutex);
    pids.erase(client->GetProcessID());
  }
  // The ramp follows the device's sample time, not the buffer: a buffer starting at 960 begins
  // with 0.96 and returns to 0 at n = 40.
  void OnReadClientInput(const std::shared_ptr<aspl::Client>&, const std::shared_ptr<aspl::Stream>&,
                         Float64, Float64 timestamp, void* buff, UInt32 bytes) override {
    auto* out = static_cast<float*>(buff);
    const uint64_t start = uint64_t(timestamp);
    for (UInt32 n = 0; n < bytes / 4; ++n) out[n] = rampSample(start + n);
    // This comes after the ramp because it overwrites the first two samples. The size check keeps
    // the 8 bytes inside the buffer.
    if (stamp.load(std::memory_order_relaxed) && bytes >= 8) {
      const uint64_t now = nv_host_absolute_time();
      std::memcpy(buff, &now, sizeof now);
    }
  }
  int32_t clientCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return int32_t(pids.size());
  }

  std::atomic<int32_t> starts{0};
  std::atomic<int32_t> stops{0};
  std::atomic<int32_t> value{42};
  std::atomic<bool> stamp{false};
  std::mutex mutex;
  std::set<pid_t> pids;
};

std::shared_ptr<aspl::Driver> makeDriver() {
  auto context = std::make_shared<aspl::Context>();
  aspl::DeviceParameters dp;
  dp.Name = "Test Ramp Microphone";
  dp.Manufacturer = "Test";
  dp.DeviceUID = kDeviceUID;
  dp.SampleRate = 48000;
  dp.ChannelCount = 1;
  dp.CanBeDefault = true;
  dp.CanBeDefaultForSystemSounds = false;
  auto device = std::make_shared<aspl::Device>(context, dp);
  aspl::StreamParameters sp;
  sp.Direction = aspl::Direction::Input;
  // Packed mono floats: 4 bytes a packet, one frame a packet, 4 bytes a frame, 32 bits a sample.
  // OnReadClientInput() relies on this when it divides the byte count by 4.
  sp.Format = {48000.0, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4, 1, 4, 1, 32, 0};
  device->AddStreamWithControlsAsync(sp);
  auto handler = std::make_shared<TestHandler>();
  device->SetControlHandler(handler);
  device->SetIOHandler(handler);
  // The order of registration matters: the server test expects five entries in the property list,
  // with 'tval' at index 3.
  device->RegisterCustomProperty(nvFourCC("tsta"), [handler] { return number(handler->starts.load()); });
  device->RegisterCustomProperty(nvFourCC("tsto"), [handler] { return number(handler->stops.load()); });
  device->RegisterCustomProperty(nvFourCC("tcli"), [handler] { return number(handler->clientCount()); });
  device->RegisterCustomProperty(
      nvFourCC("tval"), [handler] { return number(handler->value.load()); },
      [handler](CFPropertyListRef v) {
        int32_t n = 0;
        // The type is checked before the cast. A value that is no number, or has no exact 32-bit
        // form, leaves the stored one as it was.
        if (CFGetTypeID(v) == CFNumberGetTypeID() && CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &n))
          handler->value.store(n);
      });
  device->RegisterCustomProperty(
      nvFourCC("tstm"), [handler] { return number(handler->stamp.load() ? 1 : 0); },
      [handler](CFPropertyListRef v) {
        int32_t n = 0;
        // Any nonzero number switches stamping on, and the getter then reports 1: writing 5 reads
        // back as 1.
        if (CFGetTypeID(v) == CFNumberGetTypeID() && CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &n))
          handler->stamp.store(n != 0);
      });
  auto plugIn = std::make_shared<aspl::PlugIn>(context);
  plugIn->AddDevice(device);
  return std::make_shared<aspl::Driver>(context, plugIn);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* TestDriverEntryPoint(CFAllocatorRef,
                                                                            CFUUIDRef requestedType) {
  if (!CFEqual(requestedType, kAudioServerPlugInTypeUUID)) return nullptr;
  // Built at the first request with the right type. Later calls get the same driver, which the
  // static keeps alive until the process exits.
  static std::shared_ptr<aspl::Driver> driver = makeDriver();
  return driver->GetReference();
}
