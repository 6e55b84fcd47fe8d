/*
 * Starts a program with fork and execve, its streams joined to pipes, and lets a test talk to it
 * line by line under deadlines. Standard output is read only inside readLine, while captured
 * standard error is drained by a thread that fills errLines_ under errMutex_ and wakes
 * waitForStderr. Once waitExit has reaped the child and set status_, no more signals go to pid_.
 * Destruction kills and reaps a child still unreaped, then joins the thread before closing the
 * descriptor it reads.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace nv::test {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // poll takes a negative timeout as "wait for ever", so a passed deadline must become 0, one
  // immediate check.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           Options options) {
  int in[2];
  int out[2];
  int err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  if (options.captureStderr && pipe2(err, O_CLOEXEC) != 0) err[0] = err[1] = -1;

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::string path = exe.string();
  std::vector<std::string> argStore;
  argStore.push_back(path);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argStore is complete, as a later push_back could move the strings
  // and leave argv dangling.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err[1] >= 0) dup2(err[1], 2);
    if (options.uid != 0) {
      // setuid comes last because giving up root also gives up the right to change groups. Status
      // 126 marks a failure here.
      if (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0)
        _exit(126);
    }
    execve(path.c_str(), argv.data(), environ);
    // Reached only if execve fails; the parent then sees exit status 127, not a failed fork.
    _exit(127);
  }
  close(in[0]);
  // The parent must drop its own copy of the write end, or its reads would never reach end of
  // file.
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
    return;
  }
  pid_ = pid;
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  if (stderr_ >= 0) {
    errReader_ = std::thread([this] {
      std::string partial;
      char buf[4096];
      for (;;) {
        const ssize_t n = read(stderr_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read may bring half a line or several: "ab\ncd" stores "ab" and keeps "cd" until its
        // newline arrives.
        while ((nl = partial.find('\n')) != std::string::npos) {
          {
            std::lock_guard<std::mutex> lock(errMutex_);
            errLines_.push_back(partial.substr(0, nl));
          }
          errChanged_.notify_all();
          partial.erase(0, nl + 1);
        }
      }
    });
  }
}

ChildProcess::~ChildProcess() {
  closeStdin();
  // An unreaped child keeps its pid, so the kill cannot hit a stranger; once status_ is set, the
  // number may have been reused.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (errReader_.joinable()) errReader_.join();  // ends at EOF: the child is gone
  if (stdout_ >= 0) close(stdout_);
  if (stderr_ >= 0) close(stderr_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the pipe: if one read brought "a\nb\n", the next call returns
    // "b" without polling, even with a zero timeout.
    const size_t nl = outBuffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    if (stdout_ < 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    const int r = poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(stdout_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    outBuffer_.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::writeLine(const std::string& line) {
  if (stdin_ < 0) return false;
  const std::string text = line + "\n";
  return write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::closeStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

std::vector<std::string> ChildProcess::stderrLines() const {
  std::lock_guard<std::mutex> lock(errMutex_);
  return errLines_;
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(errMutex_);
  return errChanged_.wait_for(lock, timeout, [&] {
    return std::any_of(errLines_.begin(), errLines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  });
}

size_t ChildProcess::countStderr(const std::string& text) const {
  std::lock_guard<std::mutex> lock(errMutex_);
  return static_cast<size_t>(
      std::count_if(errLines_.begin(), errLines_.end(),
                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::signal(int signo) const {
  if (pid_ > 0 && !status_) kill(pid_, signo);
}

std::optional<int> ChildProcess::terminate(std::chrono::milliseconds timeout) {
  // A child that outlives the timeout is left running, and the destructor kills it.
  signal(SIGTERM);
  return waitExit(timeout);
}

}  // namespace nv::test
