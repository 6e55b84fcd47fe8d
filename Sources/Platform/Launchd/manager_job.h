// The service manager's record of one loaded job. Private to the manager's sources; owned by its
// domain and touched only on the manager's loop thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Launchd/ServiceManager.h"
#include "Platform/Log/log.h"

namespace nv::launchd {

// The manager's log handle (subsystem com.nuvro.launchd, category manager).
const nv::log::Logger& managerLog();

// "last exit code = 3" or "last terminating signal = Terminated: 15" for a wait status.
std::string exitText(int status);

struct ServiceManager::Job {
  JobSpec spec;
  DomainKey domain;
  pid_t pid = 0;
  std::vector<std::pair<std::string, int>> sockets;  // Mach service name -> listening descriptor
  std::vector<std::string> socketPaths;
  std::optional<Clock::time_point> lastStart;
  std::optional<Clock::time_point> startAt;  // a throttled (re)start
  std::optional<Clock::time_point> killAt;   // SIGKILL if still running then
  int runs = 0;
  std::optional<int> lastExit;  // wait status
  bool removing = false;
  bool restartAfterExit = false;                   // kickstart -k
  std::vector<int> exitWaiters;                    // bootout replies, sent when the job is gone
  std::vector<std::pair<int, bool>> startWaiters;  // kickstart -k replies (fd, print pid)

  // Not running and waiting for a client on its sockets.
  bool armed() const { return !removing && pid == 0 && !startAt && !sockets.empty(); }
};

}  // namespace nv::launchd
