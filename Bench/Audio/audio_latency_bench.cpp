// Latency of the audio server's input path, measured against a real server process in a
// temporary system root:
//  - InputToClient: from the host time at which a simulated input device's IO cycle produced a
//    buffer (the moment its samples "entered" the device) to the client's IOProc receiving it;
//  - PlugInCallbackToClient: from the plug-in driver's IO callback (the test driver stamps its
//    host time into the buffer) to the client's IOProc receiving that buffer.
// Each iteration is one buffer; the reported time is the latency (manual time). The aim is one
// 10 ms hop or less.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/Audio/Base/wire.h"
#include "Platform/Audio/Client/audio_hardware.h"
#include "Platform/CodeSign/pki.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/CodeSign/trust_store.h"
#include "Platform/Host/host_time.h"
#include "audio_test_env.h"

namespace {

namespace fs = std::filesystem;

// One server for the whole run.
class System {
 public:
  static System& get() {
    static System s;
    return s;
  }
  bool ok() const { return ok_; }
  AudioObjectID device(const std::string& uid) const {
    CFStringRef s = nv::audio::cfString(uid);
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof s, &s, &size, &id);
    CFRelease(s);
    return id;
  }
  ~System() {
    nv::audio::test::terminateServer(server_);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

 private:
  System() {
    char tmpl[] = "/tmp/nuvro-audio-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    base_ = tmpl;
    ::chmod(base_.c_str(), 0755);
    setenv("NUVRO_SYSROOT", (base_ / "root").c_str(), 1);
    fs::create_directories(base_ / "root" / "etc" / "nuvro-audio");
    std::ofstream(base_ / "root" / "etc" / "nuvro-audio" / "devices.json")
        << R"({"devices":[{"uid":"bench-mic","direction":"input","channels":1,"buffer_frames":480,)"
        << R"("source":{"type":"tone","frequency":440}}]})";
    // A signed test driver, trusted through a root made for this run.
    auto root = nv::codesign::createRoot("Bench Root");
    auto dev = nv::codesign::createIntermediate(root, "Bench Developer CA", nv::codesign::AuthorityKind::Developer);
    auto leaf = nv::codesign::createLeaf(dev, nv::codesign::developerApplicationName("Bench", "BENCH00001"), "Bench",
                                         "BENCH00001");
    nv::codesign::installTrustedRoot(root.cert.get(), true);
    const auto binary = nv::audio::test::writePlugInBundle("Bench", NV_TEST_AUDIO_PLUGIN, "com.test.driver");
    std::string error;
    if (!nv::codesign::signFile(binary, "com.test.driver", leaf, &error)) return;
    server_ = nv::audio::test::spawnServer(NV_COREAUDIOD, (base_ / "server.log").string());
    for (int k = 0; k < 500 && device("bench-mic") == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ok_ = device("bench-mic") != 0 && device("com.test.device.mic") != 0;
  }

  fs::path base_;
  pid_t server_ = -1;
  bool ok_ = false;
};

// Written by the IOProc, read by the benchmark loop.
struct Probe {
  bool stamped = false;
  std::atomic<uint64_t> buffers{0};
  std::atomic<uint64_t> lastLatencyNs{0};
};

OSStatus probeProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                   AudioBufferList*, const AudioTimeStamp*, void* data) {
  auto* p = static_cast<Probe*>(data);
  const uint64_t now = nv_host_absolute_time();
  uint64_t from = inTime->mHostTime;
  if (p->stamped && in != nullptr && in->mBuffers[0].mDataByteSize >= 8) std::memcpy(&from, in->mBuffers[0].mData, 8);
  p->lastLatencyNs.store(now > from ? now - from : 0, std::memory_order_relaxed);
  p->buffers.fetch_add(1, std::memory_order_release);
  return 0;
}

void measure(benchmark::State& state, const std::string& uid, bool stamped) {
  System& sys = System::get();
  if (!sys.ok()) {
    state.SkipWithError("audio server did not start");
    return;
  }
  const AudioObjectID dev = sys.device(uid);
  if (stamped) {
    int32_t one = 1;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    const AudioObjectPropertyAddress a{nvFourCC("tstm"), kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectSetPropertyData(dev, &a, 0, nullptr, sizeof n, &n);
    CFRelease(n);
  }
  Probe probe;
  probe.stamped = stamped;
  AudioDeviceIOProcID id = nullptr;
  if (AudioDeviceCreateIOProcID(dev, probeProc, &probe, &id) != 0 || AudioDeviceStart(dev, id) != 0) {
    state.SkipWithError("cannot start IO");
    return;
  }
  // Let the first buffers (which may be a backlog) pass.
  while (probe.buffers.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint64_t maxNs = 0;
  for (auto _ : state) {
    const uint64_t seen = probe.buffers.load(std::memory_order_acquire);
    while (probe.buffers.load(std::memory_order_acquire) == seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const uint64_t ns = probe.lastLatencyNs.load(std::memory_order_relaxed);
    maxNs = std::max(maxNs, ns);
    state.SetIterationTime(double(ns) * 1e-9);
  }
  state.counters["max_ms"] = double(maxNs) / 1e6;
  AudioDeviceStop(dev, id);
  AudioDeviceDestroyIOProcID(dev, id);
}

void BM_InputToClient(benchmark::State& state) { measure(state, "bench-mic", false); }
void BM_PlugInCallbackToClient(benchmark::State& state) { measure(state, "com.test.device.mic", true); }

BENCHMARK(BM_InputToClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_PlugInCallbackToClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
