// The plug-in kit driven through the driver interface exactly as the audio server drives it, with
// a host that records the property-changed notifications; and bundle loading in-process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "../CodeSign/test_pki.h"
#include "Platform/Audio/PlugInKit/Driver.h"
#include "Platform/Audio/Server/plugin_host.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/SysRoot/sysroot.h"
#include "temp_sysroot.h"

namespace aspl {
namespace {

// The host callback is a plain C function that gets no test object, so what it hears goes into a
// static list. That list outlives a single test, which is why SetUp clears it.
struct RecordingHost {
  AudioServerPlugInHostInterface iface{&RecordingHost::changed};
  static inline std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> heard;
  static OSStatus changed(AudioServerPlugInHostRef, AudioObjectID obj, UInt32 n,
                          const AudioObjectPropertyAddress* a) {
    // One call can carry several addresses. Each becomes its own pair, so n = 2 adds two entries
    // with the same object.
    for (UInt32 k = 0; k < n; ++k) heard.emplace_back(obj, a[k].mSelector);
    return 0;
  }
};

// One object takes both roles, so a test can check start and stop counts and the data path on the
// same handler.
class CountingHandler : public ControlRequestHandler, public IORequestHandler {
 public:
  OSStatus OnStartIO() override {
    ++starts;
    // The comma expression clears the flag before yielding the error, so exactly one start is
    // refused. The refused start has already been counted in starts.
    return refuseNextStart ? (refuseNextStart = false, kAudioHardwareIllegalOperationError) : 0;
  }
  void OnStopIO() override { ++stops; }
  void OnReadClientInput(const std::shared_ptr<Client>& client, const std::shared_ptr<Stream>&, Float64,
                         Float64 timestamp, void* buff, UInt32 bytes) override {
    // The pid comes from the client object the kit looked up by ID, so it shows whether the ID
    // given to DoIOOperation led to the client registered under it.
    lastClientPid = client->GetProcessID();
    lastTimestamp = timestamp;
    auto* f = static_cast<float*>(buff);
    // bytes / 4 is the number of float samples: 480 mono frames are 1920 bytes, so 480 samples.
    // 0.5 is exact in binary, which lets the tests compare results with EXPECT_EQ.
    for (UInt32 k = 0; k < bytes / 4; ++k) f[k] = 0.5f;
  }
  int starts = 0, stops = 0;
  bool refuseNextStart = false;
  pid_t lastClientPid = 0;
  double lastTimestamp = -1;
};

AudioObjectPropertyAddress global(AudioObjectPropertySelector s,
                                  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {s, scope, kAudioObjectPropertyElementMain};
}

class PlugInKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingHost::heard.clear();
    auto context = std::make_shared<Context>();
    DeviceParameters dp;
    dp.Name = "Kit Mic";
    dp.DeviceUID = "kit.mic";
    dp.SampleRate = 48000;
    dp.CanBeDefaultForSystemSounds = false;
    device = std::make_shared<Device>(context, dp);
    StreamParameters sp;
    sp.Direction = Direction::Input;
    // In field order: rate, format, flags, bytes per packet, frames per packet, bytes per frame,
    // channels, bits per channel, reserved. The sizes must agree: one channel of 32 bits makes 4
    // bytes per frame, and one frame per packet makes 4 bytes per packet.
    sp.Format = {48000.0, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4, 1, 4, 1, 32, 0};
    stream = device->AddStreamWithControlsAsync(sp);
    handler = std::make_shared<CountingHandler>();
    device->SetControlHandler(handler);
    device->SetIOHandler(handler);
    // Registered without a setter, so it is read-only to clients. The number is created at each
    // read from the current counter, and the reader receives a reference it must release.
    device->RegisterCustomProperty(nvFourCC("nvex"), [this] {
      int32_t v = counter;
      return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
    });
    // The third argument is the setter, and its presence makes the property writable. It only
    // counts calls and ignores the value. The getter needs no capture because kZero is static.
    device->RegisterCustomProperty(
        nvFourCC("nvrg"), [] { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &kZero); },
        [this](CFPropertyListRef) { ++writes; });
    auto plugIn = std::make_shared<PlugIn>(context);
    plugIn->AddDevice(device);
    driver = std::make_shared<Driver>(context, plugIn);
    ref = driver->GetReference();
    // Initialize hands the kit the host interface that later notifications go through. A failure
    // here is fatal, so the test body does not run on a driver without a host.
    ASSERT_EQ((*ref)->Initialize(ref, &host.iface), 0);
  }

  // The reference is a pointer to a pointer to the function table, so two dereferences reach the
  // table. The reference itself is still passed as the first argument of each call.
  AudioServerPlugInDriverInterface& ops() { return **ref; }
  OSStatus addClient(UInt32 id, pid_t pid) {
    // The fields are client ID, process ID, native byte order and bundle ID; the last is left
    // null.
    const AudioServerPlugInClientInfo info{id, pid, 1, nullptr};
    return ops().AddDeviceClient(ref, device->GetID(), &info);
  }
  std::string readName() {
    CFStringRef s = nullptr;
    UInt32 got = 0;
    const auto a = global(kAudioObjectPropertyName);
    // A CFString property is returned as a pointer, so the data size is that of the reference and
    // not of the text. The caller owns the string and releases it once the text is copied out.
    EXPECT_EQ(ops().GetPropertyData(ref, device->GetID(), 0, &a, 0, nullptr, sizeof s, &got, &s), 0);
    std::string text = nv::audio::cfStringText(s);
    CFRelease(s);
    return text;
  }

  static inline int32_t kZero = 0;
  // Declared before the driver, so it is destroyed after it: the driver was given the address of
  // this member's interface.
  RecordingHost host;
  std::shared_ptr<Device> device;
  std::shared_ptr<Stream> stream;
  std::shared_ptr<CountingHandler> handler;
  std::shared_ptr<Driver> driver;
  AudioServerPlugInDriverRef ref = nullptr;
  int counter = 3;
  int writes = 0;
};

TEST_F(PlugInKitTest, DevicePropertiesAnswerThroughTheDriverInterface) {
  EXPECT_EQ(readName(), "Kit Mic");
  // Room for four IDs (16 bytes) with a single device added: the size reported back must be the 4
  // bytes written, not the capacity offered.
  std::vector<UInt32> ids(4);
  UInt32 got = 0;
  const auto list = global(kAudioPlugInPropertyDeviceList);
  ASSERT_EQ(ops().GetPropertyData(ref, kAudioObjectPlugInObject, 0, &list, 0, nullptr, 16, &got, ids.data()), 0);
  ASSERT_EQ(got, 4u);
  EXPECT_EQ(ids[0], device->GetID());
  const auto inStreams = global(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  const auto outStreams = global(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
  // The size alone gives the stream count, at 4 bytes per object ID: one input stream gives 4 in
  // the input scope and 0 in the output scope.
  ASSERT_EQ(ops().GetPropertyDataSize(ref, device->GetID(), 0, &inStreams, 0, nullptr, &got), 0);
  EXPECT_EQ(got, 4u);
  ASSERT_EQ(ops().GetPropertyDataSize(ref, device->GetID(), 0, &outStreams, 0, nullptr, &got), 0);
  EXPECT_EQ(got, 0u);
  AudioStreamBasicDescription f{};
  const auto fmt = global(kAudioStreamPropertyVirtualFormat);
  ASSERT_EQ(ops().GetPropertyData(ref, stream->GetID(), 0, &fmt, 0, nullptr, sizeof f, &got, &f), 0);
  EXPECT_EQ(f.mChannelsPerFrame, 1u);
  // 9 is neither answer a flag can have, so a call that succeeded without writing the value would
  // fail the check below.
  UInt32 flag = 9;
  const auto sys = global(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice);
  ASSERT_EQ(ops().GetPropertyData(ref, device->GetID(), 0, &sys, 0, nullptr, 4, &got, &flag), 0);
  EXPECT_EQ(flag, 0u);
  // Too small a buffer and an unknown object.
  const auto rate = global(kAudioDevicePropertyNominalSampleRate);
  // A sample rate is a Float64 of 8 bytes, so the 4 bytes offered here must be refused rather than
  // filled with part of the value.
  float small = 0;
  EXPECT_EQ(ops().GetPropertyData(ref, device->GetID(), 0, &rate, 0, nullptr, 4, &got, &small),
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(ops().GetPropertyData(ref, 999, 0, &rate, 0, nullptr, 8, &got, &small), kAudioHardwareBadObjectError);
  // UID to device on the plug-in object.
  CFStringRef uid = nv::audio::cfString("kit.mic");
  AudioObjectID found = 0;
  const auto uidd = global(kAudioHardwarePropertyTranslateUIDToDevice);
  // The UID travels as the qualifier: the address of the CFStringRef with the size of that
  // pointer. The answer is a 4-byte object ID.
  ASSERT_EQ(ops().GetPropertyData(ref, kAudioObjectPlugInObject, 0, &uidd, sizeof uid, &uid, 4, &got, &found), 0);
  CFRelease(uid);
  EXPECT_EQ(found, device->GetID());
}

TEST_F(PlugInKitTest, CustomPropertiesHandOverNewValuesAndRespectMissingSetters) {
  const auto nvex = global(nvFourCC("nvex"));
  const auto nvrg = global(nvFourCC("nvrg"));
  CFPropertyListRef v = nullptr;
  UInt32 got = 0;
  ASSERT_EQ(ops().GetPropertyData(ref, device->GetID(), 0, &nvex, 0, nullptr, sizeof v, &got, &v), 0);
  int32_t n = 0;
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &n));
  EXPECT_EQ(n, 3);
  // Starts as true, so the false expected below has to come from the call.
  Boolean settable = 1;
  ASSERT_EQ(ops().IsPropertySettable(ref, device->GetID(), 0, &nvex, &settable), 0);
  EXPECT_FALSE(settable);
  // The number just read doubles as the value to write. It is a valid property list, so what
  // stands in the way here is the setter that nvex lacks.
  EXPECT_EQ(ops().SetPropertyData(ref, device->GetID(), 0, &nvex, 0, nullptr, sizeof v, &v),
            kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(ops().SetPropertyData(ref, device->GetID(), 0, &nvrg, 0, nullptr, sizeof v, &v), 0);
  EXPECT_EQ(writes, 1);
  // The number was created by the getter and belongs to this test. It is released only now because
  // both writes above still use it.
  CFRelease(v);
  AudioServerPlugInCustomPropertyInfo infos[4]{};
  const auto cust = global(kAudioObjectPropertyCustomPropertyInfoList);
  ASSERT_EQ(ops().GetPropertyData(ref, device->GetID(), 0, &cust, 0, nullptr, sizeof infos, &got, infos), 0);
  // Four entries are offered and two properties are registered, so the returned size must cover
  // two. The first entry is then expected to be nvex, the one registered first.
  ASSERT_EQ(got, 2 * sizeof(AudioServerPlugInCustomPropertyInfo));
  EXPECT_EQ(infos[0].mSelector, nvFourCC("nvex"));
  EXPECT_EQ(infos[1].mPropertyDataType, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList);
}

// The handler is asked only when the number of running clients leaves or reaches zero. Clients 7
// and 8 start: starts is 1. Client 7 stops: stops stays 0. Client 8 stops: stops becomes 1.
TEST_F(PlugInKitTest, IoStartsForTheFirstClientAndStopsAfterTheLast) {
  ASSERT_EQ(addClient(7, 100), 0);
  ASSERT_EQ(addClient(8, 200), 0);
  EXPECT_EQ(ops().StartIO(ref, device->GetID(), 7), 0);
  EXPECT_EQ(ops().StartIO(ref, device->GetID(), 8), 0);
  EXPECT_EQ(handler->starts, 1);
  EXPECT_EQ(ops().StopIO(ref, device->GetID(), 7), 0);
  EXPECT_EQ(handler->stops, 0);
  EXPECT_EQ(ops().StopIO(ref, device->GetID(), 7), kAudioHardwareIllegalOperationError);  // not started
  EXPECT_EQ(ops().StopIO(ref, device->GetID(), 8), 0);
  EXPECT_EQ(handler->stops, 1);
  // A refused start leaves IO stopped; the next client's start asks again.
  handler->refuseNextStart = true;
  // The handler's own error must come back to the caller, and client 7 must not count as started;
  // otherwise its next StartIO would not reach the handler.
  EXPECT_EQ(ops().StartIO(ref, device->GetID(), 7), kAudioHardwareIllegalOperationError);
  EXPECT_FALSE(device->IsIORunning());
  EXPECT_EQ(ops().StartIO(ref, device->GetID(), 7), 0);
  // One start for the first two clients, one refused and one accepted make three.
  EXPECT_EQ(handler->starts, 3);
  EXPECT_TRUE(device->IsIORunning());
}

TEST_F(PlugInKitTest, IoOperationsReachTheHandlerThenVolumeAndMuteApply) {
  ASSERT_EQ(addClient(7, 4242), 0);
  AudioServerPlugInIOCycleInfo cycle{};
  // For input operations the kit hands the handler the sample time of mInputTime, so 960 must
  // arrive as its timestamp.
  cycle.mInputTime.mSampleTime = 960.0;
  float buf[480];
  ASSERT_EQ(ops().DoIOOperation(ref, device->GetID(), stream->GetID(), 7, kAudioServerPlugInIOOperationReadInput,
                                480, &cycle, buf, nullptr),
            0);
  EXPECT_EQ(handler->lastClientPid, 4242);
  EXPECT_EQ(handler->lastTimestamp, 960.0);
  // ReadInput leaves the handler's raw 0.5 in the buffer, and ProcessInput then scales that buffer
  // in place: 0.5 * 0.5 = 0.25, which is exact in float.
  stream->GetVolumeControl()->SetScalarValue(0.5f);
  ASSERT_EQ(ops().DoIOOperation(ref, device->GetID(), stream->GetID(), 7,
                                kAudioServerPlugInIOOperationProcessInput, 480, &cycle, buf, nullptr),
            0);
  EXPECT_EQ(buf[0], 0.25f);
  // Mute through the property interface, as a client would.
  const auto mute = global(kAudioBooleanControlPropertyValue);
  // A boolean control's value is a UInt32 in this interface, hence the 4 bytes passed as its size.
  const UInt32 on = 1;
  ASSERT_EQ(ops().SetPropertyData(ref, stream->GetMuteControl()->GetID(), 0, &mute, 0, nullptr, 4, &on), 0);
  ASSERT_EQ(ops().DoIOOperation(ref, device->GetID(), stream->GetID(), 7,
                                kAudioServerPlugInIOOperationProcessInput, 480, &cycle, buf, nullptr),
            0);
  // The buffer was not read afresh, so without mute the samples would now be 0.125. Checking the
  // last one shows that muting reaches the end of the buffer.
  EXPECT_EQ(buf[479], 0.0f);
  // An unknown client or stream is an error, not a crash.
  EXPECT_EQ(ops().DoIOOperation(ref, device->GetID(), stream->GetID(), 99, kAudioServerPlugInIOOperationReadInput,
                                480, &cycle, buf, nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(ops().DoIOOperation(ref, device->GetID(), 12345, 7, kAudioServerPlugInIOOperationReadInput, 480,
                                &cycle, buf, nullptr),
            kAudioHardwareBadStreamError);
  ASSERT_EQ(ops().RemoveDeviceClient(ref, device->GetID(), nullptr), kAudioHardwareIllegalOperationError);
}

TEST_F(PlugInKitTest, NotificationsReachTheHostOnlyAfterInitialize) {
  device->NotifyPropertyChanged(kAudioObjectPropertyName);
  ASSERT_FALSE(RecordingHost::heard.empty());
  // Setup may have caused notifications of its own, so only the newest entry is compared.
  EXPECT_EQ(RecordingHost::heard.back(), std::make_pair(device->GetID(), AudioObjectPropertySelector(kAudioObjectPropertyName)));
  auto context = std::make_shared<Context>();
  auto lonely = std::make_shared<Device>(context);
  // The list is shared by all hosts, so silence is shown by its size staying the same. The lonely
  // device's context was not given to a driver and has no host to tell.
  const size_t before = RecordingHost::heard.size();
  lonely->NotifyPropertyChanged(kAudioObjectPropertyName);
  EXPECT_EQ(RecordingHost::heard.size(), before);
}

TEST_F(PlugInKitTest, AnOverriddenNameIsWhatTheHostReads) {
  class Renamed : public Device {
   public:
    using Device::Device;
    std::string GetName() const override { return "Renamed (inactive)"; }
  };
  // Built on the driver's own context, which already knows the host, so adding the device after
  // Initialize can be announced.
  auto renamed = std::make_shared<Renamed>(driver->GetContext());
  driver->GetPlugIn()->AddDevice(renamed);
  CFStringRef s = nullptr;
  UInt32 got = 0;
  const auto a = global(kAudioObjectPropertyName);
  ASSERT_EQ(ops().GetPropertyData(ref, renamed->GetID(), 0, &a, 0, nullptr, sizeof s, &got, &s), 0);
  EXPECT_EQ(nv::audio::cfStringText(s), "Renamed (inactive)");
  CFRelease(s);
  // Reading the name notifies nobody, so the newest entry is still the one from AddDevice: the
  // plug-in object reports that its owned objects changed.
  EXPECT_EQ(RecordingHost::heard.back(), std::make_pair(AudioObjectID(kAudioObjectPlugInObject),
                                                        AudioObjectPropertySelector(kAudioObjectPropertyOwnedObjects)));
}

// ---- Bundles ----

class BundleTest : public nv::test::SysRootTest {
 protected:
  // Writes the directories and Info.plist but no binary; a test that loads the bundle copies one
  // in. The default extra supplies the version, and passing an empty string leaves that key out.
  std::filesystem::path writeBundle(const std::string& name, const std::string& typesXml,
                                    const std::string& extra = "<key>CFBundleVersion</key><string>3.2</string>") {
    const auto bundle = nv::sysroot::resolve("/Library/Audio/Plug-Ins/HAL/" + name + ".driver");
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anyone reads it.
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>com.test.driver</string>" << extra
        << "<key>CFBundleExecutable</key><string>" << name << "</string>"
        << "<key>CFPlugInFactories</key><dict><key>F1</key><string>TestDriverEntryPoint</string></dict>"
        << "<key>CFPlugInTypes</key><dict>" << typesXml << "</dict></dict></plist>";
    return bundle;
  }
};

TEST_F(BundleTest, InfoPlistMustDeclareAnAudioServerPlugInFactory) {
  nv::audio::server::BundleInfo info;
  std::string error;
  // Type keys compare without regard to case.
  auto good = writeBundle("Good", "<key>443abab8-e7b3-491a-b985-beb9187030db</key><array><string>f1</string></array>");
  // The factory is declared as F1 but listed here as f1, so the match between type and factory
  // ignores case too.
  ASSERT_TRUE(nv::audio::server::readBundleInfo(good, &info, &error)) << error;
  EXPECT_EQ(info.factoryFunction, "TestDriverEntryPoint");
  EXPECT_EQ(info.version, "3.2");
  // No file exists at this path: the binary's location is derived from CFBundleExecutable, and
  // reading the info does not require the binary.
  EXPECT_EQ(info.binary, good / "Contents" / "MacOS" / "Good");
  auto other = writeBundle("Other", "<key>00000000-0000-0000-0000-000000000000</key><array><string>F1</string></array>");
  EXPECT_FALSE(nv::audio::server::readBundleInfo(other, &info, &error));
  EXPECT_EQ(error, "no factory for the AudioServerPlugIn type");
  auto noVersion = writeBundle("NoVersion", "<key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key><array><string>F1</string></array>", "");
  EXPECT_FALSE(nv::audio::server::readBundleInfo(noVersion, &info, &error));
  EXPECT_FALSE(nv::audio::server::readBundleInfo(sys.root() / "missing.driver", &info, &error));
  // Good, Other and NoVersion are all found, although two of them were refused above: the search
  // does not judge the Info.plist. The missing bundle was not written, so it does not count.
  EXPECT_EQ(nv::audio::server::findPlugInBundles().size(), 3u);
}

TEST_F(BundleTest, FactoryAnswersOnlyTheAudioServerPlugInTypeAndOnce) {
  // RTLD_NOW resolves the plug-in's functions at load, so a missing one fails here and not in a
  // later call. RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
  void* handle = dlopen(NV_TEST_AUDIO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(dlsym(handle, "TestDriverEntryPoint"));
  ASSERT_NE(factory, nullptr);
  CFUUIDRef otherType = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  EXPECT_EQ(factory(nullptr, otherType), nullptr);
  void* first = factory(nullptr, kAudioServerPlugInTypeUUID);
  ASSERT_NE(first, nullptr);
  // A second request must return the same driver, not build another one.
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInTypeUUID), first);
  // Only the factory is exported; the kit inside stays private to the shared object.
  EXPECT_EQ(dlsym(handle, "CFRetain"), nullptr);
}

TEST_F(BundleTest, LoaderVerifiesInitialisesAndListsTheDriversDevices) {
  const nv::codesign::test::TestPki pki;
  pki.trust(true);
  auto bundle = writeBundle("Kit", "<key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key><array><string>F1</string></array>");
  const auto binary = bundle / "Contents" / "MacOS" / "Kit";
  // Copied under the name that CFBundleExecutable gives. It carries no accepted signature yet, so
  // the first load must fail at the signature check.
  std::filesystem::copy_file(NV_TEST_AUDIO_PLUGIN, binary);
  std::string error;
  EXPECT_EQ(nv::audio::server::LoadedPlugIn::load(bundle, nullptr, &error), nullptr);
  EXPECT_NE(error.find("signature refused"), std::string::npos) << error;
  // Signed under another identifier than the bundle's: refused as well.
  ASSERT_TRUE(nv::codesign::signFile(binary, "com.other.driver", pki.developer(), &error)) << error;
  EXPECT_EQ(nv::audio::server::LoadedPlugIn::load(bundle, nullptr, &error), nullptr);
  // The key and the file are the same as in the refused attempt; only the identifier now equals
  // CFBundleIdentifier, so that match decides.
  ASSERT_TRUE(nv::codesign::signFile(binary, "com.test.driver", pki.developer(), &error)) << error;
  // The callback holds a reference to this list, so it is declared before the plug-in and outlives
  // it.
  std::vector<AudioObjectID> changed;
  auto p = nv::audio::server::LoadedPlugIn::load(
      bundle, [&](nv::audio::server::LoadedPlugIn*, AudioObjectID obj, auto) { changed.push_back(obj); }, &error);
  ASSERT_NE(p, nullptr) << error;
  const auto ids = p->deviceIDs();
  ASSERT_EQ(ids.size(), 1u);
  auto dev = nv::audio::server::PlugInDevice::create(*p, ids[0]);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->uid(), "com.test.device.mic");
  EXPECT_EQ(dev->inputChannels(), 1u);
  EXPECT_EQ(dev->outputChannels(), 0u);
  EXPECT_TRUE(dev->canBeDefault(true));
}

}  // namespace
}  // namespace aspl
