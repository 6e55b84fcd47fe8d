// nuvro-launchd: the service manager process. Runs as root in the foreground until SIGTERM or
// SIGINT; its log goes to standard error.
#include <cstdio>
#include <string>

#include "Platform/Launchd/ServiceManager.h"
#include "Platform/Log/log.h"

int main() {
  nv::log::setProgramName("nuvro-launchd");
  nv::launchd::ServiceManager manager;
  std::string error;
  if (!manager.start(&error)) {
    std::fprintf(stderr, "nuvro-launchd: %s\n", error.c_str());
    return 1;
  }
  return manager.run();
}
