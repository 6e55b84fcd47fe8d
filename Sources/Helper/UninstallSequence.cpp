/*
 * Takes the product off the system in three separate steps. The uninstall stops the jobs, deletes
 * the component files and then judges success by what is still on disk, not by the result of each
 * deletion. Removing the app bundle is a separate call that checks the client's path, resolves it,
 * checks the resolved name again and deletes that resolved path. The last step unregisters the
 * helper and boots out its own job, so it has to come after any other work wanted from the helper.
 */
#include "Helper/UninstallSequence.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "Platform/SysRoot/sysroot.h"

namespace nv::helper {

namespace {

// Stops at one character, so "/" stays "/" while "/Applications/Nuvro.app//" loses both slashes.
std::string_view withoutTrailingSlash(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool namesNuvroApp(std::string_view p) {
  // Testing for empty first keeps front() valid. Two dots are refused anywhere, even inside a name
  // such as "a..b".
  if (p.empty() || p.front() != '/' || p.find("..") != std::string_view::npos) return false;
  p = withoutTrailingSlash(p);
  // The path starts with a slash, so this search always finds one.
  const size_t slash = p.find_last_of('/');
  return p.substr(slash + 1) == "Nuvro.app";
}

// realpath(3) of a system path, given back as a system path; nothing when it fails or leaves
// the system root.
std::optional<std::string> realSystemPath(const std::string& systemPath) {
  // With a null buffer realpath allocates the result, which has to be freed here.
  char* resolved = ::realpath(nv::sysroot::resolve(systemPath).c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string real(resolved);
  std::free(resolved);
  char* rootReal = ::realpath(nv::sysroot::root().c_str(), nullptr);
  if (rootReal == nullptr) return std::nullopt;
  std::string root(rootReal);
  std::free(rootReal);
  // With "/" as root there is no prefix to strip, and the boundary test below would reject
  // "/Applications" because its second character is not a slash.
  if (root == "/") return real;
  // The prefix must end at a component boundary: with root "/tmp/r", "/tmp/r/x" passes and gives
  // "/x", while "/tmp/r2/x" is refused.
  if (real.compare(0, root.size(), root) != 0 || (real.size() > root.size() && real[root.size()] != '/')) {
    return std::nullopt;
  }
  std::string rest = real.substr(root.size());
  return rest.empty() ? std::string("/") : rest;
}

}  // namespace

UninstallResult UninstallSequence::run(bool acceptAudioInterruption) const {
  // Leaves before anything is written or removed, so the client can ask again with the
  // interruption accepted.
  if (!acceptAudioInterruption && audio.anyDeviceRunning()) return UninstallResult::audioActive();
  // A helper killed from here on is followed by one that finishes the uninstall.
  fs->writeFileAtomic(kInFlightRecord,
                      R"({"op":"uninstall","pid":)" + std::to_string(getpid()) + "}");
  for (int64_t uid : activeGuiUids()) launchctl.bootoutGui(uid, kDaemonLabel);
  fs->remove(kDaemonPlistPath);
  fs->removeTree(kDriverBundlePath);
  // Restarted after the driver bundle is deleted, so that the new coreaudiod does not load it
  // again. The status is logged and does not stop the sequence.
  const int32_t rc = launchctl.restartCoreaudiod();
  log("coreaudiod restart rc=" + std::to_string(rc));
  launchctl.bootoutSystem(kBrokerLabel);
  fs->remove(kBrokerPlistPath);
  fs->remove(kBrokerBinPath);
  fs->remove(kBrokerSigPath);
  fs->removeTree(kShmDir);
  runner->run("/usr/sbin/pkgutil", {"--forget", "com.nuvro.pkg"});
  fs->remove(kLockFile);
  fs->removeTree(kDbDir);

  fs->removeTree(kInFlightRecord);  // gone with the folder above; removed alone when that failed

  std::string leftover;
  for (const char* path :
       {kDaemonPlistPath, kDriverBundlePath, kBrokerPlistPath, kBrokerBinPath, kBrokerSigPath}) {
    if (!fs->exists(path)) continue;
    if (!leftover.empty()) leftover += ", ";
    leftover += path;
  }
  if (!leftover.empty()) {
    log("uninstall incomplete; leftover: " + leftover);
    return UninstallResult::incomplete(logPath);
  }
  // The app bundle is still in place here; the result just carries its path.
  return UninstallResult::ok(guiAppPath);
}

bool nuvroValidateAppBundlePath(std::string_view path,
                                const std::function<bool(const std::string&)>& markerExists) {
  if (!namesNuvroApp(path)) return false;
  const std::string bundle(withoutTrailingSlash(path));
  for (const char* marker : {"Contents/MacOS/nuvro-helper", "Contents/MacOS/nuvro-app",
                             "Contents/MacOS/nuvro-daemon"}) {
    if (markerExists(bundle + "/" + marker)) return true;
  }
  return false;
}

std::optional<std::string> nuvroResolvedBundlePathIfSafe(
    std::string_view path,
    const std::function<std::optional<std::string>(const std::string&)>& realpath) {
  std::optional<std::string> resolved = realpath(std::string(path));
  // A link called Nuvro.app may lead to "/Applications/Other.app", so the name is tested again on
  // the resolved path.
  if (!resolved || !namesNuvroApp(*resolved)) return std::nullopt;
  return resolved;
}

bool nuvroRemoveAppBundle(const std::string& path, PrivilegedFS& fs) {
  if (!nuvroValidateAppBundlePath(path, [&](const std::string& p) { return fs.exists(p); })) {
    systemLog("refused to remove non-Nuvro path " + path);
    return false;
  }
  const std::optional<std::string> resolved = nuvroResolvedBundlePathIfSafe(path, realSystemPath);
  if (!resolved) {
    systemLog("refused to remove (failed realpath re-validation) " + path);
    return false;
  }
  // The resolved path has no link in it; one swapped in from now on makes the removal fail
  // instead of leading it elsewhere.
  return fs.removeTreeNoFollow(*resolved);
}

void nuvroFinalizeRemoval(const std::function<std::string()>& unregister, const Launchctl& launchctl,
                          const std::function<void(const std::string&)>& log,
                          const std::function<void()>& exit) {
  const std::string error = unregister();
  if (!error.empty()) log("nuvro-helper: SMAppService unregister failed: " + error);
  log(std::string("nuvro-helper: finalized, booting out ") + nuvroHelperLaunchdLabel);
  // This ends the job the helper itself runs as, so the process may be terminated before the lines
  // below run; what must be logged goes first.
  const int32_t rc = launchctl.bootoutSystem(nuvroHelperLaunchdLabel);
  log("nuvro-helper: bootout returned " + std::to_string(rc) + ", exiting");
  exit();
}

}  // namespace nv::helper
