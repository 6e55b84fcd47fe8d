// launchctl: hands its command line to the service manager and prints the answer. The exit status
// is the manager's (0 done, 113 no such service, 1 not permitted, 3 manager unreachable, ...).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Launchd/control_protocol.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "Usage: launchctl <subcommand> ... | help [subcommand]\n");
    return nv::launchd::kStatusUsage;
  }
  // Plist paths are the caller's: make relative ones absolute before the manager sees them.
  if ((args[0] == "bootstrap" || args[0] == "bootout") && args.size() > 2) {
    std::error_code ec;
    for (size_t i = 2; i < args.size(); ++i) {
      if (!args[i].empty() && args[i][0] != '/')
        args[i] = std::filesystem::absolute(args[i], ec).string();
    }
  }
  nv::launchd::Reply r = nv::launchd::sendRequest(args);
  if (!r.out.empty()) std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  if (!r.err.empty()) std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  if (r.status == nv::launchd::kStatusNoManager && r.err.find('\n') == std::string::npos)
    std::fputc('\n', stderr);
  return r.status;
}
