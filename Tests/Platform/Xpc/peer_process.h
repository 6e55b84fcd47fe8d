// Starts the test peer program as a child process and ends it again.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nv::test {

class PeerProcess {
 public:
  // Runs XPC_TEST_PEER with `args` (as user `uid` when given); waits (up to 20 s) for its "ready"
  // line, kept in line(). pid() is -1 when it did not start or never got ready.
  explicit PeerProcess(const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1)) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{XPC_TEST_PEER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
      if (uid != static_cast<uid_t>(-1) && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    pid_ = child;
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n', std::min(line.find("ready"), line.size())) == std::string::npos &&
           poll(&p, 1, 20000) == 1) {
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    size_t at = line.find("ready");
    if (at == std::string::npos || line.find('\n', at) == std::string::npos) {
      stop();
      return;
    }
    line_ = line.substr(at, line.find('\n', at) - at);
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& line() const { return line_; }

  // Kills and reaps the child (idempotent).
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits for the child to end by itself; its exit status, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

}  // namespace nv::test
