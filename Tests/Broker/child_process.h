// A child process for the broker's tests: started as a given user, its standard input and output
// (and optionally standard error) piped to the test, killed and reaped when the owner goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nv::test {

class ChildProcess {
 public:
  struct Options {
    uid_t uid = 0;  // 0: stay root
    gid_t gid = 0;
    bool captureStderr = false;  // else standard error goes to the test's
  };

  // Starts exe with args (argv[0] is exe). pid() is -1 when it could not start.
  ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
               Options options);
  ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args)
      : ChildProcess(exe, args, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output (without its newline), or nothing after the timeout or at
  // end of file.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool writeLine(const std::string& line);
  void closeStdin();

  // Lines of standard error so far (captureStderr only); waitForStderr waits for a line that
  // contains text.
  std::vector<std::string> stderrLines() const;
  bool waitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  size_t countStderr(const std::string& text) const;

  // Exit status (or 128 + signal); nothing if still running after the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void signal(int signo) const;
  // SIGTERM, then waitExit: how a test stops a service it started.
  std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string outBuffer_;
  std::optional<int> status_;
  std::thread errReader_;
  mutable std::mutex errMutex_;
  mutable std::condition_variable errChanged_;
  std::vector<std::string> errLines_;  // guarded by errMutex_
};

}  // namespace nv::test
