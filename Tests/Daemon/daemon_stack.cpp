/*
 * Builds a whole audio installation inside a temporary system root and runs it as real processes
 * for the tests. SetUp copies and signs the binaries, writes a WAV file as the default microphone
 * and stores the microphone grant. It then starts the broker, the audio server and the service
 * manager in that order, waiting for a sign of readiness after each. The daemon is not started
 * directly but by the service manager, so its state is read from its error log and from launchctl.
 * Samples go in through writeWav and can be compared with a recording through readWav.
 */
#include "daemon_stack.h"

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "Platform/CodeSign/signature.h"
#include "Platform/Privacy/permission_store.h"
#include "Platform/Xpc/service_path.h"
#include "driver_log.h"
#include "eventually.h"
#include "nuvro_build_resources.h"

namespace nv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr const char* kServerPath = "/usr/sbin/nuvro-coreaudiod";
constexpr const char* kBundlePath = "/Library/Audio/Plug-Ins/HAL/Nuvro.driver";
}  // namespace

// A 400 Hz sine of amplitude 0.3, 120 samples per period at 48000 Hz, plus Gaussian noise with a
// deviation of 0.05. The fixed seed makes repeated calls return the same samples.
std::vector<float> noisyTone() {
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> v(DaemonStack::kWavFrames);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = 0.3f * float(std::sin(2.0 * M_PI * 400.0 * double(i) / 48000.0)) + noise(gen);
  }
  return v;
}

// Mono float at 48000 Hz, which must agree with the rate and channels that wavMicrophone declares.
void writeWav(const fs::path& path, const std::vector<float>& samples) {
  fs::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_writef_float(f, samples.data(), sf_count_t(samples.size()));
  sf_close(f);
}

// Returns an empty vector if the file cannot be opened. For mono files only: the buffer holds one
// float per frame, while sf_readf_float writes frames times channels.
std::vector<float> readWav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> v(size_t(info.frames));
  // The read fills the buffer first, then the resize cuts it to the frames actually delivered.
  v.resize(size_t(sf_readf_float(f, v.data(), info.frames)));
  sf_close(f);
  return v;
}

// The uid must equal default_input in devices.json, and the path is the one SetUp writes, given
// relative to the system root.
nlohmann::json wavMicrophone() {
  return {{"uid", "wavmic"},
          {"name", "Mic"},
          {"direction", "input"},
          {"transport", "usb"},
          {"rate", 48000},
          {"channels", 1},
          {"source", {{"type", "wav"}, {"path", "/var/audio/mic.wav"}}}};
}

void DaemonStack::SetUp() {
  BrokerSysRoot::SetUp();
  // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
  // here.
  if (HasFatalFailure()) return;
  std::string error;
  // The audio server, signed as the platform's; the driver bundle, signed by the maker.
  const fs::path server = path(kServerPath);
  fs::create_directories(server.parent_path());
  fs::copy_file(NV_COREAUDIOD, server, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(codesign::signFile(server, "com.apple.audio.coreaudiod", pki.platform(), &error));
  const fs::path bundle = path(kBundlePath);
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::copy_file(fs::path(NV_DRIVER_BUNDLE) / "Contents" / "Info.plist",
                bundle / "Contents" / "Info.plist");
  fs::copy_file(NV_DRIVER_BINARY, bundle / "Contents" / "MacOS" / "Nuvro");
  ASSERT_TRUE(codesign::signFile(bundle / "Contents" / "MacOS" / "Nuvro", "com.nuvro.driver",
                                 pki.developer(), &error));
  // The WAV-fed microphone, the system's default input.
  input_ = noisyTone();
  writeWav(path("/var/audio/mic.wav"), input_);
  sys.writeSystemFile(
      "/etc/nuvro-audio/devices.json",
      nlohmann::json{{"default_input", "wavmic"}, {"devices", {wavMicrophone()}}}.dump());
  // The daemon, installed and signed where the broker expects it.
  ASSERT_TRUE(
      fs::copy_file(NV_DAEMON_PATH, path(kDaemonPeer), fs::copy_options::overwrite_existing));
  ASSERT_TRUE(codesign::signFile(path(kDaemonPeer), "com.nuvro.daemon", pki.developer(), &error));
  // Its bundle's resources: the built-in model, as an install puts it there.
  fs::copy(NUVRO_BUILD_RESOURCES_DIR, bundleResources(), fs::copy_options::recursive);
  // Its launch agent, which the service manager loads into the console user's session.
  fs::create_directories(path("/Library/LaunchAgents"));
  fs::copy_file(NV_DAEMON_PLIST, path("/Library/LaunchAgents/com.nuvro.daemon.plist"));
  // launchctl where the app finds it.
  fs::create_directories(path("/bin"));
  fs::copy_file(NV_LAUNCHCTL, path("/bin/launchctl"), fs::copy_options::overwrite_existing);
  // The user granted the app the microphone earlier (the daemon captures with that grant, which
  // it reads through the permission service: the store is root's alone).
  fs::create_directories(path("/usr/libexec"));
  fs::copy_file(NV_PRIVACYD, path("/usr/libexec/nuvro-privacyd"),
                fs::copy_options::overwrite_existing);
  fs::create_directories(path("/Library/LaunchDaemons"));
  fs::copy_file(NV_PRIVACYD_PLIST, path("/Library/LaunchDaemons/com.nuvro.privacyd.plist"),
                fs::copy_options::overwrite_existing);
  const auto user = consoleTestAccount();
  // Stored before any process of the stack runs, so the grant is in place when the daemon starts.
  ASSERT_TRUE(privacy::setMicrophoneStatus("com.nuvro.app", user.uid,
                                           privacy::MicrophoneStatus::authorized));
  daemonSocket_ = xpc::servicePath("com.nuvro.daemon", xpc::Domain::gui(user.uid));
  daemonErrLog_ = userHome() / "Library/Logs/Nuvro/nuvro-daemon.err.log";

  startBroker();
  server_ = std::make_unique<ChildProcess>(server, std::vector<std::string>{},
                                           ChildProcess::Options{0, 0, true});
  // Polls the server's whole stderr for up to 60 s; the daemon is not started until the driver
  // holds its ring.
  ASSERT_TRUE(eventually([&] {
    std::string log;
    for (const std::string& line : server_->stderrLines()) log += line + "\n";
    return driverHoldsRing(log);
  }, 60s));
  manager_ = std::make_unique<ChildProcess>(NV_LAUNCHD, std::vector<std::string>{},
                                            ChildProcess::Options{0, 0, true});
  ASSERT_TRUE(eventually(
      [&] { return daemonLog().find("started (control plane") != std::string::npos; }, 10s))
      << managerLog();
}

// Runs even when SetUp stopped at a failed assertion, so each process may still be null. The
// manager goes first, so the daemon ends while the server and broker are still up.
void DaemonStack::TearDown() {
  if (manager_) manager_->terminate();  // ends its jobs, the daemon among them
  if (server_) server_->terminate();
  if (broker_) broker_->terminate();
}

// Returns once the broker reports that it listens. On a repeated call the new process starts
// before the old ChildProcess object is destroyed.
void DaemonStack::startBroker() {
  broker_ = std::make_unique<ChildProcess>(NV_BROKER_PATH, std::vector<std::string>{},
                                           ChildProcess::Options{0, 0, true});
  ASSERT_TRUE(broker_->waitForStderr("listening on com.nuvro.broker"));
}

// Signs the installed copy, after copying, under the same identifier that SetUp granted the
// microphone to.
void DaemonStack::installApp(const fs::path& program) {
  const fs::path app = path(kAppPath);
  fs::create_directories(app.parent_path());
  fs::copy_file(program, app, fs::copy_options::overwrite_existing);
  std::string error;
  ASSERT_TRUE(codesign::signFile(app, "com.nuvro.app", pki.developer(), &error)) << error;
}

// Returns without waiting for the recording to end; the caller owns the process. The name "take"
// gives /take.wav under the system root.
std::unique_ptr<ChildProcess> DaemonStack::record(const std::string& name, double seconds) {
  return std::make_unique<ChildProcess>(
      NV_AUDIO_RECORD,
      std::vector<std::string>{"-d", "com.nuvro.device.mic", "-s", std::to_string(seconds), "-o",
                               path(("/" + name + ".wav").c_str()).string()},
      ChildProcess::Options{0, 0, false});
}

// Empty while the file does not exist, which lets SetUp poll it before the daemon has created it.
std::string DaemonStack::daemonLog() const {
  std::ifstream in(daemonErrLog_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DaemonStack::managerLog() const {
  std::string all;
  if (manager_) {
    for (const auto& l : manager_->stderrLines()) all += l + "\n";
  }
  return all;
}

// Takes the number after the first "pid = ", six characters long, so "pid = 412" gives 412.
// Returns 0 if no such line arrives; check for that before signalling, since kill with 0 reaches
// the caller's own process group.
pid_t DaemonStack::daemonPid() {
  ChildProcess print(NV_LAUNCHCTL, {"print", "gui/" + std::to_string(consoleTestAccount().uid) +
                                                 "/com.nuvro.daemon"});
  while (auto line = print.readLine(5s)) {
    const auto at = line->find("pid = ");
    if (at != std::string::npos) return pid_t(std::stol(line->substr(at + 6)));
  }
  return 0;
}

// Two levels up from the daemon binary: X/MacOS/daemon leads to X/Resources.
fs::path DaemonStack::bundleResources() const {
  return path(kDaemonPeer).parent_path().parent_path() / "Resources";
}

fs::path DaemonStack::userHome() const { return path(("/Users/" + consoleTestUserName()).c_str()); }

}  // namespace nv::test
