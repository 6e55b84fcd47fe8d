// Runs a program and waits for it: the app's launchctl runs and the daemon restart after a
// microphone grant. The program is a system path (such as /bin/launchctl), resolved under the
// system root; arguments are passed directly (no shell). Blocks the calling thread; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nv::app {

enum class ChildOutput { inherit, discard };  // standard output and error; input is inherited

// The termination status (exit code, or 128 + signal), or none when the program cannot be
// started (`error`, when given, then says why).
std::optional<int> runProcess(const std::vector<std::string>& argv, ChildOutput output,
                              std::string* error = nullptr);

}  // namespace nv::app
