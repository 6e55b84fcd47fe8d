// killall as the helper uses it: `killall coreaudiod` ends the audio server of this system root,
// its service manager job starts it again and it loads the driver bundle anew; processes of the
// same name outside the root are not touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/CodeSign/signature.h"
#include "Platform/Launchd/control_protocol.h"
#include "Platform/Preferences/plist_value.h"
#include "Platform/SysRoot/sysroot.h"
#include "broker_fixture.h"
#include "system_tools.h"

namespace {

namespace fs = std::filesystem;
using nv::test::ChildProcess;
using nv::test::eventually;
using ::testing::HasSubstr;

constexpr const char* kServer = "/usr/sbin/coreaudiod";
constexpr const char* kLabel = "com.apple.audio.coreaudiod";
constexpr const char* kBundle = "/Library/Audio/Plug-Ins/HAL/Nuvro.driver";

// Runs the audio server under a service manager inside this system root. The server's log is the
// shared record: loads() counts the driver loads in it, while serverPid() asks the manager which
// process is running.
class KillallTest : public nv::test::BrokerSysRoot {
 protected:
  void SetUp() override {
    BrokerSysRoot::SetUp();
    // A fatal failure in the base SetUp() returns only from that function, so it has to be checked
    // here before anything is built on a half-made root.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(nv::test::installSystemTools());
    std::string error;
    // The audio server where the system has it, signed as the platform's; the driver bundle,
    // signed by the maker.
    fs::create_directories(path(kServer).parent_path());
    fs::copy_file(NV_COREAUDIOD, path(kServer), fs::copy_options::overwrite_existing);
    // Signing comes after the copy, because copy_file with overwrite_existing would replace a
    // signed file with the unsigned one.
    ASSERT_TRUE(nv::codesign::signFile(path(kServer), kLabel, pki.platform(), &error)) << error;
    const fs::path bundle = path(kBundle);
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::copy_file(fs::path(NV_DRIVER_BUNDLE) / "Contents" / "Info.plist",
                  bundle / "Contents" / "Info.plist", fs::copy_options::overwrite_existing);
    fs::copy_file(NV_DRIVER_BINARY, bundle / "Contents" / "MacOS" / "Nuvro",
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(nv::codesign::signFile(bundle / "Contents" / "MacOS" / "Nuvro", "com.nuvro.driver",
                                       pki.developer(), &error));
    sys.writeSystemFile("/etc/nuvro-audio/devices.json", R"({"devices":[]})");
    // Its job: kept alive, its log in a file.
    nv::plist::Dictionary job{{"Label", kLabel},
                              {"ProgramArguments", nv::plist::Array{kServer}},
                              {"KeepAlive", true},
                              {"RunAtLoad", true},
                              {"ThrottleInterval", int64_t{1}},
                              {"StandardErrorPath", "/var/log/coreaudiod.log"}};
    fs::create_directories(path("/Library/LaunchDaemons"));
    fs::create_directories(path("/var/log"));
    // No later step hands the job to the manager, so the plist and the log folder must exist
    // before the manager starts.
    ASSERT_TRUE(nv::plist::writeFileAtomic(
        path((std::string("/Library/LaunchDaemons/") + kLabel + ".plist").c_str()), job, 0644));
    manager_ = std::make_unique<ChildProcess>(NV_LAUNCHD, std::vector<std::string>{},
                                              ChildProcess::Options{0, 0, true});
    // Both tests count from this state: one load in the log. A restart then shows as 2 and an
    // undisturbed server stays at 1.
    ASSERT_TRUE(eventually([this] { return loads() == 1; })) << serverLog();
  }
  void TearDown() override {
    // gtest calls TearDown() even when SetUp() failed fatally, and the manager may then not exist
    // yet.
    if (manager_) manager_->terminate(std::chrono::seconds(30));
  }

  std::string serverLog() const {
    // Before the server first writes, the file may be missing; the stream then yields an empty
    // string and loads() gives 0, so polling can begin at once.
    std::ifstream in(path("/var/log/coreaudiod.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // How often the server has loaded the driver so far.
  int loads() const {
    const std::string text = serverLog();
    int n = 0;
    // Each search resumes one character past the last hit. The phrase cannot overlap itself, so
    // every log line with it counts once.
    for (size_t at = text.find("loaded plug-in Nuvro.driver"); at != std::string::npos;
         at = text.find("loaded plug-in Nuvro.driver", at + 1)) {
      ++n;
    }
    return n;
  }
  pid_t serverPid() {
    nv::launchd::Reply reply = nv::launchd::sendRequest({"print", std::string("system/") + kLabel});
    // Skips the six characters of "pid = "; stol then stops at the first non-digit, so "pid = 412"
    // followed by a line break gives 412. A reply without a pid gives 0, which the tests take as
    // no running server.
    const size_t at = reply.out.find("pid = ");
    return at == std::string::npos ? 0 : pid_t(std::stol(reply.out.substr(at + 6)));
  }

  std::unique_ptr<ChildProcess> manager_;
};

TEST_F(KillallTest, AudioServerComesBackAndReloadsTheDriver) {
  const pid_t first = serverPid();
  ASSERT_GT(first, 0);
  // A process of the same name outside this system root.
  const fs::path strangerPath = sys.base() / "elsewhere" / "coreaudiod";
  fs::create_directories(strangerPath.parent_path());
  fs::copy_file("/bin/sleep", strangerPath);
  // A copy of sleep under the server's file name, running for 30 seconds so that it does not end
  // by itself before the check at the end of the test.
  ChildProcess stranger(strangerPath, {"30"});
  ASSERT_GT(stranger.pid(), 0);

  nv::test::CommandResult run = nv::test::runSystemTool("/usr/bin/killall", {"coreaudiod"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
  // Each part excludes a state on the way: a pid of 0 is the gap between the two processes, the
  // first pid is a server that has not ended yet, and a count of 1 is a new server that has not
  // loaded the driver.
  ASSERT_TRUE(eventually([&] {
    const pid_t now = serverPid();
    return now > 0 && now != first && loads() == 2;
  })) << serverLog();
  // Signal 15 is SIGTERM, which killall sends when no signal is given.
  EXPECT_THAT(serverLog(), HasSubstr("coreaudiod: exiting on signal 15"));
  // No exit status after 200 ms means the outside process is still running.
  EXPECT_FALSE(stranger.waitExit(std::chrono::milliseconds(200)).has_value());
}

TEST_F(KillallTest, NamesWithoutProcessesAndBadSignals) {
  nv::test::CommandResult none = nv::test::runSystemTool("/usr/bin/killall", {"no-such-program"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.output, "No matching processes were found\n");
  // Status 2 stands for wrong usage, here an unknown signal name and then no process name at all;
  // status 1 above means a proper request that matched nothing.
  EXPECT_EQ(nv::test::runSystemTool("/usr/bin/killall", {"-NOPE", "coreaudiod"}).status, 2);
  EXPECT_EQ(nv::test::runSystemTool("/usr/bin/killall", {}).status, 2);
  // Signal 0 only asks whether it is there.
  const pid_t before = serverPid();
  EXPECT_EQ(nv::test::runSystemTool("/usr/bin/killall", {"-0", "coreaudiod"}).status, 0);
  // Had the server been ended, its exit and restart would take a moment to show, so comparing the
  // pid at once could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(serverPid(), before);
  EXPECT_EQ(loads(), 1);
}

}  // namespace
