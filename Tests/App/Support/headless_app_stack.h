// A headless app program against the whole back end (DaemonStack): installed where the app
// lives, signed as the app and run as the console user with its home, driven line by line. Every
// line the program prints is kept for history(); teardown asks it to quit.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon_stack.h"

namespace nv::test {

// The next line from `program` that is `line` (or starts with it, when `prefix`), read within the
// timeout; every line read is appended to `seen`.
std::optional<std::string> expectLine(ChildProcess& program, std::string& seen,
                                      const std::string& line, std::chrono::milliseconds timeout,
                                      bool prefix);

class HeadlessAppStack : public DaemonStack {
 protected:
  void TearDown() override;

  // Installs and signs `program` as the app, starts it and waits for its "ready".
  void startApp(const std::filesystem::path& program);
  void send(const std::string& command);
  // The next line that starts with `prefix`, read within the timeout; every line read is kept.
  std::optional<std::string> expect(const std::string& prefix, std::chrono::milliseconds timeout);
  // The program's lines so far.
  const std::string& seen() const { return seen_; }

  std::unique_ptr<ChildProcess> app_;

 private:
  std::string seen_;
};

}  // namespace nv::test
