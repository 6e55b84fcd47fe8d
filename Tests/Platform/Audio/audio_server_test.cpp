// The audio server as a real process (running as _coreaudiod) in a temporary system root, driven
// through the client library from this process and through the tools from others.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "Platform/Audio/Base/wire.h"
#include "Platform/Console/console_user.h"
#include "audio_server_fixture.h"
#include "audio_test_env.h"
#include "raw_socket.h"

namespace nv::audio::test {
namespace {

constexpr const char* kPlugInDeviceUID = "com.test.device.mic";

nlohmann::json inputDevice(const std::string& uid, nlohmann::json source, int channels = 1) {
  return {{"uid", uid}, {"name", "Mic " + uid}, {"direction", "input"}, {"transport", "usb"},
          {"rate", 48000}, {"channels", channels}, {"source", std::move(source)}};
}

float rampSample(uint64_t t) { return float(t % 1000) / 1000.0f; }

std::vector<float> seededNoise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

AudioObjectPropertyAddress global(AudioObjectPropertySelector s) {
  return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

class AudioServerProcessTest : public AudioServerTest {};

TEST_F(AudioServerProcessTest, PlugInLoadedThroughItsFactoryPublishesItsDeviceAndCustomProperties) {
  writeDevices({{"devices", {inputDevice("builtin", {{"type", "silence"}})}}});
  installTestPlugIn("TestDriver");
  startServer();

  const AudioObjectID dev = deviceWithUID(kPlugInDeviceUID);
  ASSERT_NE(dev, 0u) << serverLog();
  EXPECT_EQ(readString(dev, kAudioObjectPropertyName), "Test Ramp Microphone");
  EXPECT_EQ(readString(dev, kAudioObjectPropertyManufacturer), "Test");
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeVirtual);
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyDeviceIsAlive), 1u);
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);

  const AudioObjectPropertyAddress fmt{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0};
  AudioStreamBasicDescription asbd{};
  UInt32 size = sizeof asbd;
  ASSERT_EQ(AudioObjectGetPropertyData(dev, &fmt, 0, nullptr, &size, &asbd), 0);
  EXPECT_EQ(asbd.mSampleRate, 48000.0);
  EXPECT_EQ(asbd.mChannelsPerFrame, 1u);
  EXPECT_TRUE(asbd.mFormatFlags & kAudioFormatFlagIsFloat);

  // The plug-in's custom properties, read and written from this process.
  const auto cust = global(kAudioObjectPropertyCustomPropertyInfoList);
  AudioServerPlugInCustomPropertyInfo infos[8]{};
  size = sizeof infos;
  ASSERT_EQ(AudioObjectGetPropertyData(dev, &cust, 0, nullptr, &size, infos), 0);
  ASSERT_EQ(size, 5 * sizeof(AudioServerPlugInCustomPropertyInfo));
  EXPECT_EQ(infos[3].mSelector, nvFourCC("tval"));
  EXPECT_EQ(infos[3].mPropertyDataType, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList);
  EXPECT_EQ(readCustomInt(dev, nvFourCC("tval")), 42);
  const auto tval = global(nvFourCC("tval"));
  Boolean settable = 0;
  ASSERT_EQ(AudioObjectIsPropertySettable(dev, &tval, &settable), 0);
  EXPECT_TRUE(settable);
  int32_t value = 55;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
  EXPECT_EQ(AudioObjectSetPropertyData(dev, &tval, 0, nullptr, sizeof n, &n), 0);
  CFRelease(n);
  EXPECT_EQ(readCustomInt(dev, nvFourCC("tval")), 55);
  // Read-only custom property and an unknown selector.
  const auto tsta = global(nvFourCC("tsta"));
  ASSERT_EQ(AudioObjectIsPropertySettable(dev, &tsta, &settable), 0);
  EXPECT_FALSE(settable);
  const auto unknown = global(nvFourCC("zzzz"));
  EXPECT_FALSE(AudioObjectHasProperty(dev, &unknown));
  EXPECT_EQ(readCustomInt(dev, nvFourCC("zzzz")), std::nullopt);

  // Installing a virtual device does not make it the default input.
  EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
            deviceWithUID("builtin"));
}

struct RefusedCase {
  const char* name;
  AudioServerTest::Signing signing;
};

class PlugInSignatureTest : public AudioServerTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PlugInSignatureTest, BundleWhoseSignatureDoesNotVerifyIsNotLoaded) {
  writeDevices({{"devices", {inputDevice("builtin", {{"type", "silence"}})}}});
  installTestPlugIn("TestDriver", GetParam().signing);
  startServer();
  ASSERT_NE(deviceWithUID("builtin"), 0u);
  EXPECT_EQ(deviceWithUID(kPlugInDeviceUID), 0u);
  EXPECT_NE(serverLog().find("TestDriver.driver not loaded: signature refused"), std::string::npos)
      << serverLog();
}

INSTANTIATE_TEST_SUITE_P(Refused, PlugInSignatureTest,
                         ::testing::Values(RefusedCase{"Unsigned", AudioServerTest::Signing::Unsigned},
                                           RefusedCase{"Tampered", AudioServerTest::Signing::Tampered},
                                           RefusedCase{"UntrustedRoot", AudioServerTest::Signing::UntrustedRoot}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(AudioServerProcessTest, RecordingOfWavFedInputEqualsTheFileSamples) {
  const std::vector<float> wav = seededNoise(4800 * 3 + 7, 11);  // not a multiple of the buffer
  writeWav("/var/audio/speech.wav", wav);
  writeDevices({{"devices", {inputDevice("wavmic", {{"type", "wav"}, {"path", "/var/audio/speech.wav"}})}}});
  startServer();
  const AudioObjectID dev = deviceWithUID("wavmic");
  ASSERT_NE(dev, 0u);
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeUSB);

  Recorder rec(48000);  // one second: more than the file, so the loop is crossed
  ASSERT_EQ(rec.start(dev), 0);
  ASSERT_TRUE(rec.waitForFrames(48000, std::chrono::seconds(10)));
  rec.stop();
  ASSERT_GE(rec.firstSampleTime(), 0.0);
  const uint64_t t0 = uint64_t(rec.firstSampleTime());
  size_t mismatches = 0;
  for (size_t i = 0; i < 48000; ++i) {
    if (rec.samples()[i] != wav[(t0 + i) % wav.size()]) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u) << "first sample time " << t0;
}

TEST_F(AudioServerProcessTest, TwoClientProcessesOfOneDeviceSeeTheSameSamples) {
  writeDevices({{"devices", {inputDevice("noisy", {{"type", "noise"}, {"amplitude", 0.5}, {"seed", 9}}, 2)}}});
  startServer();
  const AudioObjectID dev = deviceWithUID("noisy");
  ASSERT_NE(dev, 0u);
  Recorder mine(48000 * 30, 2);  // long enough for the other process to start and finish under sanitizers
  ASSERT_EQ(mine.start(dev), 0);
  ASSERT_TRUE(mine.waitForFrames(4800));
  // The other client: the record tool in its own process, for half a second.
  const std::string out = (sys.base() / "other.wav").string();
  const ToolResult r = runTool(NV_AUDIO_RECORD, {"--device", "noisy", "--seconds", "0.5", "--out", out});
  ASSERT_EQ(r.status, 0) << r.out;
  mine.stop();
  uint64_t otherFirst = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "device=%*u first_sample_time=%lu", &otherFirst), 1) << r.out;
  int channels = 0;
  const std::vector<float> other = readWav(out, &channels);
  ASSERT_EQ(channels, 2);
  ASSERT_EQ(other.size(), 24000u * 2);
  const uint64_t myFirst = uint64_t(mine.firstSampleTime());
  ASSERT_GE(otherFirst, myFirst);
  ASSERT_LE(otherFirst + 24000, myFirst + mine.frames()) << "recordings do not overlap";
  for (size_t i = 0; i < other.size(); ++i) {
    ASSERT_EQ(other[i], mine.samples()[(otherFirst - myFirst) * 2 + i]) << "sample " << i;
  }
  EXPECT_NE(other[0], other[2]);  // really noise, not a constant
}

// Every client process numbers its IOProcs alike, so the other process's first stream and this
// one's carry the same number: its stop must end its own stream, not this one.
TEST_F(AudioServerProcessTest, AStreamThatStopsLeavesAnotherProcesssStreamOfTheSameNumberRunning) {
  writeDevices(
      {{"devices", {inputDevice("noisy", {{"type", "noise"}, {"amplitude", 0.5}, {"seed", 9}})}}});
  startServer();
  const AudioObjectID dev = deviceWithUID("noisy");
  ASSERT_NE(dev, 0u);
  ToolResult r;
  std::thread other([&] {
    r = runTool(NV_AUDIO_RECORD, {"--device", "noisy", "--seconds", "1.0", "--out",
                                  (sys.base() / "other.wav").string()});
  });
  // The other stream first, so this one's stream comes after it in the device's table.
  EXPECT_TRUE(
      eventually([&] { return readU32(dev, kAudioDevicePropertyDeviceIsRunningSomewhere) == 1u; }));
  Recorder mine(48000 * 60);
  ASSERT_EQ(mine.start(dev), 0);
  other.join();
  ASSERT_EQ(r.status, 0) << r.out;
  const uint64_t before = mine.frames();
  EXPECT_TRUE(mine.waitForFrames(before + 48000, std::chrono::seconds(30)))
      << "this process's stream ended with the other's at " << before << " frames";
  mine.stop();
}

TEST_F(AudioServerProcessTest, PlugInIOStartsWithTheFirstClientAndStopsWithTheLast) {
  installTestPlugIn("TestDriver");
  startServer();
  const AudioObjectID dev = deviceWithUID(kPlugInDeviceUID);
  ASSERT_NE(dev, 0u) << serverLog();
  EXPECT_EQ(readCustomInt(dev, nvFourCC("tsta")), 0);

  Recorder first(48000);
  ASSERT_EQ(first.start(dev), 0);
  EXPECT_EQ(readCustomInt(dev, nvFourCC("tsta")), 1);
  EXPECT_EQ(readCustomInt(dev, nvFourCC("tcli")), 1);
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
  ASSERT_TRUE(first.waitForFrames(4800));
  // The plug-in's IO callback filled the buffers, stamped with the cycle's sample time.
  const uint64_t t0 = uint64_t(first.firstSampleTime());
  for (size_t i = 0; i < 4800; ++i) ASSERT_EQ(first.samples()[i], rampSample(t0 + i)) << i;

  // A second client in another process: IO does not start again, and stays on after it left.
  std::thread other([&] {
    const ToolResult r = runTool(NV_AUDIO_RECORD, {"--device", kPlugInDeviceUID, "--seconds", "0.6",
                                                   "--out", (sys.base() / "o.wav").string()});
    EXPECT_EQ(r.status, 0) << r.out;
  });
  EXPECT_TRUE(eventually([&] { return readCustomInt(dev, nvFourCC("tcli")) == 2; })) << "second client never added";
  EXPECT_EQ(readCustomInt(dev, nvFourCC("tsta")), 1);
  other.join();
  EXPECT_TRUE(eventually([&] { return readCustomInt(dev, nvFourCC("tcli")) == 1; }));
  EXPECT_EQ(readCustomInt(dev, nvFourCC("tsto")), 0);
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);

  first.stop();
  EXPECT_EQ(readCustomInt(dev, nvFourCC("tsto")), 1);
  EXPECT_EQ(readCustomInt(dev, nvFourCC("tcli")), 0);
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);
  // A new first client starts IO again.
  Recorder again(4800);
  ASSERT_EQ(again.start(dev), 0);
  EXPECT_EQ(readCustomInt(dev, nvFourCC("tsta")), 2);
}

// Collects the notifications a listener receives.
struct Heard {
  std::mutex mutex;
  std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> events;
  static OSStatus listener(AudioObjectID obj, UInt32 n, const AudioObjectPropertyAddress* a, void* data) {
    auto* h = static_cast<Heard*>(data);
    std::lock_guard<std::mutex> lock(h->mutex);
    for (UInt32 k = 0; k < n; ++k) h->events.emplace_back(obj, a[k].mSelector);
    return 0;
  }
  bool has(AudioObjectID obj, AudioObjectPropertySelector sel) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& e : events)
      if (e.first == obj && e.second == sel) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }
};

TEST_F(AudioServerProcessTest, ListenersHearHotPlugAndDefaultInputChanges) {
  writeDevices({{"devices", {inputDevice("a", {{"type", "silence"}})}}});
  startServer();
  const AudioObjectID a = deviceWithUID("a");
  ASSERT_NE(a, 0u);
  Heard heard;
  const auto list = global(kAudioHardwarePropertyDevices);
  const auto defIn = global(kAudioHardwarePropertyDefaultInputDevice);
  const auto alive = global(kAudioDevicePropertyDeviceIsAlive);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &list, &Heard::listener, &heard), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &defIn, &Heard::listener, &heard), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(a, &alive, &Heard::listener, &heard), 0);
  // A block listener with a wildcard selector on the system object hears the same changes.
  std::atomic<int> blockCalls{0};
  auto block = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
      [&](UInt32, const AudioObjectPropertyAddress*) { blockCalls.fetch_add(1); });
  const AudioObjectPropertyAddress any{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                       kAudioObjectPropertyElementWildcard};
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &any, nullptr, block), 0);

  // Plug in "b" and make it the default input.
  writeDevices({{"default_input", "b"},
                {"devices", {inputDevice("a", {{"type", "silence"}}), inputDevice("b", {{"type", "tone"}})}}});
  ASSERT_EQ(nv::audio::requestServerReload(), 0);
  ASSERT_TRUE(eventually([&] { return heard.has(kAudioObjectSystemObject, kAudioHardwarePropertyDevices); }));
  ASSERT_TRUE(eventually([&] { return heard.has(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice); }));
  const AudioObjectID b = deviceWithUID("b");
  ASSERT_NE(b, 0u);
  EXPECT_EQ(devices(), (std::vector<AudioObjectID>{a, b}));
  EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), b);
  EXPECT_TRUE(eventually([&] { return blockCalls.load() >= 2; }));

  // Unplug "a" while a client records from it: its listeners hear it die, the list shrinks.
  Recorder rec(48000);
  ASSERT_EQ(rec.start(a), 0);
  heard.clear();
  writeDevices({{"devices", {inputDevice("b", {{"type", "tone"}})}}});
  ASSERT_EQ(nv::audio::requestServerReload(), 0);
  ASSERT_TRUE(eventually([&] { return heard.has(a, kAudioDevicePropertyDeviceIsAlive); }));
  ASSERT_TRUE(eventually([&] { return heard.has(kAudioObjectSystemObject, kAudioHardwarePropertyDevices); }));
  EXPECT_EQ(devices(), (std::vector<AudioObjectID>{b}));
  EXPECT_EQ(readU32(a, kAudioDevicePropertyDeviceIsAlive), std::nullopt);
  rec.stop();

  // A client may set the default input itself; a removed listener hears nothing more.
  ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &list, &Heard::listener, &heard), 0);
  heard.clear();
  writeDevices({{"devices", {inputDevice("b", {{"type", "tone"}}), inputDevice("c", {{"type", "silence"}})}}});
  ASSERT_EQ(nv::audio::requestServerReload(), 0);
  const AudioObjectID c = deviceWithUID("c");
  ASSERT_NE(c, 0u);
  ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defIn, 0, nullptr, sizeof c, &c), 0);
  ASSERT_TRUE(eventually([&] { return heard.has(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice); }));
  EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), c);
  EXPECT_FALSE(heard.has(kAudioObjectSystemObject, kAudioHardwarePropertyDevices));
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &any, nullptr, block), 0);
  // `heard` goes with this scope: nothing may call into it afterwards.
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &defIn, &Heard::listener, &heard), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListener(a, &alive, &Heard::listener, &heard), 0);
  // Removing what is not registered is an error.
  EXPECT_NE(AudioObjectRemovePropertyListener(a, &alive, &Heard::listener, &heard), 0);
}

// A local user's program that asks and never reads its replies must not hold the server's loop
// (every other client waits on it): the replies wait in its queue, and past a bound it is dropped.
TEST_F(AudioServerProcessTest, AClientThatNeverReadsStallsNobodyAndIsDropped) {
  writeDevices({{"devices", {inputDevice("a", {{"type", "silence"}})}}});
  startServer();
  ASSERT_EQ(devices().size(), 1u);
  const int hostile = nv::test::rawConnect(wire::serverSocketPath());
  ASSERT_GE(hostile, 0);
  nlohmann::json ask = {{"id", 1}, {"op", "get"}, {"obj", kAudioObjectSystemObject},
                        {"addr", wire::encodeAddress(global(kAudioHardwarePropertyDevices))}};
  const std::string text = ask.dump();
  const std::vector<uint8_t> packet(text.begin(), text.end());
  // Sends until `count` requests went out or the server cut the connection, within `limit`
  // (a loaded machine serves a flood slowly: the limit is only there so that a fault ends).
  int sent = 0;
  bool dropped = false;
  auto flood = [&](int count, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (sent < count && !dropped && std::chrono::steady_clock::now() < until) {
      nv::test::RawSent r = nv::test::rawSendPacket(hostile, packet, -1, false);
      if (r == nv::test::RawSent::Sent) ++sent;
      if (r == nv::test::RawSent::Broken) dropped = true;
      if (r == nv::test::RawSent::Full) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  flood(1000, std::chrono::seconds(10));
  EXPECT_EQ(devices().size(), 1u);  // others are served meanwhile
  // On until the server cuts it: the bound is far below this.
  flood(std::numeric_limits<int>::max(), std::chrono::seconds(60));
  EXPECT_TRUE(dropped || nv::test::closedByPeer(hostile)) << sent << " requests sent";
  EXPECT_TRUE(eventually([&] { return serverLog().find("does not read; dropped") != std::string::npos; }))
      << serverLog();
  EXPECT_EQ(devices().size(), 1u);
  ::close(hostile);
}

// The console user (nuvrotest, or NUVRO_TEST_USER) is at the console.
uid_t putTestUserAtConsole() {
  const char* name = std::getenv("NUVRO_TEST_USER");
  const passwd* pw = ::getpwnam(name != nullptr ? name : "nuvrotest");
  if (pw == nullptr || !nv::console::setConsoleUser(pw->pw_name)) return 0;
  return pw->pw_uid;
}

// A raw client of the server running as uid in a child process. It sends the requests in turn
// ("id" filled in), reports each one's status (-1: no answer) and keeps its connection, with
// whatever it started, until the object goes.
class ClientAs {
 public:
  ClientAs(uid_t uid, const std::vector<nlohmann::json>& requests) : count_(requests.size()) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      const int fd = nv::test::rawConnect(wire::serverSocketPath());
      uint64_t id = 0;
      for (nlohmann::json m : requests) {
        m["id"] = ++id;
        OSStatus st = -1;
        if (fd >= 0 && wire::sendMessage(fd, m) == 0) {
          nlohmann::json r;
          std::vector<int> fds;
          while (wire::recvMessage(fd, &r, &fds) == 1) {
            for (int d : fds) ::close(d);
            fds.clear();
            if (r.value("re", uint64_t(0)) == id) {
              st = r.value("st", OSStatus(-1));
              break;
            }
          }
        }
        (void)!::write(report[1], &st, sizeof st);
      }
      for (;;) ::pause();  // holding on until the parent ends it
    }
    ::close(report[1]);
    report_ = report[0];
  }
  ~ClientAs() {
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for every request's status.
  std::vector<OSStatus> statuses() {
    std::vector<OSStatus> out;
    OSStatus st = 0;
    while (out.size() < count_ && ::read(report_, &st, sizeof st) == ssize_t(sizeof st))
      out.push_back(st);
    return out;
  }

 private:
  size_t count_;
  pid_t pid_ = -1;
  int report_ = -1;
};

nlohmann::json setDefaultRequest(AudioObjectPropertySelector which, AudioObjectID device) {
  wire::Value v;
  v.u32 = {device};
  return {{"op", "set"},
          {"obj", kAudioObjectSystemObject},
          {"addr", wire::encodeAddress(global(which))},
          {"v", wire::encodeValue(v)}};
}

// Another account records neither a physical microphone nor a driver's microphone, and changes
// no default device; the console user's programs do all of it.
TEST_F(AudioServerProcessTest, OnlyTheConsoleRecordsAndChangesTheDefaults) {
  const uid_t console = putTestUserAtConsole();
  ASSERT_NE(console, 0u) << "the console test user is missing; run tools/bootstrap.sh";
  constexpr uid_t kNobody = 65534;
  for (const auto& p : {sys.base(), sys.root(), sys.home()}) ::chmod(p.c_str(), 0755);
  const auto outDir = sys.root() / "var" / "out";
  std::filesystem::create_directories(outDir);
  std::filesystem::permissions(outDir,
                               std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  installTestPlugIn("TestDriver");
  writeDevices({{"default_input", "mic"},
                {"default_output", "spk"},
                {"devices",
                 {inputDevice("mic", {{"type", "silence"}}),
                  inputDevice("other", {{"type", "silence"}}),
                  {{"uid", "spk"},
                   {"name", "Speakers"},
                   {"direction", "output"},
                   {"channels", 1},
                   {"sink", {{"type", "wav"}, {"path", "/var/out/spk.wav"}}}},
                  {{"uid", "spk2"},
                   {"name", "Speakers 2"},
                   {"direction", "output"},
                   {"channels", 1},
                   {"sink", {{"type", "wav"}, {"path", "/var/out/spk2.wav"}}}}}}});
  startServer();
  const AudioObjectID mic = deviceWithUID("mic"), other = deviceWithUID("other");
  const AudioObjectID spk = deviceWithUID("spk"), spk2 = deviceWithUID("spk2");
  ASSERT_TRUE(eventually([&] { return deviceWithUID(kPlugInDeviceUID) != 0; }));
  ASSERT_NE(other, 0u);
  ASSERT_NE(spk2, 0u);

  struct Row {
    const char* who;
    uid_t uid;
    const char* device;
    bool records;
  };
  const Row recordings[] = {
      {"nobody, the physical microphone", kNobody, "mic", false},
      {"nobody, the driver's microphone", kNobody, kPlugInDeviceUID, false},
      {"the console user, the physical microphone", console, "mic", true},
      {"the console user, the driver's microphone", console, kPlugInDeviceUID, true},
  };
  for (const Row& r : recordings) {
    const std::string out = (outDir / (std::to_string(r.uid) + "-" + r.device + ".wav")).string();
    const ToolResult t =
        runTool(NV_AUDIO_RECORD, {"--device", r.device, "--seconds", "0.1", "--out", out}, r.uid);
    EXPECT_EQ(t.status == 0, r.records) << r.who << ": " << t.out;
    EXPECT_EQ(std::filesystem::exists(out), r.records) << r.who;
  }

  struct Change {
    const char* who;
    uid_t uid;
    bool changes;
  };
  const Change changes[] = {{"nobody", kNobody, false}, {"the console user", console, true}};
  for (const Change& c : changes) {
    const AudioObjectID wantIn =
        readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice) == mic ? other
                                                                                           : mic;
    const AudioObjectID wantOut =
        readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice) == spk ? spk2
                                                                                            : spk;
    ClientAs client(c.uid, {setDefaultRequest(kAudioHardwarePropertyDefaultInputDevice, wantIn),
                            setDefaultRequest(kAudioHardwarePropertyDefaultOutputDevice, wantOut)});
    const std::vector<OSStatus> st = client.statuses();
    ASSERT_EQ(st.size(), 2u) << c.who;
    EXPECT_EQ(st[0] == 0, c.changes) << c.who;
    EXPECT_EQ(st[1] == 0, c.changes) << c.who;
    EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice) == wantIn,
              c.changes)
        << c.who;
    EXPECT_EQ(
        readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice) == wantOut,
        c.changes)
        << c.who;
  }
}

// One connection, and one account over several, start only a share of a device's streams: after
// the console user's programs asked for every slot, root still records.
TEST_F(AudioServerProcessTest, NoAccountTakesEveryStreamOfADevice) {
  const uid_t console = putTestUserAtConsole();
  ASSERT_NE(console, 0u) << "the console test user is missing; run tools/bootstrap.sh";
  for (const auto& p : {sys.base(), sys.root(), sys.home()}) ::chmod(p.c_str(), 0755);
  writeDevices({{"devices", {inputDevice("mic", {{"type", "silence"}})}}});
  startServer();
  const AudioObjectID mic = deviceWithUID("mic");
  ASSERT_NE(mic, 0u);
  std::vector<nlohmann::json> grab{{{"op", "ioproc_create"}, {"dev", mic}}};
  for (uint64_t token = 1; token <= 64; ++token)
    grab.push_back({{"op", "start"}, {"dev", mic}, {"token", token}});
  std::vector<std::unique_ptr<ClientAs>> clients;
  size_t started = 0;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<ClientAs>(console, grab));
    const std::vector<OSStatus> st = clients.back()->statuses();
    ASSERT_EQ(st.size(), grab.size());
    EXPECT_EQ(st[0], 0) << "the console user may use the microphone";
    started += size_t(std::count(st.begin() + 1, st.end(), 0));
  }
  EXPECT_GT(started, 0u);
  EXPECT_LT(started, 64u);
  Recorder rec(4800);
  ASSERT_EQ(rec.start(mic), 0) << serverLog();
  EXPECT_TRUE(rec.waitForFrames(4800));
  rec.stop();
}

// Connections are counted per process and per user, not in one pool that one program can fill.
TEST_F(AudioServerProcessTest, OneProgramCannotTakeEveryConnection) {
  writeDevices({{"devices", {inputDevice("mic", {{"type", "silence"}})}}});
  startServer();
  ASSERT_EQ(devices().size(), 1u);  // this process's library connection is one
  std::vector<int> held;
  bool refused = false;
  for (int i = 0; i < 300 && !refused; ++i) {
    const int fd = nv::test::rawConnect(wire::serverSocketPath());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    refused = !nv::test::quietFor(fd, 20);  // the server closed it at once
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(held.size(), 16u);  // fifteen more for this process, the sixteenth closed
  // Another program still gets in.
  const std::string out = sys.base() / "other.wav";
  const ToolResult r = runTool(NV_AUDIO_RECORD, {"--device", "mic", "--seconds", "0.1", "--out", out});
  EXPECT_EQ(r.status, 0) << r.out << serverLog();
  for (int fd : held) ::close(fd);
}

TEST_F(AudioServerProcessTest, SighupRereadsDevicesJson) {
  writeDevices({{"devices", {inputDevice("a", {{"type", "silence"}})}}});
  startServer();
  ASSERT_EQ(devices().size(), 1u);
  writeDevices({{"devices", {inputDevice("a", {{"type", "silence"}}), inputDevice("z", {{"type", "silence"}})}}});
  ::kill(serverPid(), SIGHUP);
  EXPECT_TRUE(eventually([] { return devices().size() == 2; }));
  // A broken file changes nothing.
  sys.writeSystemFile("/etc/nuvro-audio/devices.json", "{\"devices\": [ {\"uid\": 7} ]}");
  ::kill(serverPid(), SIGHUP);
  EXPECT_TRUE(eventually([&] { return serverLog().find("devices.json refused") != std::string::npos; }));
  EXPECT_EQ(devices().size(), 2u);
}

TEST_F(AudioServerProcessTest, AfterSigtermTheServerStartsAgainAndClientsReconnect) {
  const std::vector<float> wav = seededNoise(48000, 5);
  writeWav("/var/audio/loop.wav", wav);
  writeDevices({{"devices", {inputDevice("wavmic", {{"type", "wav"}, {"path", "/var/audio/loop.wav"}})}}});
  installTestPlugIn("TestDriver");
  startServer();
  const AudioObjectID dev = deviceWithUID("wavmic");
  const AudioObjectID plug = deviceWithUID(kPlugInDeviceUID);
  ASSERT_NE(dev, 0u);
  ASSERT_NE(plug, 0u);
  Heard heard;
  const auto list = global(kAudioHardwarePropertyDevices);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &list, &Heard::listener, &heard), 0);
  Recorder rec(48000 * 4);
  ASSERT_EQ(rec.start(dev), 0);
  ASSERT_TRUE(rec.waitForFrames(4800));

  EXPECT_EQ(stopServer(), 0) << serverLog();
  EXPECT_TRUE(eventually([] { return !nv::audio::clientConnected(); }));
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyDeviceIsAlive), std::nullopt);  // not running: an error
  const uint64_t before = rec.callbacks();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec.callbacks(), before);  // no buffers while the server is away

  startServer();
  ASSERT_TRUE(eventually([] { return nv::audio::clientConnected(); }));
  // Same devices under the same IDs, listeners told to re-read, the IOProc runs again.
  EXPECT_EQ(deviceWithUID("wavmic"), dev);
  EXPECT_EQ(deviceWithUID(kPlugInDeviceUID), plug);
  EXPECT_TRUE(eventually([&] { return heard.has(kAudioObjectSystemObject, kAudioHardwarePropertyDevices); }));
  EXPECT_TRUE(eventually([&] { return rec.callbacks() > before + 5; })) << serverLog();
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
  EXPECT_EQ(readCustomInt(plug, nvFourCC("tval")), 42);
  rec.stop();
  EXPECT_EQ(readU32(dev, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &list, &Heard::listener, &heard), 0);
}

TEST_F(AudioServerProcessTest, PlayedWavReachesTheOutputDevicesFile) {
  std::vector<float> tone(9600);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i) * 0.05f) + 0.01f;
  const std::string in = writeWav("/var/audio/tone.wav", tone);
  const auto outDir = sys.root() / "var" / "out";
  std::filesystem::create_directories(outDir);
  std::filesystem::permissions(outDir, std::filesystem::perms::all);
  writeDevices({{"devices",
                 {{{"uid", "spk"}, {"name", "Speakers"}, {"direction", "output"}, {"channels", 1},
                   {"sink", {{"type", "wav"}, {"path", "/var/out/spk.wav"}}}}}}});
  startServer();
  const ToolResult r = runTool(NV_AUDIO_PLAY, {"--in", in});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(stopServer(), 0);  // closes the file
  const std::vector<float> out = readWav((outDir / "spk.wav").string());
  // Every sample of the tone reaches the device, in order. The tone is never exactly zero, so
  // zeros are the device's own silence: before the player starts, after it stops, and in a cycle
  // the player missed on a loaded machine (the server plays silence rather than wait for it).
  ASSERT_EQ(std::count(tone.begin(), tone.end(), 0.0f), 0);
  std::vector<float> played;
  for (float v : out) {
    if (v != 0.0f) played.push_back(v);
  }
  ASSERT_EQ(played.size(), tone.size()) << "samples lost or repeated";
  for (size_t i = 0; i < tone.size(); ++i) ASSERT_EQ(played[i], tone[i]) << i;
}

}  // namespace
}  // namespace nv::audio::test

namespace nv::audio::test {
namespace {

// The processes whose parent is `parent` and whose executable is `exe` (by /proc).
std::vector<pid_t> childrenRunning(pid_t parent, const std::string& exe) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    std::error_code ec;
    if (ppid == parent && state != 'Z' && std::filesystem::read_symlink(e.path() / "exe", ec) == exe)
      found.push_back(pid_t(std::stoi(name)));
  }
  return found;
}

TEST_F(AudioServerProcessTest, UnderTheServiceManagerTheServerComesBackAfterSigterm) {
  writeDevices({{"devices", {inputDevice("mic", {{"type", "tone"}})}}});
  sys.writeSystemFile("/Library/LaunchDaemons/com.apple.audio.coreaudiod.plist",
                      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                  "<key>Label</key><string>com.apple.audio.coreaudiod</string>"
                                  "<key>ProgramArguments</key><array><string>") +
                          NV_COREAUDIOD +
                          "</string></array><key>KeepAlive</key><true/><key>RunAtLoad</key><true/>"
                          "<key>ThrottleInterval</key><real>0.2</real></dict></plist>\n");
  const pid_t manager = spawnServer(NV_LAUNCHD, (sys.base() / "launchd.log").string());
  ASSERT_GT(manager, 0);
  struct StopManager {
    pid_t pid;
    ~StopManager() {
      const std::vector<pid_t> servers = childrenRunning(pid, NV_COREAUDIOD);
      terminateServer(pid);
      for (pid_t s : servers) {
        if (::kill(s, SIGTERM) == 0) eventually([s] { return ::kill(s, 0) != 0; });
      }
    }
  } stopManager{manager};
  ASSERT_TRUE(eventually([] { return deviceWithUID("mic") != 0; }, std::chrono::seconds(10)));
  const AudioObjectID mic = deviceWithUID("mic");
  Recorder rec(48000 * 30);
  ASSERT_EQ(rec.start(mic), 0);
  ASSERT_TRUE(rec.waitForFrames(4800));

  const std::vector<pid_t> first = childrenRunning(manager, NV_COREAUDIOD);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0], SIGTERM), 0);
  ASSERT_TRUE(eventually([&] {
    const auto now = childrenRunning(manager, NV_COREAUDIOD);
    return now.size() == 1 && now[0] != first[0];
  }, std::chrono::seconds(10)));
  const uint64_t before = rec.callbacks();
  EXPECT_TRUE(eventually([&] { return rec.callbacks() > before + 5; }, std::chrono::seconds(10)));
  EXPECT_EQ(deviceWithUID("mic"), mic);
  rec.stop();
}

}  // namespace
}  // namespace nv::audio::test
