// The platform's command-line tools placed in a test's system root where the system has them,
// as links to the built programs:
//   /usr/sbin/installer, /usr/sbin/pkgutil, /usr/bin/killall, /usr/bin/dscl, /bin/launchctl
// A test that runs the helper's commands (or the helper itself) calls installSystemTools() once
// its TempSysRoot exists. Link nv_system_tools_testsupport.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nv::test {

// False (with a test failure recorded) when a link cannot be made.
bool installSystemTools();

// The system path of each tool and the built program it links to.
struct SystemTool {
  std::string systemPath;
  std::filesystem::path program;
};
std::vector<SystemTool> systemTools();

// Runs a program to its end (killed after the limit) with standard output and error in one
// stream, as the helper's process runner reads them. status is the exit status, 128 + signal
// when killed, -1 when it could not start.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult runCommand(const std::vector<std::string>& argv, int limitSeconds = 60);

// Runs the tool at its system path (e.g. "/usr/sbin/pkgutil") in the current system root.
CommandResult runSystemTool(const std::string& systemPath, const std::vector<std::string>& args);

}  // namespace nv::test
