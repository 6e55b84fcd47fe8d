// nuvro-app itself against the whole back end: the service manager, broker, audio server with
// the driver and the real daemon as the console user's launch agent in a temporary system root,
// and the app (signed as the app, run as the console user) on an X server of the test's own, in
// its --screenshot test mode, which keeps the popover open and prints each label its status pill
// shows. The popover reads the live status: Ready once the daemon answers, Active while a call
// application records "Nuvro Microphone".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "Platform/CodeSign/signature.h"
#include "daemon_stack.h"

namespace nv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nv::test::ChildProcess;

constexpr const char* kAppPath = "/Applications/Nuvro.app/Contents/MacOS/nuvro-app";

// Sets an environment variable for the children started in this scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class ShellSystemTest : public nv::test::DaemonStack {
 protected:
  void SetUp() override {
    DaemonStack::SetUp();
    if (HasFatalFailure()) return;
    // An X server of this test's own on a free display; -ac lets the console user's app draw.
    xvfb_ = std::make_unique<ChildProcess>(XVFB_PATH, std::vector<std::string>{"-displayfd", "1", "-ac", "-nolisten",
                                                                               "tcp", "-screen", "0", "1280x800x24"});
    const std::optional<std::string> display = xvfb_->readLine(20s);
    ASSERT_TRUE(display.has_value()) << "Xvfb gave no display";
    display_ = ":" + *display;

    std::string error;
    fs::create_directories(path(kAppPath).parent_path());
    fs::copy_file(NV_NUVRO_APP, path(kAppPath), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(codesign::signFile(path(kAppPath), "com.nuvro.app", pki.developer(), &error)) << error;
    shots_ = sys.base() / "shots";
    fs::create_directories(shots_);
    const auto user = nv::test::consoleTestAccount();
    ASSERT_EQ(::chown(shots_.c_str(), user.uid, user.gid), 0);
  }
  void TearDown() override {
    if (app_) app_->terminate();
    app_.reset();
    if (xvfb_) xvfb_->terminate();
    DaemonStack::TearDown();
  }

  void startApp() {
    const auto user = nv::test::consoleTestAccount();
    ScopedEnv display("DISPLAY", display_);
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    ScopedEnv home("HOME", userHome().string());
    ScopedEnv runtime("XDG_RUNTIME_DIR", (sys.base() / "run").string());
    fs::create_directories(sys.base() / "run");
    ::chown((sys.base() / "run").c_str(), user.uid, user.gid);
    ::chmod((sys.base() / "run").c_str(), 0700);
    app_ = std::make_unique<ChildProcess>(path(kAppPath), std::vector<std::string>{"--screenshot", shots_.string()},
                                          ChildProcess::Options{user.uid, user.gid, true});
  }
  // The next "popover <label>" line whose label is `label`, within the timeout.
  bool expectLabel(const std::string& label, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      std::optional<std::string> line = app_->readLine(left);
      if (!line) return false;
      seen_ += *line + "\n";
      if (*line == "popover " + label) return true;
    }
  }
  std::string history() const {
    std::string err;
    for (const std::string& l : app_->stderrLines()) err += l + "\n";
    return seen_ + "--- app\n" + err + "--- daemon\n" + daemonLog();
  }

  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> app_;
  std::string display_;
  fs::path shots_;
  std::string seen_;
};

TEST_F(ShellSystemTest, PopoverOfTheRunningAppReadsTheLiveStatus) {
  startApp();
  ASSERT_TRUE(expectLabel("Ready", 20s)) << history();
  EXPECT_TRUE(app_->waitForStderr("nuvro-app: launched", 5s)) << history();
  auto recorder = record("call", 4.0);
  ASSERT_TRUE(expectLabel("Active", 15s)) << history();
  ASSERT_TRUE(recorder->readLine(15s).has_value());
  ASSERT_EQ(recorder->waitExit(5s), 0);
  // The pictures the app saved of its popover on the way.
  size_t pictures = 0;
  for (const auto& entry : fs::directory_iterator(shots_)) pictures += entry.path().extension() == ".png";
  EXPECT_GE(pictures, 2u);
}

}  // namespace
}  // namespace nv::shell
