/*
 * Turns the process's dependencies into the operations a connection's handler calls, building a
 * fresh install or uninstall sequence for each run. handlerFunctions wraps them in closures over
 * this object, so the handlers made from it share one changeLock_. recoverInterrupted belongs
 * before those calls: it settles the recorded operation, then clears staging directories, then
 * half-written components. The two sequence builders take no lock; their callers hold it.
 */
#include "Helper/HelperWork.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "Platform/Package/payload.h"

namespace nv::helper {

// launchctl_ reads d_.runner because deps has been moved from by then. This relies on d_ being
// declared before launchctl_ in the class.
HelperWork::HelperWork(HelperDependencies deps) : d_(std::move(deps)), launchctl_(d_.runner) {}

std::vector<int64_t> HelperWork::enumerateDomains() {
  return nuvroEnumerateActiveGuiDomains(launchctl_, *d_.runner);
}

UninstallSequence HelperWork::uninstallSequence() {
  return UninstallSequence{d_.makeFS(),
                           launchctl_,
                           d_.runner,
                           AudioActivity(d_.audio),
                           [this] { return enumerateDomains(); },
                           kNuvroAppPath,
                           kNuvroUninstallLog,
                           d_.uninstallLog};
}

UninstallResult HelperWork::runUninstall(bool acceptAudioInterruption) {
  // std::mutex is not recursive, so recoverInterrupted, which already holds the lock, runs the
  // sequence directly instead of calling runUninstall.
  std::lock_guard serial(changeLock_);
  return uninstallSequence().run(acceptAudioInterruption);
}

InstallResult HelperWork::runInstall(const std::string& pkgPath, const std::string& manifestJSON,
                                     bool acceptAudioInterruption) {
  std::lock_guard serial(changeLock_);
  return installSequence(pkgPath, manifestJSON).run(acceptAudioInterruption);
}

InstallSequence HelperWork::installSequence(const std::string& pkgPath,
                                            const std::string& manifestJSON) {
  InstallSequence sequence{.fs = d_.makeFS(),
                           .launchctl = launchctl_,
                           .installer = Installer(d_.installerRunner),
                           .verifier = PkgVerifier(d_.runner, d_.anchors),
                           .teamID = d_.teamID,
                           .audio = AudioActivity(d_.audio),
                           .installedDriverVersion = d_.installedDriverVersion,
                           .packageManifest = d_.packageManifest,
                           .packagePayload = d_.packagePayload,
                           .pkgPath = pkgPath,
                           .manifestJSON = manifestJSON};
  sequence.activeGuiUids = [this] { return enumerateDomains(); };
  sequence.logPath = kNuvroInstallLog;
  sequence.log = d_.installLog;
  return sequence;
}

namespace {

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means it exists but
// may not be signalled. Zero and negative ids are excluded because kill would address process
// groups with them.
bool processAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The process id a leftover's token begins with ("<pid>-<n>" or "<pid>"); 0 when none.
pid_t tokenOwner(const std::string& token) {
  const std::string digits = token.substr(0, token.find_first_not_of("0123456789"));
  // "412-3" has given "412" here. At most nine digits keep the value within a 32-bit pid_t and
  // stol from throwing.
  if (digits.empty() || digits.size() > 9) return 0;
  return pid_t(std::stol(digits));
}

}  // namespace

void HelperWork::recoverInterrupted() {
  std::lock_guard serial(changeLock_);
  const std::shared_ptr<PrivilegedFS> fs = d_.makeFS();
  if (const std::optional<std::string> text = fs->readFile(kInFlightRecord)) {
    // Parsing without exceptions turns damaged text into a discarded value, which is no object, so
    // each field reads as empty and neither branch below runs.
    const nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
    const auto field = [&](const char* key) {
      return record.is_object() && record.contains(key) && record[key].is_string()
                 ? record[key].get<std::string>()
                 : std::string();
    };
    const std::string op = field("op");
    d_.systemLog("recovering an interrupted " + (op.empty() ? std::string("operation") : op));
    if (op == "install") {
      installSequence("", "").resume(field("phase"), field("snapshot"));
    } else if (op == "uninstall") {
      // The user accepted the interruption when the uninstall began; it is finished as asked.
      const UninstallResult result = uninstallSequence().run(true);
      d_.systemLog(result.code == UninstallResult::Code::ok ? "interrupted uninstall finished"
                                                            : "interrupted uninstall incomplete");
    }
    // Removed only after the recovery step, so a helper killed during a rollback leaves the record
    // for the next start.
    fs->removeTree(kInFlightRecord);
  }
  const std::string stagingRoot = kStagingRoot;
  for (const std::string& name : fs->entries(stagingRoot)) {
    // Nothing has been staged by this process yet, so a directory bearing its own id comes from an
    // earlier process with the same number. A name without leading digits has owner 0 and is
    // removed too.
    if (processAlive(tokenOwner(name)) && tokenOwner(name) != getpid()) continue;
    fs->removeTree(stagingRoot + "/" + name);
  }
  for (const std::string& path : InstallSequence::systemPaths()) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = path.substr(0, slash);
    const std::string leaf = path.substr(slash + 1);
    for (const std::string& name : fs->entries(folder)) {
      const std::optional<std::string> token = nv::package::besideToken(name, leaf);
      // A name that yields no token for this component is left alone, and so is one whose owner
      // still runs and may be writing it.
      if (!token || processAlive(tokenOwner(*token))) continue;
      d_.systemLog("removing " + folder + "/" + name + ", left half written");
      fs->removeTree(folder + "/" + name);
    }
  }
}

bool HelperWork::removeAppBundle(const std::string& path) {
  std::lock_guard serial(changeLock_);
  return nuvroRemoveAppBundle(path, *d_.makeFS());
}

void HelperWork::finalizeRemoval() {
  // The closure keeps a bare pointer to this object, which must still exist when the delayed work
  // runs.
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
  // peerUid is copied into the closure, which ties the check to this connection's peer. runInstall
  // and the other operations do not call it themselves.
  f.authorize = [this, peerUid](const std::vector<uint8_t>& bytes) {
    return authorizeAdmin(bytes, peerUid);
  };
  f.activity = std::move(activity);
  return f;
}

}  // namespace nv::helper
