// The daemon's launch agent (label com.nuvro.daemon) through launchctl: bootstrap into the
// user's GUI domain, bootout, and whether it is loaded; and the pure decision the app takes at
// launch about the agent from the plist's presence, launchd's answer and a pending update.
//
// The plist's presence is also the app's one test of whether the system components are
// installed.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nv::app {

enum class NuvroLaunchOp { bootout, bootstrap, print };

// "bootout" + service target; "bootstrap" + gui/<uid> + plist; "print" + service target, where
// the service target is gui/<uid>/com.nuvro.daemon.
std::vector<std::string> nuvroLaunchctlArgs(NuvroLaunchOp op, uint32_t uid,
                                            const std::string& plistPath);

// Each operation blocks its caller until launchctl has finished (one or two runs). Any thread;
// implementations hold no mutable state.
class DaemonLaunchControlling {
 public:
  virtual ~DaemonLaunchControlling() = default;
  virtual bool bootout() = 0;    // true when the agent is no longer loaded afterwards
  virtual bool bootstrap() = 0;  // true when launchctl accepted the bootstrap
  virtual bool isLoaded() = 0;   // true when launchd has the agent in the user's GUI domain
};

class DaemonLaunchControl final : public DaemonLaunchControlling {
 public:
  using Runner = std::function<int32_t(const std::vector<std::string>& args)>;

  // The agent's plist as the system names it (shown and passed to launchctl as it stands; the
  // service manager resolves it under its system root).
  static constexpr const char* plistPath = "/Library/LaunchAgents/com.nuvro.daemon.plist";
  // Runs launchctl with args (no shell), its output to the null device; its exit status, or -1
  // when it cannot be started. The program is /bin/launchctl under the system root.
  static int32_t launchctl(const std::vector<std::string>& args);

  explicit DaemonLaunchControl(uint32_t uid = getuid(), std::string plist = plistPath,
                               Runner run = &DaemonLaunchControl::launchctl);

  bool bootout() override;
  bool bootstrap() override;
  bool isLoaded() override;

  uint32_t uid() const { return uid_; }

 private:
  const uint32_t uid_;
  const std::string plistPath_;
  const Runner run_;
};

// Whether the agent's plist exists, resolved under the system root. Any thread.
bool daemonPlistExists();

// A pending update recorded before the app's relaunch (kept by the software-update subsystem).
enum class PendingUpdateKind { appOnly, system };
struct PendingUpdate {
  PendingUpdateKind kind = PendingUpdateKind::appOnly;
  std::string version;
  bool operator==(const PendingUpdate&) const = default;
};

struct LaunchRecoveryAction {
  enum class Kind { runSystemInstallThenBootstrap, none, bootstrapDaemon, restartDaemon };
  Kind kind = Kind::none;
  std::string version;  // runSystemInstallThenBootstrap only
  bool operator==(const LaunchRecoveryAction&) const = default;
};

// First rule that holds: a pending system update -> install it then bootstrap; a pending
// app-only update with the plist -> restart; plist without the agent loaded -> bootstrap; none.
LaunchRecoveryAction nuvroLaunchRecoveryAction(bool plistExists, bool daemonLoaded,
                                               const std::optional<PendingUpdate>& pending);

// The command line that restarts the agent after a microphone grant:
// /bin/launchctl kickstart -k gui/<uid>/com.nuvro.daemon.
std::vector<std::string> nuvroDaemonRestartArgv(uint32_t uid);

}  // namespace nv::app
