/*
 * Turns launch agent operations into launchctl argument lists, runs them through an injected
 * runner and reads the exit status as a yes or no. The same target strings serve the restart
 * command line. The recovery decision is separate and pure: the caller gathers the plist's
 * presence, the loaded state and the pending update, and gets back one action to carry out.
 */
#include "App/Model/DaemonLaunchControl.h"

#include <filesystem>

#include "App/Model/run_process.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::app {
namespace {

constexpr const char* kLaunchctl = "/bin/launchctl";
constexpr const char* kDaemonLabel = "com.nuvro.daemon";

std::string guiDomain(uint32_t uid) { return "gui/" + std::to_string(uid); }
// For uid 501 this gives gui/501/com.nuvro.daemon.
std::string serviceTarget(uint32_t uid) { return guiDomain(uid) + "/" + kDaemonLabel; }

}  // namespace

// The list leaves out the program path, which launchctl() puts in front. Only bootstrap uses
// plistPath; the other two name the service by its target.
std::vector<std::string> nuvroLaunchctlArgs(NuvroLaunchOp op, uint32_t uid,
                                            const std::string& plistPath) {
  switch (op) {
    case NuvroLaunchOp::bootout:
      return {"bootout", serviceTarget(uid)};
    case NuvroLaunchOp::bootstrap:
      return {"bootstrap", guiDomain(uid), plistPath};
    case NuvroLaunchOp::print:
      return {"print", serviceTarget(uid)};
  }
  return {};
}

int32_t DaemonLaunchControl::launchctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kLaunchctl};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::optional<int> status = runProcess(argv, ChildOutput::discard);
  // A child without a status becomes -1, which the callers' comparison with 0 treats as failure.
  return status ? *status : -1;
}

DaemonLaunchControl::DaemonLaunchControl(uint32_t uid, std::string plist, Runner run)
    : uid_(uid), plistPath_(std::move(plist)), run_(std::move(run)) {}

bool DaemonLaunchControl::bootstrap() {
  return run_(nuvroLaunchctlArgs(NuvroLaunchOp::bootstrap, uid_, plistPath_)) == 0;
}

bool DaemonLaunchControl::isLoaded() {
  return run_(nuvroLaunchctlArgs(NuvroLaunchOp::print, uid_, plistPath_)) == 0;
}

bool DaemonLaunchControl::bootout() {
  // Its own status says little (not loaded is an error too); launchd's answer afterwards decides.
  (void)run_(nuvroLaunchctlArgs(NuvroLaunchOp::bootout, uid_, plistPath_));
  return !isLoaded();
}

bool daemonPlistExists() {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  return std::filesystem::exists(sysroot::resolve(DaemonLaunchControl::plistPath), ec);
}

// The order matters. A system update wins even without a plist, while an app-only update without
// one falls through to none, since the bootstrap rule needs the plist too. With the plist present,
// an app-only update gives a restart whether or not the daemon is loaded.
LaunchRecoveryAction nuvroLaunchRecoveryAction(bool plistExists, bool daemonLoaded,
                                               const std::optional<PendingUpdate>& pending) {
  using Kind = LaunchRecoveryAction::Kind;
  if (pending && pending->kind == PendingUpdateKind::system) {
    return {Kind::runSystemInstallThenBootstrap, pending->version};
  }
  if (pending && pending->kind == PendingUpdateKind::appOnly && plistExists) {
    return {Kind::restartDaemon, {}};
  }
  if (plistExists && !daemonLoaded) return {Kind::bootstrapDaemon, {}};
  return {Kind::none, {}};
}

// A complete command line including the program, unlike nuvroLaunchctlArgs, so it must not go
// through launchctl(), which would add the path again.
std::vector<std::string> nuvroDaemonRestartArgv(uint32_t uid) {
  return {kLaunchctl, "kickstart", "-k", serviceTarget(uid)};
}

}  // namespace nv::app
