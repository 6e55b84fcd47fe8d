/*
 * Runs a real server process for the tests and observes it from outside. Property helpers ask it
 * through the client library and turn errors into empty results, Recorder registers an IOProc that
 * copies input into memory reserved beforehand, and runTool() starts other programs as further
 * clients. A test normally writes its devices and plug-ins first and then calls startServer(),
 * which returns once the server answers; TearDown() stops a server that is still running.
 */
#include "audio_server_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "../CodeSign/test_pki.h"
#include "Platform/Audio/Base/wire.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/SysRoot/sysroot.h"
#include "audio_test_env.h"

extern char** environ;

namespace nv::audio::test {
namespace {

AudioObjectPropertyAddress global(
    AudioObjectPropertySelector s,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {s, scope, kAudioObjectPropertyElementMain};
}

// The log lies beside the temporary root, not inside it. startServer() hands this path to the
// server and serverLog() reads it.
std::string logPath() { return (nv::sysroot::root().parent_path() / "coreaudiod.log").string(); }

}  // namespace

std::vector<AudioObjectID> devices() {
  const auto a = global(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0)
    return {};
  // An ID takes 4 bytes, so a size of 12 means three devices. The list can shrink before the
  // second call, so it is cut to the size that call reports. An error and an empty list look the
  // same to the caller.
  std::vector<AudioObjectID> ids(size / 4);
  if (ids.empty() ||
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0)
    return {};
  ids.resize(size / 4);
  return ids;
}

AudioObjectID deviceWithUID(const std::string& uid) {
  CFStringRef s = cfString(uid);
  AudioObjectID id = 0;
  UInt32 size = sizeof id;
  const auto a = global(kAudioHardwarePropertyTranslateUIDToDevice);
  // The UID travels as the qualifier: the call gets the address of the string reference and the
  // size of that reference, not the text.
  const OSStatus st =
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof s, &s, &size, &id);
  CFRelease(s);
  return st == 0 ? id : 0;
}

std::optional<UInt32> readU32(AudioObjectID object, AudioObjectPropertySelector selector,
                              AudioObjectPropertyScope scope) {
  const auto a = global(selector, scope);
  UInt32 v = 0;
  UInt32 size = sizeof v;
  // An answer of any other length is not taken for a UInt32, even when the call itself succeeds.
  if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &v) != 0 || size != 4)
    return std::nullopt;
  return v;
}

std::string readString(AudioObjectID object, AudioObjectPropertySelector selector) {
  const auto a = global(selector);
  CFStringRef s = nullptr;
  UInt32 size = sizeof s;
  if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &s) != 0) return "<error>";
  std::string text = cfStringText(s);
  CFRelease(s);
  return text;
}

std::optional<int32_t> readCustomInt(AudioObjectID device, AudioObjectPropertySelector selector) {
  const auto a = global(selector);
  CFPropertyListRef v = nullptr;
  UInt32 size = sizeof v;
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &v) != 0 || v == nullptr)
    return std::nullopt;
  int32_t n = 0;
  // The type is checked before the cast, and the value is released whether or not it was a number.
  const bool ok = CFGetTypeID(v) == CFNumberGetTypeID() &&
                  CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &n);
  CFRelease(v);
  return ok ? std::optional<int32_t>(n) : std::nullopt;
}

Recorder::Recorder(size_t capacityFrames, UInt32 channels)
    : samples_(capacityFrames * channels, 0.0f), channels_(channels) {}

// The IOProc holds a pointer to this object, so it has to be gone before the samples are freed.
Recorder::~Recorder() { stop(); }

OSStatus Recorder::start(AudioObjectID device) {
  device_ = device;
  // id_ is set before the device starts; if starting fails, stop() still destroys the IOProc.
  OSStatus st = AudioDeviceCreateIOProcID(device, &Recorder::proc, this, &id_);
  if (st != 0) return st;
  return AudioDeviceStart(device, id_);
}

void Recorder::stop() {
  // Clearing id_ below makes a second call harmless, as when a test stops the recorder and the
  // destructor does so again.
  if (id_ == nullptr) return;
  AudioDeviceStop(device_, id_);
  AudioDeviceDestroyIOProcID(device_, id_);
  id_ = nullptr;
}

bool Recorder::waitForFrames(uint64_t n, std::chrono::milliseconds timeout) const {
  return eventually([&] { return frames() >= n; }, timeout);
}

OSStatus Recorder::proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                        const AudioTimeStamp* inTime, AudioBufferList*, const AudioTimeStamp*,
                        void* data) {
  auto* r = static_cast<Recorder*>(data);
  // Counted before the early returns, so callbacks() goes on rising after the store is full. The
  // restart tests use it to see that IO resumed.
  r->callbacks_.fetch_add(1, std::memory_order_acq_rel);
  if (in == nullptr || in->mNumberBuffers == 0) return 0;
  const uint64_t cap = r->samples_.size() / r->channels_;
  // Relaxed is enough here because only this callback changes frames_.
  const uint64_t have = r->frames_.load(std::memory_order_relaxed);
  if (have >= cap) return 0;
  // Stored before frames_ is published, so whoever sees a nonzero frame count also sees the
  // matching start time.
  if (have == 0) r->first_.store(inTime->mSampleTime);
  // Whole frames, limited to the room left: 3840 bytes in stereo are 3840 / 8 = 480 frames, but
  // only 100 are copied if 100 fit.
  const uint64_t n =
      std::min<uint64_t>(in->mBuffers[0].mDataByteSize / (4 * r->channels_), cap - have);
  std::memcpy(r->samples_.data() + have * r->channels_, in->mBuffers[0].mData,
              n * 4 * r->channels_);
  // The release pairs with the acquire in frames(): samples below the count a reader sees are
  // completely written.
  r->frames_.store(have + n, std::memory_order_release);
  return 0;
}

ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   std::optional<uid_t> asUid) {
  int pipefd[2];
  ToolResult result;
  if (::pipe(pipefd) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    // The order matters: once setuid() has given up root, the process may no longer change its
    // groups.
    if (asUid && (::setgroups(0, nullptr) != 0 || ::setgid(*asUid) != 0 || ::setuid(*asUid) != 0))
      ::_exit(126);
    // The pointers borrow from path and args, which outlive the execve() call. The list must end
    // with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  // Output is read to its end before waiting, because a child that fills the pipe would block and
  // never exit. The end is seen only because the parent closed its own write end above.
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.out.append(buf, size_t(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool killed by a signal gives -1, the same as one that could not be started.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void AudioServerTest::SetUp() {
  // The server runs as _coreaudiod: it must be able to reach the temporary root.
  ::chmod(sys.base().c_str(), 0755);
  ::chmod(sys.root().c_str(), 0755);
}

void AudioServerTest::TearDown() {
  if (server_ > 0) stopServer();
}

// This only writes the file. A running server has to be told to read it again, by
// requestServerReload() or SIGHUP.
void AudioServerTest::writeDevices(const nlohmann::json& doc) {
  sys.writeSystemFile("/etc/nuvro-audio/devices.json", doc.dump(2));
}

std::string AudioServerTest::writeWav(const std::string& systemPath,
                                      const std::vector<float>& samples, int channels, int rate) {
  const auto path = nv::sysroot::resolve(systemPath);
  std::filesystem::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // ASSERT_ cannot be used in a function that returns a value, so the failure is recorded here and
  // the null check leaves by hand.
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return path.string();
  sf_writef_float(f, samples.data(), sf_count_t(samples.size() / size_t(channels)));
  sf_close(f);
  return path.string();
}

std::vector<float> AudioServerTest::readWav(const std::string& path, int* channels) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> v(size_t(info.frames) * size_t(info.channels));
  const sf_count_t got = sf_readf_float(f, v.data(), info.frames);
  sf_close(f);
  // A short read leaves only the frames that were really read, not trailing zeros.
  v.resize(size_t(got) * size_t(info.channels));
  if (channels != nullptr) *channels = info.channels;
  return v;
}

void AudioServerTest::installTestPlugIn(const std::string& name, Signing signing) {
  // The PKI is created once and shared by the tests of this process, whereas trusted_ starts false
  // in each new fixture object, so trust is set up once per test.
  static const nv::codesign::test::TestPki pki;
  if (!trusted_) {
    pki.trust(true);
    trusted_ = true;
  }
  const auto binary = writePlugInBundle(name, NV_TEST_AUDIO_PLUGIN, "com.test.driver");
  std::string error;
  switch (signing) {
    case Signing::Trusted:
      ASSERT_TRUE(nv::codesign::signFile(binary, "com.test.driver", pki.developer(), &error))
          << error;
      break;
    case Signing::Unsigned:
      break;
    case Signing::Tampered: {
      ASSERT_TRUE(nv::codesign::signFile(binary, "com.test.driver", pki.developer(), &error))
          << error;
      // The byte is added after signing, so the file no longer matches what the signature covers.
      std::ofstream(binary, std::ios::app | std::ios::binary) << '\0';
      break;
    }
    case Signing::UntrustedRoot: {
      // This signature is made properly, but trust() is never called for its root, so only the
      // chain is at fault.
      const nv::codesign::test::TestPki stranger("Stranger Root");
      ASSERT_TRUE(nv::codesign::signFile(binary, "com.test.driver", stranger.developer(), &error))
          << error;
      break;
    }
  }
}

void AudioServerTest::startServer() {
  ASSERT_LE(server_, 0) << "server already running";
  server_ = spawnServer(NV_COREAUDIOD, logPath());
  ASSERT_GT(server_, 0);
  // Ready once its socket accepts and answers.
  ASSERT_TRUE(eventually([] {
    return std::filesystem::exists(nv::audio::wire::serverSocketPath());
  })) << serverLog();
  // Connected alone is enough, since a server without devices returns an empty list; calling
  // devices() makes the client library talk to the server.
  ASSERT_TRUE(eventually([] { return nv::audio::clientConnected() || !devices().empty(); },
                         std::chrono::seconds(5)))
      << serverLog();
}

int AudioServerTest::stopServer() {
  const int status = terminateServer(server_);
  // Resetting the pid lets startServer() run again in the same test and keeps TearDown() from
  // stopping a process that is gone.
  server_ = -1;
  return status;
}

std::string AudioServerTest::serverLog() const {
  // The file is read afresh on each call, so a test can poll for a message that appears later.
  std::ifstream in(logPath());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace nv::audio::test
