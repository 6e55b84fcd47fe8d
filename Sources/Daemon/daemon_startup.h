// The pieces of nuvro-daemon's start-up that stand apart from its main(): pointing standard
// output and error at the user's log files, and whether this login session is on the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace nv::daemon {

// 5 MiB: a log file strictly larger than this is deleted at start-up, before it is reopened, and
// emptied while the daemon runs (checked every kDaemonLogTrimInterval).
inline constexpr uint64_t kDaemonLogLimitBytes = 5242880;
inline constexpr std::chrono::seconds kDaemonLogTrimInterval{60};

// ~/Library/Logs/Nuvro; empty when the home folder is unknown.
std::filesystem::path daemonLogDirectory();

// Creates the folder (0700; an existing one keeps its mode) and points descriptor 1 at
// nuvro-daemon.out.log and 2 at nuvro-daemon.err.log in it (appending, 0600 for new files),
// each deleted first when larger than the limit. A step that fails leaves its descriptor where
// it pointed; errors are swallowed. An empty directory redirects nothing.
void redirectDaemonLogs(const std::filesystem::path& directory);

// Points fd at directory/name as above.
void redirectDescriptor(int fd, const std::filesystem::path& directory, const char* name);

// Empties the regular file behind fd when it has grown past the limit; writes are appended, so
// the next line starts the file again. true when it was emptied. A descriptor that is not a
// regular file (a terminal, a pipe) is left alone.
bool trimLogDescriptor(int fd);
// trimLogDescriptor on descriptors 1 and 2: the running daemon's share of the start-up rule.
void trimDaemonLogs();

// Whether this process's user has the console session now.
bool consoleActiveSnapshot();

}  // namespace nv::daemon
