/*
 * Runs the installed app as the console user on an X display and follows the lines it prints. The
 * constructor settles the display and the scratch folder, recording a failure in error_. start()
 * then launches the app, and has to come before expect(), which reads from that process and shares
 * the text seen so far with history().
 */
#include "app_on_x.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "broker_fixture.h"
#include "headless_app_stack.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the children started in this scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // An unset variable stays distinct from an empty one, so the destructor can unset it again.
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace

AppOnX::AppOnX(fs::path installed, fs::path home, fs::path scratch)
    : installed_(std::move(installed)), home_(std::move(home)), scratch_(std::move(scratch)) {
  if (const char* given = std::getenv("NUVRO_APP_DISPLAY"); given != nullptr && *given != 0) {
    display_ = given;  // a display the caller opened to the console user
  } else {
    // With -displayfd 1 the server picks a free display and prints its number, so "99" becomes
    // ":99". -ac lets another user's client connect.
    xvfb_ = std::make_unique<ChildProcess>(
        XVFB_PATH, std::vector<std::string>{"-displayfd", "1", "-ac", "-nolisten", "tcp", "-screen",
                                            "0", "1280x800x24"});
    const std::optional<std::string> display = xvfb_->readLine(20s);
    if (!display) {
      error_ = "Xvfb gave no display";
      return;
    }
    display_ = ":" + *display;
  }
  const auto user = consoleTestAccount();
  fs::create_directories(scratch_ / "run");
  // The runtime folder must belong to the app's user with mode 0700.
  if (::chown(scratch_.c_str(), user.uid, user.gid) != 0 ||
      ::chown((scratch_ / "run").c_str(), user.uid, user.gid) != 0 ||
      ::chmod((scratch_ / "run").c_str(), 0700) != 0) {
    error_ = "cannot hand the scratch folder to the console user";
  }
}

AppOnX::~AppOnX() {
  // The app ends before the server, so it doesn't lose its display while running.
  if (app_) app_->terminate();
  app_.reset();
  if (xvfb_) xvfb_->terminate();
}

void AppOnX::start(const std::vector<std::string>& args) {
  const auto user = consoleTestAccount();
  // These last until start() returns, long enough for the child to inherit them.
  ScopedEnv display("DISPLAY", display_);
  ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
  ScopedEnv home("HOME", home_.string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", (scratch_ / "run").string());
  app_ = std::make_unique<ChildProcess>(installed_, args,
                                        ChildProcess::Options{user.uid, user.gid, true});
}

std::optional<std::string> AppOnX::expect(const std::string& line,
                                          std::chrono::milliseconds timeout, bool prefix) {
  return expectLine(*app_, seen_, line, timeout, prefix);
}

std::string AppOnX::history() const {
  std::string err;
  // Also usable before start(), when there is no process to ask.
  if (app_) {
    for (const std::string& l : app_->stderrLines()) err += l + "\n";
  }
  return seen_ + "--- app\n" + err;
}

}  // namespace nv::test
