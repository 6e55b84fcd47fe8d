// The one seam through which the helper starts child processes, the command wrappers built on it
// (launchctl, killall, installer), and the discovery of users with a live GUI session (dscl's
// user list, then a launchctl print per candidate). The wrappers hold no policy: each runs one
// fixed argument vector and hands back the exit status; the sequences decide what it means.
// Every child runs as root, as the helper does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nv::helper {

struct RunResult {
  int32_t code = -1;
  std::string output;  // standard output and standard error, interleaved
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // executable: an absolute system path; arguments without the program name.
  virtual RunResult run(const std::string& executable, const std::vector<std::string>& arguments) = 0;
};

// Runs the child with the helper's standard input and environment, the executable resolved under
// the system root, in a process group of its own, below a guard process that lives exactly as
// long as the calling thread's wait: whatever the child leaves running when it exits, and its
// whole tree (scripts in groups of their own included) when the helper dies or the time limit
// passes, is killed by the guard. So no command of the helper outlives the helper. Blocks until
// the child has closed its output and exited, or until the time limit: then the result is -1
// with "timed out after N s" before whatever it printed. A child that cannot be started gives
// -1 and "spawn failed: " with the reason. Output beyond kMaxOutput bytes is read and dropped;
// output that is not valid UTF-8 becomes the empty string. Any thread.
class RealProcessRunner final : public ProcessRunner {
 public:
  static constexpr size_t kMaxOutput = 4 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kDefaultLimit{120'000};

  explicit RealProcessRunner(std::chrono::milliseconds limit = kDefaultLimit) : limit_(limit) {}
  RunResult run(const std::string& executable, const std::vector<std::string>& arguments) override;

 private:
  std::chrono::milliseconds limit_;
};

// True when text is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// launchctl and killall. Each returns the command's exit status unchanged.
class Launchctl {
 public:
  explicit Launchctl(std::shared_ptr<ProcessRunner> runner) : runner_(std::move(runner)) {}

  int32_t bootoutGui(int64_t uid, const std::string& label) const;
  int32_t bootoutSystem(const std::string& label) const;
  int32_t restartCoreaudiod() const;
  int32_t bootstrapSystem(const std::string& plistPath) const;
  int32_t bootstrapGui(int64_t uid, const std::string& plistPath) const;
  bool guiDomainPresent(int64_t uid) const;

  const std::shared_ptr<ProcessRunner>& runner() const { return runner_; }

 private:
  std::shared_ptr<ProcessRunner> runner_;
};

class Installer {
 public:
  explicit Installer(std::shared_ptr<ProcessRunner> runner) : runner_(std::move(runner)) {}
  // installer -pkg <path> -target /
  int32_t installPkg(const std::string& pkgPath) const;

 private:
  std::shared_ptr<ProcessRunner> runner_;
};

// The candidate user ids of dscl's "UniqueID" listing: the last field of each line when it is a
// decimal integer of 500 or more; ascending, each once.
std::vector<int64_t> nuvroParseLoginUids(std::string_view dscl);

// The candidates (dscl through runner) whose GUI domain launchctl can print, ascending.
std::vector<int64_t> nuvroEnumerateActiveGuiDomains(const Launchctl& launchctl,
                                                    ProcessRunner& runner);

}  // namespace nv::helper
