// The fatal-signal handler: writes one prepared event file when the process crashes.
#pragma once

#include <string>
#include <vector>

namespace nv::crash {

// A crash event prepared ahead of time. The handler writes parts[0], the signal's name,
// parts[1], the name again, ... parts[n-1] into tmpPath, then renames it to finalPath.
struct CrashTemplate {
  std::vector<std::string> parts;
  std::string tmpPath;
  std::string finalPath;
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, keeping the previous
// dispositions, and an alternate signal stack for the calling thread. Control thread.
void installCrashHandler();
// Restores the previous dispositions. Control thread.
void removeCrashHandler();
// Publishes the template the handler writes (null: write nothing). The caller keeps the object
// alive until a later publish has replaced it and the handler is removed or no crash can be in
// progress with it.
void publishCrashTemplate(const CrashTemplate* crashTemplate);

// The name the handler writes for a signal ("SIGSEGV", ..., "signal" for any other).
const char* crashSignalName(int sig);

}  // namespace nv::crash
