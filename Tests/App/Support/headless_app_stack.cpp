/*
 * Drives an app program line by line on top of the daemon stack. startApp must come first: it
 * launches the program as the console user and waits for "ready". After that, send writes
 * commands, and expect reads on to a wanted line while gathering the output in seen_.
 */
#include "headless_app_stack.h"

#include <gtest/gtest.h>

#include <vector>

namespace nv::test {

using namespace std::chrono_literals;

void HeadlessAppStack::TearDown() {
  // Null when startApp never got as far as launching. The app ends before the stack under it goes.
  if (app_) {
    app_->writeLine("quit");
    app_->waitExit();
  }
  DaemonStack::TearDown();
}

void HeadlessAppStack::startApp(const std::filesystem::path& program) {
  ASSERT_NO_FATAL_FAILURE(installApp(program));
  const auto user = consoleTestAccount();
  app_ = std::make_unique<ChildProcess>(path(kAppPath), std::vector<std::string>{userHome().string()},
                                        ChildProcess::Options{user.uid, user.gid, true});
  ASSERT_TRUE(expect("ready", 10s));
}

void HeadlessAppStack::send(const std::string& command) { ASSERT_TRUE(app_->writeLine(command)); }

std::optional<std::string> expectLine(ChildProcess& program, std::string& seen,
                                      const std::string& line, std::chrono::milliseconds timeout,
                                      bool prefix) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The timeout covers the whole wait: of 10s, 4s spent on other lines leaves 6s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    std::optional<std::string> got = program.readLine(left);
    if (!got) return std::nullopt;
    // Lines that don't match are used up, so wait for lines in the order they come.
    seen += *got + "\n";
    if (prefix ? got->rfind(line, 0) == 0 : *got == line) return got;
  }
}

std::optional<std::string> HeadlessAppStack::expect(const std::string& prefix,
                                                    std::chrono::milliseconds timeout) {
  return expectLine(*app_, seen_, prefix, timeout, true);
}

}  // namespace nv::test
