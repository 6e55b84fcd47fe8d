/*
 * Starts a child with posix_spawn, waits until it ends and folds its wait status into one number.
 * Failures to start or to wait return none through the fail helper, which fills in the caller's
 * error text when a place for it was given.
 */
#include "App/Model/run_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/SysRoot/sysroot.h"

extern char** environ;

namespace nv::app {

std::optional<int> runProcess(const std::vector<std::string>& argv, ChildOutput output,
                              std::string* error) {
  auto fail = [error](std::string why) -> std::optional<int> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  if (argv.empty()) return fail("no program");
  const std::string program = sysroot::resolve(argv[0]).string();

  // The pointers lead into argv's own strings, which outlive the spawn; the closing null marks the
  // end of the list.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == ChildOutput::discard) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // The error comes back as the return value, not in errno, so rc is what strerror gets.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("cannot start " + argv[0] + ": " + std::strerror(rc));

  int status = 0;
  // A signal handled by this process can interrupt the wait, so EINTR tries again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("wait failed: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace nv::app
