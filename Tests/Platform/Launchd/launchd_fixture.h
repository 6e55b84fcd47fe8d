// A service manager running as a real process in the test's own system root, with helpers to
// write job plists, run launchctl (as root or as the ordinary test account) and read what the
// test job recorded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Preferences/plist_value.h"
#include "eventually.h"
#include "temp_sysroot.h"

namespace nv::test {

// One line written by launchd_test_job when it starts.
struct JobStart {
  pid_t pid = 0;
  uid_t uid = 0;
  long long ms = 0;  // CLOCK_MONOTONIC
  std::string home;
  std::string serviceName;
};

// Connects to a Mach service socket, sends "ping" and returns the reply ("" on failure; waits at
// most 5 s for it).
std::string pingService(const std::filesystem::path& socketPath);

class LaunchdTest : public SysRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void startManager();
  void stopManager();

  // A plist with Label and ProgramArguments = {test job, args...}; add keys to the result.
  static nv::plist::Dictionary job(const std::string& label, const std::vector<std::string>& args);
  // Writes <root><systemFolder>/<label>.plist and returns its path.
  std::filesystem::path writePlist(const std::string& systemFolder,
                                   const nv::plist::Dictionary& plist, mode_t mode = 0644);

  struct Run {
    int status = -1;
    std::string out;
    std::string err;
  };
  // Runs the launchctl program, as root or as asUid.
  Run launchctl(const std::vector<std::string>& args, std::optional<uid_t> asUid = std::nullopt);

  std::vector<JobStart> starts(const std::filesystem::path& file) const;
  static bool processGone(pid_t pid);

  std::filesystem::path shared;  // a world-writable folder (mode 1777) for job outputs
  uid_t testUid = 0;
  gid_t testGid = 0;
  pid_t manager = -1;
};

}  // namespace nv::test
