// The device as the host sees it: parameters, stream, custom properties, the name switch with its
// notification; and the bundle's factory, loaded from the built shared object.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "Driver/NuvroDevice.h"
#include "Platform/Log/log.h"
#include "temp_sysroot.h"
#include "test_ring.h"

namespace nv::driver::test {
namespace {

AudioObjectPropertyAddress global(AudioObjectPropertySelector s) {
  return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// A host that records the name-change notifications it receives.
struct RecordingHost {
  // Only the change callback is filled in; members of the interface after it are null.
  AudioServerPlugInHostInterface iface{&RecordingHost::changed};
  // Static because the callback is a plain function that does not use its host argument. The count
  // is therefore shared by every host in the process, and each user resets it first.
  static inline std::atomic<int> nameChanges{0};
  static OSStatus changed(AudioServerPlugInHostRef, AudioObjectID, UInt32 n,
                          const AudioObjectPropertyAddress* a) {
    // One call may carry several addresses, so each is looked at, and a name change outside the
    // global main element is not counted.
    for (UInt32 i = 0; i < n; ++i) {
      if (a[i].mSelector == kAudioObjectPropertyName &&
          a[i].mScope == kAudioObjectPropertyScopeGlobal &&
          a[i].mElement == kAudioObjectPropertyElementMain)
        nameChanges.fetch_add(1);
    }
    return 0;
  }
};

// Runs one device inside the test process, on a ring the case supplies or on none. create() has to
// come before name() and readCount(), which use device without checking it.
class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest() {
    RecordingHost::nameChanges = 0;
    context->SetHost(&host.iface);
  }
  ~DeviceTest() override {
    // The destructor body runs before any member is destroyed. Stopping the sampler here keeps its
    // thread from reading source after that is gone.
    if (auto h = HandlerOf(device)) h->stopSampler();
  }
  void create(TestRing* ring) {
    // Set before Create because the factory below may already be called during it. The factory
    // loads source on every call and gives no slot while it is null, which is how a case plays a
    // driver without a ring.
    source = ring;
    device =
        NuvroDevice::Create(context, [this](AttachReport* report) -> std::unique_ptr<RingSlot> {
          TestRing* current = source.load();
          return current != nullptr ? current->slot(report) : nullptr;
        });
  }
  // Reads a property whose value is a CFNumber, so the size passed is that of the reference, not
  // of the number. A failed read, a null value, another CF type or a number that does not fit 32
  // bits gives nullopt, which never equals an expected count. The caller of GetPropertyData owns
  // the returned reference, so it is released here.
  std::optional<int32_t> readCount(AudioObjectPropertySelector s) {
    CFPropertyListRef v = nullptr;
    UInt32 size = 0;
    const auto a = global(s);
    if (device->GetPropertyData(0, a, 0, nullptr, sizeof v, &size, &v) != 0 || v == nullptr)
      return std::nullopt;
    int32_t n = -1;
    const bool ok = CFGetTypeID(v) == CFNumberGetTypeID() &&
                    CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &n);
    CFRelease(v);
    return ok ? std::optional<int32_t>(n) : std::nullopt;
  }
  std::string name() {
    CFStringRef s = nullptr;
    UInt32 size = 0;
    if (device->GetPropertyData(0, global(kAudioObjectPropertyName), 0, nullptr, sizeof s, &size,
                                &s) != 0)
      return "<error>";
    std::string text = nv::audio::cfStringText(s);
    CFRelease(s);
    return text;
  }

  // Declared first so that it is in place before the context and device can log, and is destroyed
  // after them.
  nv::log::MemorySink sink{true};
  RecordingHost host;
  std::shared_ptr<aspl::Context> context = std::make_shared<aspl::Context>();
  std::atomic<TestRing*> source{nullptr};  // the sampler thread reads it
  std::shared_ptr<aspl::Device> device;
};

TEST_F(DeviceTest, PublishesTheMicrophoneWithItsParametersAndOneMonoFloatInput) {
  TestRing ring;
  create(&ring);
  EXPECT_EQ(name(), "Nuvro Microphone");
  EXPECT_EQ(device->GetManufacturer(), "Nuvro");
  EXPECT_EQ(device->GetDeviceUID(), "com.nuvro.device.mic");
  EXPECT_EQ(device->GetNominalSampleRate(), 48000.0);
  EXPECT_TRUE(device->GetParameters().CanBeDefault);
  EXPECT_FALSE(device->GetParameters().CanBeDefaultForSystemSounds);
  EXPECT_EQ(device->GetParameters().ChannelCount, 1u);

  std::vector<UInt32> streams(4);
  UInt32 size = 0;
  const AudioObjectPropertyAddress in{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                      kAudioObjectPropertyElementMain};
  // The buffer has room for four ids, so a returned size of 4 bytes means exactly one stream and
  // not a list cut to fit.
  ASSERT_EQ(device->GetPropertyData(0, in, 0, nullptr, 16, &size, streams.data()), 0);
  ASSERT_EQ(size, 4u);
  aspl::Object* stream = context->Find(streams[0]);
  ASSERT_NE(stream, nullptr);
  AudioStreamBasicDescription f{};
  ASSERT_EQ(stream->GetPropertyData(0, global(kAudioStreamPropertyVirtualFormat), 0, nullptr,
                                    sizeof f, &size, &f),
            0);
  EXPECT_EQ(f.mSampleRate, 48000.0);
  EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
  // 9 is kAudioFormatFlagIsFloat (1) plus kAudioFormatFlagIsPacked (8). One channel of 32 bits
  // then makes both the frame and the packet 4 bytes.
  EXPECT_EQ(f.mFormatFlags, 9u);
  EXPECT_EQ(f.mBytesPerPacket, 4u);
  EXPECT_EQ(f.mFramesPerPacket, 1u);
  EXPECT_EQ(f.mBytesPerFrame, 4u);
  EXPECT_EQ(f.mChannelsPerFrame, 1u);
  EXPECT_EQ(f.mBitsPerChannel, 32u);
  // The id came from the device's stream list, which is what makes this unchecked downcast valid.
  auto* s = static_cast<aspl::Stream*>(stream);
  EXPECT_TRUE(s->GetVolumeControl());
  EXPECT_TRUE(s->GetMuteControl());
  EXPECT_EQ(s->GetDirection(), aspl::Direction::Input);
  EXPECT_TRUE(
      sink.contains("NuvroDevice::Create: created input device (ring-backed, liveness-wired)"));
  EXPECT_TRUE(sink.contains("NuvroHandler: published mic-out ring (initialize)"));
}

TEST_F(DeviceTest, ListsThreeCustomPropertiesOfWhichOnlyNvexIsReadOnly) {
  create(nullptr);
  std::vector<AudioServerPlugInCustomPropertyInfo> info(8);
  UInt32 size = 0;
  ASSERT_EQ(
      device->GetPropertyData(0, global(kAudioObjectPropertyCustomPropertyInfoList), 0, nullptr,
                              UInt32(info.size() * sizeof info[0]), &size, info.data()),
      0);
  // size is in bytes. With room for eight entries, a count of three cannot be the result of
  // truncation.
  info.resize(size / sizeof info[0]);
  ASSERT_EQ(info.size(), 3u);
  // Written out as numbers, in the order nvex, nvrg, nvun, so the expected values do not follow a
  // change of the driver's constants.
  const AudioObjectPropertySelector want[] = {0x6E766578, 0x6E767267, 0x6E76756E};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(info[i].mSelector, want[i]);
    EXPECT_EQ(info[i].mPropertyDataType, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList);
    EXPECT_EQ(info[i].mQualifierDataType, 0u);
    // Starts at 2 so that a call which left it untouched would read as settable and fail for nvex,
    // the entry at index 0.
    Boolean settable = 2;
    ASSERT_EQ(device->IsPropertySettable(0, global(want[i]), &settable), 0);
    EXPECT_EQ(settable != 0, i != 0) << i;
  }
}

TEST_F(DeviceTest, CountsAreZeroWithoutIOAndWritesAreIgnoredWithOneLogEach) {
  TestRing ring;
  create(&ring);
  ASSERT_EQ(device->AddClient({1, 4242, true, ""}), 0);
  // An admitted client counts only while IO runs: 0 here, 1 after StartIO, and 0 again after
  // StopIO although the client is still present.
  EXPECT_EQ(readCount(kNVDevicePropertyExternalClientCount), 0);
  EXPECT_EQ(readCount(kNVDevicePropertyRegisterDaemon), 0);
  ASSERT_EQ(device->StartIO(1), 0);
  EXPECT_EQ(readCount(kNVDevicePropertyExternalClientCount), 1);

  for (AudioObjectPropertySelector s :
       {kNVDevicePropertyRegisterDaemon, kNVDevicePropertyUnregisterDaemon}) {
    // This is the pid of the client added above. A write that really registered it as the daemon
    // would take it out of the count, which has to stay at 1.
    const int32_t v = 4242;
    nv::audio::CFHolder n(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
    // The property call takes the address of the reference, so it needs a variable of its own; n
    // stays the owner.
    CFPropertyListRef raw = n.get();
    EXPECT_EQ(device->SetPropertyData(0, global(s), 0, nullptr, sizeof raw, &raw), 0);
    EXPECT_EQ(readCount(s), 1);
  }
  for (const char* code : {"'nvrg'", "'nvun'"}) {
    size_t lines = 0;
    // Counting over all records shows a repeated line, which contains() could not tell from a
    // single one.
    for (const auto& r : sink.records()) {
      if (r.message == std::string("NuvroDevice: ") + code +
                           " set ignored — daemon registration is broker-authenticated") {
        ++lines;
        EXPECT_EQ(r.level, nv::log::Level::Error);
        EXPECT_EQ(r.subsystem, "com.nuvro.driver");
        EXPECT_EQ(r.category, "driver");
      }
    }
    EXPECT_EQ(lines, 1u) << code;
  }
  const int32_t v = 1;
  nv::audio::CFHolder n(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
  CFPropertyListRef raw = n.get();
  // The two writes above are swallowed with a success status; a write to the read-only count must
  // be reported to the caller as an error.
  EXPECT_NE(device->SetPropertyData(0, global(kNVDevicePropertyExternalClientCount), 0, nullptr,
                                    sizeof raw, &raw),
            0);
  device->StopIO(1);
  EXPECT_EQ(readCount(kNVDevicePropertyExternalClientCount), 0);
}

// The device holds 64 clients; the one it refuses must not stay counted, or the count would never
// return to 0 and the daemon would go on capturing for nobody.
TEST_F(DeviceTest, ARefusedClientIsNotCounted) {
  TestRing ring;
  create(&ring);
  const UInt32 capacity = UInt32(aspl::Device::kMaxClients);
  // The pids run from 5001 upwards, one per client, so the total is the same whether clients or
  // processes are counted.
  for (UInt32 id = 1; id <= capacity; ++id)
    ASSERT_EQ(device->AddClient({id, pid_t(5000 + id), true, ""}), 0) << id;
  EXPECT_NE(device->AddClient({capacity + 1, pid_t(9999), true, ""}), 0) << "no room left";
  // Client 1 alone starts IO, yet the count below is the full capacity: once the device's IO runs,
  // every admitted client counts. One more than the capacity would mean that the refused client
  // was kept.
  ASSERT_EQ(device->StartIO(1), 0);
  EXPECT_EQ(readCount(kNVDevicePropertyRegisterDaemon), int32_t(capacity));
  for (UInt32 id = 1; id <= capacity; ++id) ASSERT_EQ(device->RemoveClient(id), 0) << id;
  // IO is still running here, so the zero comes from the removals alone.
  EXPECT_EQ(readCount(kNVDevicePropertyRegisterDaemon), 0);
  // Room again: a new client is admitted and counted.
  ASSERT_EQ(device->AddClient({capacity + 2, pid_t(9999), true, ""}), 0);
  EXPECT_EQ(readCount(kNVDevicePropertyRegisterDaemon), 1);
  device->StopIO(1);
}

// Reading nvex judges the ring's liveness, and with no ring the verdict is dead, so the read
// itself renames the device and notifies the host. nvrg is read first because after an nvex read
// the name would already have changed, and nothing could be said about nvrg.
TEST_F(DeviceTest, NvexSamplesLivenessAndRenamesWhileNvrgDoesNot) {
  create(nullptr);  // no ring at all
  EXPECT_EQ(name(), "Nuvro Microphone");
  EXPECT_EQ(readCount(kNVDevicePropertyRegisterDaemon), 0);
  EXPECT_EQ(name(), "Nuvro Microphone");
  EXPECT_EQ(RecordingHost::nameChanges.load(), 0);
  EXPECT_EQ(readCount(kNVDevicePropertyExternalClientCount), 0);
  EXPECT_EQ(name(), "Nuvro Microphone (inactive)");
  EXPECT_EQ(RecordingHost::nameChanges.load(), 1);
}

// Drives the device class without a handler or ring, so SetActive is the only cause of a rename.
// The device starts active, so of the four calls true, false, false, true only the second and the
// last change anything, which gives two notifications and two log lines.
TEST(DeviceImpl, SetActivePostsOneNotificationAndOneLinePerChange) {
  nv::log::MemorySink sink(true);
  RecordingHost host;
  RecordingHost::nameChanges = 0;
  auto context = std::make_shared<aspl::Context>();
  context->SetHost(&host.iface);
  NuvroDeviceImpl d(context, NuvroDevice::deviceParameters());
  EXPECT_EQ(d.GetName(), "Nuvro Microphone");
  d.SetActive(true);
  EXPECT_EQ(RecordingHost::nameChanges.load(), 0);
  EXPECT_TRUE(sink.records().empty());
  d.SetActive(false);
  EXPECT_EQ(d.GetName(), "Nuvro Microphone (inactive)");
  EXPECT_EQ(RecordingHost::nameChanges.load(), 1);
  EXPECT_TRUE(sink.contains("NuvroDeviceImpl: device is now (inactive)"));
  d.SetActive(false);
  EXPECT_EQ(RecordingHost::nameChanges.load(), 1);
  d.SetActive(true);
  EXPECT_EQ(d.GetName(), "Nuvro Microphone");
  EXPECT_EQ(RecordingHost::nameChanges.load(), 2);
  EXPECT_TRUE(sink.contains("NuvroDeviceImpl: device is now Active"));
  EXPECT_EQ(sink.records().size(), 2u);
}

// The built bundle's shared object, loaded as the audio server loads it. No broker runs here, so
// its first attachment fails at once and the device is built all the same.
class FactoryTest : public nv::test::SysRootTest {};

// In a child process that leaves with _exit, as the audio server does: the driver's threads live
// until the process ends and are never torn down under a running test.
int factoryChecks() {
  // A child can hand back little more than its exit status, so each check has its own code from 10
  // to 17, and 0 means that all passed. RTLD_NOW makes an unresolved symbol fail here, as code 10,
  // and not at some later call.
  void* handle = dlopen(NV_DRIVER_BINARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return 10;
  auto factory =
      reinterpret_cast<AudioServerPlugInFactoryFunction>(dlsym(handle, "NuvroDriverEntryPoint"));
  if (factory == nullptr) return 11;
  // Differs from the plug-in type only in its last byte, DC where that has DB, so a factory
  // comparing just the leading bytes would be caught.
  CFUUIDRef other =
      CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                     0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDC);
  if (factory(nullptr, other) != nullptr) return 12;
  if (factory(nullptr, nullptr) != nullptr) return 13;
  void* first = factory(nullptr, kAudioServerPlugInTypeUUID);
  if (first == nullptr) return 14;
  // A second request must return the same driver object and not build another.
  if (factory(nullptr, kAudioServerPlugInTypeUUID) != first) return 15;
  // A driver reference points to a pointer to the function table, hence the call through *ref with
  // ref passed again as the first argument.
  auto ref = static_cast<AudioServerPlugInDriverRef>(first);
  std::vector<UInt32> devices(4);
  UInt32 size = 0;
  const auto list = global(kAudioPlugInPropertyDeviceList);
  if ((*ref)->GetPropertyData(ref, kAudioObjectPlugInObject, 0, &list, 0, nullptr, 16, &size,
                              devices.data()) != 0)
    return 16;
  if (size != 4) return 17;  // exactly one device
  return 0;
}

TEST_F(FactoryTest, AnswersOnlyTheAudioServerPlugInTypeAndBuildsOnce) {
  const pid_t child = fork();
  // The child has to leave here; otherwise it would run on through the remaining tests as a second
  // copy of this process. This also has to precede the next check, which would fail in the child,
  // where fork returns 0.
  if (child == 0) _exit(factoryChecks());
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A crash in the driver ends the child by a signal, and then there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check " << WEXITSTATUS(status);
}

// Reads the bytes as they are, without text conversion. A file that cannot be opened gives an
// empty string, not an error.
std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The install step lays the signed bundle out under a system root, bytes unchanged (so the
// signature still holds), with the keys the audio server and the installer helper read.
TEST_F(FactoryTest, InstallLaysOutTheSignedBundleUnchanged) {
  const std::filesystem::path prefix = sys.root();
  // The paths are quoted because the command goes through a shell, which would split one that
  // holds a space.
  const std::string cmd = std::string("\"") + NV_CMAKE_COMMAND + "\" --install \"" +
                          NV_DRIVER_BUILD_DIR + "\" --prefix \"" + prefix.string() +
                          "\" > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const auto bundle = prefix / "Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents";
  const auto built = std::filesystem::path(NV_DRIVER_BINARY);
  EXPECT_EQ(fileText(bundle / "MacOS/Nuvro"), fileText(built));
  EXPECT_EQ(fileText(bundle / "MacOS/Nuvro.sig"), fileText(built.string() + ".sig"));
  // Two missing signature files would both read as empty and compare equal above, so this check
  // rules that out.
  EXPECT_FALSE(fileText(bundle / "MacOS/Nuvro.sig").empty());
  const std::string plist = fileText(bundle / "Info.plist");
  // A plain text search: it shows that each key and value is present, not which value belongs to
  // which key.
  for (const char* text :
       {"<key>CFBundleIdentifier</key>", "<string>com.nuvro.driver</string>",
        "<key>CFBundleVersion</key>", "<string>NuvroDriverEntryPoint</string>",
        "<key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key>", "<string>Nuvro</string>"})
    EXPECT_NE(plist.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace nv::driver::test
