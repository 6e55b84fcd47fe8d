// The driver in a whole system: the broker and the audio server run as processes in a temporary
// system root (the server signed as the platform's audio server and running as _coreaudiod, the
// driver bundle installed and signed), the test plays the daemon by writing a known signal into
// the output ring, and recorders in other processes open "Nuvro Microphone".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Broker/active_record.h"
#include "Broker/ring_format.h"
#include "Broker/runfiles.h"
#include "Platform/Audio/Client/audio_hardware.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/SysRoot/sysroot.h"
#include "broker_fixture.h"
#include "driver_log.h"
#include "eventually.h"

namespace nv::driver::test {
namespace {

namespace fs = std::filesystem;
using nv::test::ChildProcess;
using std::chrono::milliseconds;

constexpr const char* kServerPath = "/usr/sbin/nuvro-coreaudiod";
constexpr const char* kBundlePath = "/Library/Audio/Plug-Ins/HAL/Nuvro.driver";
constexpr const char* kDeviceUID = "com.nuvro.device.mic";

// The test signal: sample n is 0.25 + (n mod 65536) / 2^18, exact in float and never zero, so a
// recording tells its sample numbers (mod 65536) and shows every gap or silence.
float signal(uint64_t n) { return 0.25f + float(n % 65536) / 262144.0f; }
int64_t signalIndex(float v) {
  if (v < 0.25f || v >= 0.5f) return -1;
  return int64_t(std::lround((double(v) - 0.25) * 262144.0));
}

using nv::test::eventually;

std::string activeOutName() {
  std::ifstream in(nv::sysroot::resolve(kNVActiveFilePath));
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  uint32_t abi = 0;
  char cap[64];
  char out[64];
  if (nv_active_json_parse(s.data(), s.size(), &abi, cap, sizeof cap, out, sizeof out) != 0)
    return "";
  return out;
}

// Plays the daemon's writer: one hop every 10 ms on the monotonic clock, the heartbeat every five
// hops while beating; can move to another ring, and can jump ahead to lap the reader. It is never
// moved ahead to give the driver slack: the driver's own start margin must do.
class RingWriter {
 public:
  RingWriter() = default;
  ~RingWriter() { stop(); }

  // Takes fd: a read-write descriptor of the output ring, as the daemon gets it.
  bool open(int fd) {
    if (fd < 0) return false;
    NVRingHeader* h = nullptr;
    const bool ok = nv_ring_map(fd, 250048, true, &h) == 0;
    ::close(fd);
    if (!ok) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (header_ != nullptr) old_.push_back(header_);
    header_ = h;
    return true;
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (NVRingHeader* h : old_) nv_ring_unmap(h, 250048);
    old_.clear();
    if (header_ != nullptr) nv_ring_unmap(header_, 250048);
    header_ = nullptr;
  }
  void setBeating(bool beating) { beating_.store(beating); }
  // Hops written on the clock so far (the jumps not counted): the time the writer has run.
  uint64_t ticks() const { return ticks_.load(); }
  void jump(uint32_t hops) { jump_.store(hops); }
  void setAttachedPid(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    header_->attached_pid.store(uint32_t(pid));
  }

 private:
  void writeHop(NVRingHeader* h) {
    const uint64_t index = h->write_index.load(std::memory_order_acquire);
    float* slot = nv_ring_slot(h, index);
    for (uint32_t i = 0; i < kNVRingFrameSamps; ++i) slot[i] = signal(sample_++);
    h->write_index.store(index + 1, std::memory_order_release);
  }
  void run() {
    // Real time, as the daemon's DSP thread gets it: a writer starved by the machine's load
    // would leave gaps that are not the driver's.
    sched_param sp{};
    sp.sched_priority = 40;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint64_t hops = 0;
    while (!stop_.load()) {
      next.tv_nsec += 10000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (header_ == nullptr) continue;
      for (uint32_t k = jump_.exchange(0); k > 0; --k) writeHop(header_);
      writeHop(header_);
      ticks_.fetch_add(1);
      if (++hops % 5 == 0 && beating_.load())
        header_->heartbeat.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::mutex mutex_;
  NVRingHeader* header_ = nullptr;  // guarded by mutex_
  std::vector<NVRingHeader*> old_;  // guarded by mutex_
  uint64_t sample_ = 0;             // writer thread only
  std::atomic<bool> stop_{false};
  std::atomic<bool> beating_{true};
  std::atomic<uint32_t> jump_{0};
  std::atomic<uint64_t> ticks_{0};
  std::thread thread_;
};

struct Recording {
  double firstSampleTime = -1;
  std::vector<float> samples;
};

// nuvro-audio-record in its own process, recording "Nuvro Microphone" into a WAV file.
class Recorder {
 public:
  Recorder(const std::string& name, double seconds)
      : path_(nv::sysroot::resolve("/" + name + ".wav")),
        process_(NV_AUDIO_RECORD,
                 {"-d", kDeviceUID, "-s", std::to_string(seconds), "-o", path_.string()},
                 ChildProcess::Options{0, 0, true}) {}
  pid_t pid() const { return process_.pid(); }
  // Ends the recording early; finish() then reads what it got.
  void stop() { process_.signal(SIGINT); }
  // Waits for the recorder to finish and reads what it recorded; why() tells a failure.
  std::optional<Recording> finish(milliseconds timeout) {
    const std::optional<std::string> line = process_.readLine(timeout);
    const std::optional<int> status = process_.waitExit(milliseconds(30000));
    why_ = "exit " + (status ? std::to_string(*status) : std::string("none")) + ", output \"" +
           line.value_or("") + "\"";
    for (const std::string& l : process_.stderrLines()) why_ += "\n" + l;
    if (!line || !status || *status != 0) return std::nullopt;
    Recording r;
    const auto at = line->find("first_sample_time=");
    if (at == std::string::npos) return std::nullopt;
    r.firstSampleTime = std::stod(line->substr(at + 18));
    SF_INFO info{};
    SNDFILE* f = sf_open(path_.c_str(), SFM_READ, &info);
    if (f == nullptr) return std::nullopt;
    r.samples.resize(size_t(info.frames));
    r.samples.resize(size_t(sf_readf_float(f, r.samples.data(), info.frames)));
    sf_close(f);
    return r;
  }
  const std::string& why() const { return why_; }

 private:
  fs::path path_;
  ChildProcess process_;
  std::string why_;
};

// Index of the first sample from which the recording is not consecutive, or size() when all are.
size_t firstBreak(const std::vector<float>& v, size_t from = 0) {
  for (size_t i = from; i < v.size(); ++i) {
    const int64_t k = signalIndex(v[i]);
    if (k < 0) return i;
    if (i > from && k != (signalIndex(v[i - 1]) + 1) % 65536) return i;
  }
  return v.size();
}

// Where a recording first breaks and how: the sample before, the length of the run of samples not
// of the signal, and the sample after it.
std::string describeBreak(const std::vector<float>& v) {
  const size_t i = firstBreak(v);
  if (i == v.size()) return "no break";
  size_t j = i;
  while (j < v.size() && signalIndex(v[j]) < 0) ++j;
  std::ostringstream out;
  out << "break at " << i << " of " << v.size() << ": " << (i > 0 ? signalIndex(v[i - 1]) : -1)
      << ", then " << (j - i) << " not of the signal (first " << v[i] << "), then "
      << (j < v.size() ? signalIndex(v[j]) : -1);
  return out.str();
}

// The holes in a recording of the signal: the samples it jumps over where the signal goes on
// (a step back counts as the rest of the signal's period) and the runs of anything else.
struct Holes {
  uint64_t jumped = 0;
  uint64_t runs = 0;
};
Holes holesIn(const std::vector<float>& v) {
  Holes h;
  int64_t last = -1;
  bool inRun = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const int64_t k = signalIndex(v[i]);
    if (k < 0) {
      h.runs += inRun ? 0 : 1;
      inRun = true;
      continue;
    }
    if (last >= 0 && !inRun) h.jumped += uint64_t((k - last - 1 + 65536) % 65536);
    inRun = false;
    last = k;
  }
  return h;
}

class DriverSystemTest : public nv::test::BrokerSysRoot {
 protected:
  void SetUp() override {
    BrokerSysRoot::SetUp();
    if (HasFatalFailure()) return;
    // The audio server, signed as the platform's.
    const fs::path server = path(kServerPath);
    fs::create_directories(server.parent_path());
    fs::copy_file(NV_COREAUDIOD, server, fs::copy_options::overwrite_existing);
    std::string error;
    ASSERT_TRUE(
        nv::codesign::signFile(server, "com.apple.audio.coreaudiod", pki.platform(), &error))
        << error;
    // The driver bundle as the build made it, signed by the maker.
    const fs::path bundle = path(kBundlePath);
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::copy_file(fs::path(NV_DRIVER_BUNDLE) / "Contents" / "Info.plist",
                  bundle / "Contents" / "Info.plist");
    fs::copy_file(NV_DRIVER_BINARY, bundle / "Contents" / "MacOS" / "Nuvro");
    ASSERT_TRUE(nv::codesign::signFile(bundle / "Contents" / "MacOS" / "Nuvro", "com.nuvro.driver",
                                       pki.developer(), &error))
        << error;
    startBroker();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<ChildProcess>(server, std::vector<std::string>{},
                                             ChildProcess::Options{0, 0, true});
    ASSERT_TRUE(
        server_->waitForStderr("NuvroDevice::Create: created input device", milliseconds(60000)))
        << serverLog();
    ASSERT_TRUE(
        eventually([this] { return nv::test::driverHoldsRing(serverLog()); }, milliseconds(60000)))
        << serverLog();
    ASSERT_TRUE(eventually([this] { return (device_ = deviceWithUID(kDeviceUID)) != 0; },
                           milliseconds(30000)))
        << serverLog();
    ASSERT_TRUE(writer_.open(brokerOutRing()));
    writer_.setAttachedPid(::getpid());  // this process plays the daemon that holds the rings
    writer_.start();
  }
  void TearDown() override {
    stopOwnClient();
    writer_.stop();
    if (server_) {
      server_->terminate();
    }
    if (broker_) {
      broker_->terminate();
    }
  }

  void startBroker() {
    broker_ = std::make_unique<ChildProcess>(NV_BROKER_PATH, std::vector<std::string>{},
                                             ChildProcess::Options{0, 0, true});
    ASSERT_TRUE(broker_->waitForStderr("listening on com.nuvro.broker", milliseconds(60000)));
  }
  // The broker's output ring, read-write, as the daemon that this test plays would hold it.
  int brokerOutRing() const {
    return nv::test::openHeldRing(broker_->pid(), activeOutName(), O_RDWR);
  }
  std::string serverLog() const {
    std::string all;
    if (server_)
      for (const std::string& l : server_->stderrLines()) all += l + "\n";
    return all;
  }

  static AudioObjectID deviceWithUID(const std::string& uid) {
    CFStringRef s = nv::audio::cfString(uid);
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyTranslateUIDToDevice,
                                       kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    const OSStatus st =
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof s, &s, &size, &id);
    CFRelease(s);
    return st == 0 ? id : 0;
  }
  std::optional<int32_t> nvex() const {
    const AudioObjectPropertyAddress a{0x6E766578, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    CFPropertyListRef v = nullptr;
    UInt32 size = sizeof v;
    if (AudioObjectGetPropertyData(device_, &a, 0, nullptr, &size, &v) != 0 || v == nullptr)
      return std::nullopt;
    int32_t n = -1;
    CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &n);
    CFRelease(v);
    return n;
  }
  std::string deviceName() const {
    const AudioObjectPropertyAddress a{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    CFStringRef s = nullptr;
    UInt32 size = sizeof s;
    if (AudioObjectGetPropertyData(device_, &a, 0, nullptr, &size, &s) != 0) return "<error>";
    std::string text = nv::audio::cfStringText(s);
    CFRelease(s);
    return text;
  }

  // This process as a client of the device too (it is the daemon, so it must not be counted).
  // It keeps the device's IO running for the whole test.
  void startOwnClient() {
    ASSERT_EQ(AudioDeviceCreateIOProcID(device_, &DriverSystemTest::ignore, nullptr, &ownProc_), 0);
    ASSERT_EQ(AudioDeviceStart(device_, ownProc_), 0);
  }
  void stopOwnClient() {
    if (ownProc_ == nullptr) return;
    AudioDeviceStop(device_, ownProc_);
    AudioDeviceDestroyIOProcID(device_, ownProc_);
    ownProc_ = nullptr;
  }
  // Stops this process's client, so the device's IO stops once the recorders are gone, and
  // returns the counters the driver logged for the IO run.
  std::string ioRunLine() {
    stopOwnClient();
    EXPECT_TRUE(server_->waitForStderr("NuvroHandler: OnStopIO", milliseconds(30000)))
        << serverLog();
    std::string stopLine;
    for (const std::string& l : server_->stderrLines())
      if (l.find("NuvroHandler: OnStopIO") != std::string::npos) stopLine = l;
    return stopLine;
  }
  static uint64_t counter(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    return at == std::string::npos ? ~0ull : std::stoull(line.substr(at + name.size() + 2));
  }
  // Every sample the recording misses is one the driver counted as skipped in the IO run, and each
  // run of silence has a read the driver counted as short or held.
  size_t reattachments() const {
    return server_->countStderr("NuvroHandler: re-attached to fresh ring");
  }
  // Plays the daemon on the broker's current output ring and waits for the driver to re-attach
  // once more than `before` times. However often a busy broker misses the driver's wait, the
  // driver's back-off (at most 8 s) brings it back well within this deadline.
  ::testing::AssertionResult playOnTheCurrentRingUntilReattached(size_t before) {
    if (!writer_.open(brokerOutRing())) return ::testing::AssertionFailure() << "no output ring";
    writer_.setAttachedPid(::getpid());
    if (eventually([&] { return reattachments() > before; }, milliseconds(60000)))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the driver did not re-attach\n" << serverLog();
  }
  static void expectHolesCountedByTheDriver(const char* name, const std::vector<float>& recording,
                                            const std::string& run) {
    const Holes holes = holesIn(recording);
    EXPECT_LE(holes.jumped, counter(run, "skipped"))
        << "recording " << name << " misses samples the driver did not drop; "
        << describeBreak(recording) << "\n"
        << run;
    EXPECT_LE(holes.runs,
              counter(run, "readUnderrun") + counter(run, "readOverrun") + counter(run, "holds"))
        << "recording " << name << " has silence the driver did not count; "
        << describeBreak(recording) << "\n"
        << run;
  }
  static OSStatus ignore(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
    return 0;
  }

  std::unique_ptr<ChildProcess> broker_;
  std::unique_ptr<ChildProcess> server_;
  RingWriter writer_;
  AudioObjectID device_ = 0;
  AudioDeviceIOProcID ownProc_ = nullptr;
};

TEST_F(DriverSystemTest, TwoRecordersGetIdenticalGapFreeSamplesAndCountAsTwoProcesses) {
  startOwnClient();
  ASSERT_TRUE(eventually([&] { return nvex() == 0; }, milliseconds(30000)))
      << "the daemon's own process counted";
  Recorder a("a", 120.0);  // stopped once b is done, so it spans b whenever b starts
  ASSERT_TRUE(eventually([&] { return nvex() == 1; }, milliseconds(30000))) << nvex().value_or(-1);
  Recorder b("b", 1.0);
  EXPECT_TRUE(eventually([&] { return nvex() == 2; }, milliseconds(30000))) << nvex().value_or(-1);
  const std::optional<Recording> rb = b.finish(milliseconds(60000));
  a.stop();
  const std::optional<Recording> ra = a.finish(milliseconds(60000));
  ASSERT_TRUE(ra && rb) << a.why() << "\n" << b.why() << "\n" << serverLog();
  ASSERT_EQ(rb->samples.size(), 48000u);
  // Both see the same sample at the same sample time.
  const int64_t offset = int64_t(rb->firstSampleTime - ra->firstSampleTime);
  ASSERT_GE(offset, 0);
  ASSERT_LE(size_t(offset) + rb->samples.size(), ra->samples.size());
  for (size_t i = 0; i < rb->samples.size(); ++i)
    ASSERT_EQ(rb->samples[i], ra->samples[size_t(offset) + i])
        << "at sample time " << rb->firstSampleTime + double(i);
  EXPECT_TRUE(eventually([&] { return nvex() == 0; }, milliseconds(30000)));
  // The signal goes on but where the driver itself made a hole: a busy machine stalls even
  // real-time threads, and the driver drops the backlog a stalled host leaves and plays silence
  // where the writer came late. Every sample a recording misses is one the driver counted as
  // skipped, and each run of silence has a read the driver counted as short or held.
  const std::string run = ioRunLine();
  expectHolesCountedByTheDriver("a", ra->samples, run);
  expectHolesCountedByTheDriver("b", rb->samples, run);
}

TEST_F(DriverSystemTest, StoppedHeartbeatRenamesTheDeviceAndCountsTheDaemonUntilItMovesAgain) {
  startOwnClient();
  ASSERT_TRUE(eventually([&] { return deviceName() == "Nuvro Microphone"; }, milliseconds(30000)));
  EXPECT_EQ(nvex(), 0);
  writer_.setBeating(false);
  EXPECT_TRUE(eventually([&] { return deviceName() == "Nuvro Microphone (inactive)"; },
                         milliseconds(30000)))
      << deviceName();
  // With the ring judged dead no process is known as the daemon: this one counts now.
  EXPECT_EQ(nvex(), 1);
  writer_.setBeating(true);
  EXPECT_TRUE(eventually([&] { return deviceName() == "Nuvro Microphone"; }, milliseconds(30000)))
      << deviceName();
  EXPECT_TRUE(eventually([&] { return nvex() == 0; }, milliseconds(30000)));
}

TEST_F(DriverSystemTest, AfterABrokerRestartTheDriverReattachesAndRecordingContinues) {
  startOwnClient();
  Recorder a("a", 120.0);  // holds the device across the restart; stopped once b has its second
  ASSERT_TRUE(eventually([&] { return nvex() == 1; }, milliseconds(30000))) << nvex().value_or(-1);
  const std::string oldName = activeOutName();
  const size_t reattached = reattachments();
  broker_->signal(SIGTERM);
  ASSERT_EQ(broker_->waitExit(), 0);
  startBroker();
  const std::string newName = activeOutName();
  ASSERT_NE(newName, oldName);
  ASSERT_TRUE(playOnTheCurrentRingUntilReattached(reattached));
  // A second recorded once the driver re-attached is the new ring's signal, and recording a,
  // which went on through the restart, holds the same samples at the same sample times.
  Recorder b("b", 1.0);
  const std::optional<Recording> rb = b.finish(milliseconds(60000));
  ASSERT_TRUE(rb) << b.why() << "\n" << serverLog();
  a.stop();
  const std::optional<Recording> ra = a.finish(milliseconds(60000));
  ASSERT_TRUE(ra) << a.why() << "\n" << serverLog();
  ASSERT_EQ(rb->samples.size(), 48000u);
  const int64_t offset = int64_t(rb->firstSampleTime - ra->firstSampleTime);
  ASSERT_GE(offset, 0);
  ASSERT_LE(size_t(offset) + rb->samples.size(), ra->samples.size());
  for (size_t i = 0; i < rb->samples.size(); ++i)
    ASSERT_EQ(rb->samples[i], ra->samples[size_t(offset) + i])
        << "at sample time " << rb->firstSampleTime + double(i);
  EXPECT_EQ(deviceName(), "Nuvro Microphone");
  // Gap-free but for what the driver counted as skipped (see the two recorders' test).
  const std::string run = ioRunLine();
  expectHolesCountedByTheDriver("b", rb->samples, run);
}

// Another daemon process taking over gets fresh rings from the broker: the driver must leave the
// ring the earlier holder kept, once its heartbeat stops, for the new one.
TEST_F(DriverSystemTest, AfterADaemonTakeOverTheDriverFollowsTheFreshRing) {
  startOwnClient();
  auto first = peer(kDaemonPeer, nv::test::consoleTestAccount(), "com.nuvro.broker");
  ASSERT_EQ(first->ask("attach")["ok"], true);
  writer_.setAttachedPid(::getpid());
  Recorder a("a", 120.0);  // a call that goes on through the take-over; stopped once b is done
  ASSERT_TRUE(eventually([&] { return nvex() == 1; }, milliseconds(30000))) << nvex().value_or(-1);
  const std::string oldName = activeOutName();
  const size_t reattached = reattachments();
  auto second = peer(kDaemonPeer, nv::test::consoleTestAccount(), "com.nuvro.broker");
  ASSERT_EQ(second->ask("attach")["ok"], true);
  const std::string newName = activeOutName();
  ASSERT_NE(newName, oldName);
  // This process goes on playing the daemon, now on the new holder's output ring.
  ASSERT_TRUE(playOnTheCurrentRingUntilReattached(reattached));
  // A second recorded after the re-attach is the fresh ring's signal, gap-free but for what the
  // driver counted (a busy machine may delay a cycle; see the two recorders' test).
  Recorder b("b", 1.0);
  const std::optional<Recording> rb = b.finish(milliseconds(60000));
  ASSERT_TRUE(rb) << b.why() << "\n" << serverLog();
  a.stop();
  ASSERT_TRUE(a.finish(milliseconds(60000))) << a.why() << "\n" << serverLog();
  ASSERT_EQ(rb->samples.size(), 48000u);
  const auto ofTheSignal = std::count_if(rb->samples.begin(), rb->samples.end(),
                                         [](float v) { return signalIndex(v) >= 0; });
  EXPECT_GT(ofTheSignal, 24000) << "the driver stayed on the ring the earlier holder kept; "
                                << describeBreak(rb->samples);
  expectHolesCountedByTheDriver("b", rb->samples, ioRunLine());
  EXPECT_EQ(deviceName(), "Nuvro Microphone");
}

TEST_F(DriverSystemTest, OverrunResynchronisesBehindTheWriteIndex) {
  startOwnClient();
  Recorder a("a", 2.0);
  // The reader is lapped 0.7 s into the recording (a recorder slow to start must not miss it).
  ASSERT_TRUE(eventually([&] { return nvex() == 1; }, milliseconds(30000))) << nvex().value_or(-1);
  const uint64_t ticksBefore = writer_.ticks();
  std::this_thread::sleep_for(milliseconds(700));
  writer_.jump(80);  // more than a whole ring at once: the reader is lapped
  const std::optional<Recording> ra = a.finish(milliseconds(60000));
  // What the writer wrote beyond the recording's length while the recorder ran: its start and
  // exit, and the time a stalled host lost, whose backlog the reader drops as well.
  const int64_t writtenBeyond = int64_t(writer_.ticks() - ticksBefore) * 480 - 96000;
  ASSERT_TRUE(ra) << a.why() << "\n" << serverLog();
  const std::string run = ioRunLine();
  EXPECT_GE(counter(run, "readOverrun"), 1u) << run;
  // The reader skipped ahead to three hops behind the writer, as it started: the signal's offset
  // against the recording's own positions moved forward by about the 80 hops it was lapped by
  // (less the buffer of silence it played, plus what a stalled host left behind), and the last
  // half second runs on with no hole the driver did not count.
  auto offsetAt = [&](size_t i) {
    return (signalIndex(ra->samples[i]) - int64_t(i) % 65536 + 2 * 65536) % 65536;
  };
  size_t head = 0;
  while (head < 4800 && signalIndex(ra->samples[head]) < 0) ++head;
  ASSERT_LT(head, 4800u) << "no signal at the start";
  const size_t tail = ra->samples.size() - 24000;
  expectHolesCountedByTheDriver(
      "a's last half second",
      std::vector<float>(ra->samples.begin() + std::ptrdiff_t(tail), ra->samples.end()), run);
  const int64_t skipped = (offsetAt(tail) - offsetAt(head) + 65536) % 65536;
  EXPECT_GE(skipped, 64 * 480 - 5 * 480) << skipped << "\n" << run;
  EXPECT_LE(skipped, 90 * 480 + std::max<int64_t>(writtenBeyond, 0))
      << skipped << ", the writer ran " << writtenBeyond << " samples beyond the recording\n"
      << run;
}

}  // namespace
}  // namespace nv::driver::test
