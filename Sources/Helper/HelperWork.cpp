#include "Helper/HelperWork.h"

#include "Helper/InstallSequence.h"
#include "Helper/UninstallSequence.h"

namespace nv::helper {

HelperWork::HelperWork(HelperDependencies deps) : d_(std::move(deps)), launchctl_(d_.runner) {}

std::vector<int64_t> HelperWork::enumerateDomains() {
  return nuvroEnumerateActiveGuiDomains(launchctl_, *d_.runner);
}

UninstallResult HelperWork::runUninstall(bool acceptAudioInterruption) {
  std::lock_guard serial(changeLock_);
  UninstallSequence sequence{d_.makeFS(),
                             launchctl_,
                             d_.runner,
                             AudioActivity(d_.audio),
                             [this] { return enumerateDomains(); },
                             kNuvroAppPath,
                             kNuvroUninstallLog,
                             d_.uninstallLog};
  return sequence.run(acceptAudioInterruption);
}

InstallResult HelperWork::runInstall(const std::string& pkgPath, const std::string& manifestJSON,
                                     bool acceptAudioInterruption) {
  std::lock_guard serial(changeLock_);
  InstallSequence sequence{.fs = d_.makeFS(),
                           .launchctl = launchctl_,
                           .installer = Installer(d_.installerRunner),
                           .verifier = PkgVerifier(d_.runner, d_.anchors),
                           .teamID = d_.teamID,
                           .audio = AudioActivity(d_.audio),
                           .installedDriverVersion = d_.installedDriverVersion,
                           .packageManifest = d_.packageManifest,
                           .pkgPath = pkgPath,
                           .manifestJSON = manifestJSON};
  sequence.activeGuiUids = [this] { return enumerateDomains(); };
  sequence.logPath = kNuvroInstallLog;
  sequence.log = d_.installLog;
  return sequence.run(acceptAudioInterruption);
}

bool HelperWork::removeAppBundle(const std::string& path) {
  std::lock_guard serial(changeLock_);
  return nuvroRemoveAppBundle(path, *d_.makeFS());
}

void HelperWork::finalizeRemoval() {
  d_.later(0.3, [this] {
    nuvroFinalizeRemoval(d_.unregisterHelper, launchctl_, d_.systemLog, d_.exitProcess);
  });
}

bool HelperWork::authorizeAdmin(const std::vector<uint8_t>& externalForm, uid_t peerUid) {
  if (!d_.rightSound) return false;
  return d_.authorizer->isAuthorized(externalForm, peerUid);
}

HandlerFunctions HelperWork::handlerFunctions(uid_t peerUid,
                                              std::shared_ptr<ActivityTracker> activity) {
  HandlerFunctions f;
  f.buildABI = 1;
  f.enumerate = [this] { return enumerateDomains(); };
  f.uninstall = [this](bool accept) { return runUninstall(accept); };
  f.removeBundle = [this](const std::string& path) { return removeAppBundle(path); };
  f.finalize = [this] { finalizeRemoval(); };
  f.install = [this](const std::string& pkg, const std::string& manifest, bool accept) {
    return runInstall(pkg, manifest, accept);
  };
  f.authorize = [this, peerUid](const std::vector<uint8_t>& bytes) {
    return authorizeAdmin(bytes, peerUid);
  };
  f.activity = std::move(activity);
  return f;
}

}  // namespace nv::helper
