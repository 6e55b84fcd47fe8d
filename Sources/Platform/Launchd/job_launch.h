// Starting one job process. Everything that may allocate or read files (account lookup, groups,
// argument and environment vectors, output paths) is prepared in the manager beforehand; the
// forked child then makes only async-signal-safe calls before exec, because the manager has other
// threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Launchd/job_definition.h"

namespace nv::launchd {

struct LaunchPlan {
  std::string executable;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value"
  std::string stdoutPath;        // empty: /dev/null
  std::string stderrPath;
  bool changeUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<int> inheritFds;  // descriptors that stay open across exec (the Mach service sockets)
  std::string homeToCreate;     // a home folder to make (owned by uid) before start; empty: none
  int realtimePriority = 0;     // RLIMIT_RTPRIO to give the process; 0: leave the inherited one
  int programFd = -1;           // a root job's checked program, executed through it; the caller closes it
};

// Builds the plan for job in a domain whose processes run as domainUid (the GUI domain's user),
// or as the job's UserName (system domain; root when empty). sockets are name/descriptor pairs
// for NUVRO_XPC_SOCKETS. false with *error set when the program or account cannot be found, or
// when a job that would run as root has a program that others than root can change.
// Manager thread.
bool prepareLaunch(const JobSpec& job, bool guiDomain, uid_t domainUid,
                   const std::vector<std::pair<std::string, int>>& sockets, LaunchPlan* plan,
                   std::string* error);

// Forks and execs. Returns the child's pid, or -1 when fork failed. A child that cannot set up
// its credentials, outputs or program exits with status 127 (written to its standard error first).
// Manager thread.
pid_t spawnJob(const LaunchPlan& plan);

// True when nobody but root can change the file or any folder above it (a sticky folder such as
// /tmp counts as safe: others cannot replace what root owns in it); false also when the path does
// not exist. The path is checked as written, entry by entry: a symlink counts only when it and
// every folder above it are root's, and then what it names is checked too. What runs as root must
// be root's alone. Any thread.
bool writableOnlyByRoot(const std::filesystem::path& path);

// The checked program opened (O_PATH) for execution through its descriptor, or -1 when it is not
// root's alone or not a regular file. Any thread.
int openCheckedProgram(const std::filesystem::path& path);

// A path given in system form ("/Library/...") resolved under the system root when something
// exists there, else the path as given (host tools such as /bin/sh, or a path already under the
// root). Any thread.
std::string resolveExisting(const std::string& path);

}  // namespace nv::launchd
