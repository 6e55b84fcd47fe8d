// Small fakes of the helper's seams for the sequence tests: a process runner that records every
// command and answers from a script, an audio enumerator with fixed flags, and a file system that
// passes to the real one (in the test's system root) but can be told to fail chosen operations.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Helper/AudioActivity.h"
#include "Helper/PrivilegedFS.h"
#include "Helper/ProcessRunner.h"

namespace nv::helper::test {

class FakeRunner final : public ProcessRunner {
 public:
  using Script = std::function<RunResult(const std::vector<std::string>& args)>;

  // Answers for an executable (exit 0 with no output when none is set).
  void on(const std::string& executable, Script script) {
    std::lock_guard g(mutex_);
    scripts_[executable] = std::move(script);
  }
  RunResult run(const std::string& executable, const std::vector<std::string>& args) override {
    Script script;
    {
      std::lock_guard g(mutex_);
      std::string line = executable;
      for (const auto& a : args) line += " " + a;
      commands_.push_back(line);
      auto it = scripts_.find(executable);
      if (it != scripts_.end()) script = it->second;
    }
    return script ? script(args) : RunResult{0, ""};
  }
  std::vector<std::string> commands() const {
    std::lock_guard g(mutex_);
    return commands_;
  }
  // The commands whose executable is exe.
  std::vector<std::string> commandsOf(const std::string& exe) const {
    std::vector<std::string> out;
    for (const auto& c : commands()) {
      if (c.rfind(exe, 0) == 0) out.push_back(c);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> commands_;
};

class FakeAudio final : public AudioDeviceEnumerator {
 public:
  explicit FakeAudio(std::vector<bool> running = {}) : flags(std::move(running)) {}
  std::vector<bool> runningSomewhereFlags() override { return flags; }
  std::vector<bool> flags;
};

// The real file system, with chosen operations failing (lastError() then gives failError):
// "copyTree:<destination>", "replaceTree:<destination>", "removeTree:<path>", "makeDir:<path>",
// "makePrivateDir:<path>", "stageFile:<source>", "writeFileAtomic:<path>".
class FailingFS final : public PrivilegedFS {
 public:
  std::set<std::string> failing;
  int failError = EIO;
  RealPrivilegedFS real;

  bool fails(const std::string& op, const std::string& path) {
    if (failing.count(op + ":" + path) == 0) return false;
    injected_ = true;
    return true;
  }
  bool exists(const std::string& p) override { return real.exists(p); }
  bool remove(const std::string& p) override { return real.remove(p); }
  bool removeTree(const std::string& p) override {
    return !fails("removeTree", p) && real.removeTree(p);
  }
  bool removeTreeNoFollow(const std::string& p) override { return real.removeTreeNoFollow(p); }
  bool copyTree(const std::string& s, const std::string& d) override {
    return !fails("copyTree", d) && real.copyTree(s, d);
  }
  bool stageFile(const std::string& s, const std::string& t) override {
    return !fails("stageFile", s) && real.stageFile(s, t);
  }
  bool makeDir(const std::string& p) override { return !fails("makeDir", p) && real.makeDir(p); }
  std::vector<std::string> entries(const std::string& p) override { return real.entries(p); }
  std::optional<int64_t> modifiedDaysAgo(const std::string& p) override {
    return real.modifiedDaysAgo(p);
  }
  bool makePrivateDir(const std::string& p, unsigned mode) override {
    return !fails("makePrivateDir", p) && real.makePrivateDir(p, mode);
  }
  bool replaceTree(const std::string& s, const std::string& d) override {
    return !fails("replaceTree", d) && real.replaceTree(s, d);
  }
  bool sameTree(const std::string& a, const std::string& b) override { return real.sameTree(a, b); }
  std::optional<uint64_t> treeBytes(const std::string& p) override { return real.treeBytes(p); }
  std::optional<Volume> volumeOf(const std::string& p) override { return real.volumeOf(p); }
  bool writeFileAtomic(const std::string& p, const std::string& bytes) override {
    return !fails("writeFileAtomic", p) && real.writeFileAtomic(p, bytes);
  }
  std::optional<std::string> readFile(const std::string& p) override { return real.readFile(p); }
  int lastError() const override { return injected_ ? failError : real.lastError(); }

 private:
  bool injected_ = false;
};

}  // namespace nv::helper::test
