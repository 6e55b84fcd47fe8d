// What the kernel says about another process: its start time (which tells a reused pid apart
// from the process that had it before) and its executable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace nv::host {

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
// Any thread. false if the process is gone or its stat cannot be read; *out untouched then.
bool processStartTime(pid_t pid, uint64_t* out);

// Absolute path of the process's executable (the target of /proc/<pid>/exe). Any thread.
// false if the process is gone or the link cannot be read (e.g. no permission); *out untouched.
bool processExecutable(pid_t pid, std::string* out);

}  // namespace nv::host
