#include "Helper/InstallSequence.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "Platform/Preferences/plist_value.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::helper {

namespace {

std::vector<int64_t> versionNumbers(std::string_view v) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (start <= v.size()) {
    size_t dot = v.find('.', start);
    if (dot == std::string_view::npos) dot = v.size();
    std::string_view piece = v.substr(start, dot - start);
    start = dot + 1;
    if (piece.empty()) continue;
    std::string_view digits = piece;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    int64_t n = 0;
    bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (ok) {
      // Parse with the sign so that the most negative value still fits.
      std::string text = (negative ? "-" : "") + std::string(digits);
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      ok = ec == std::errc() && ptr == text.data() + text.size();
    }
    out.push_back(ok ? n : 0);
  }
  return out;
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int nuvroCompareVersions(std::string_view a, std::string_view b) {
  const std::vector<int64_t> x = versionNumbers(a);
  const std::vector<int64_t> y = versionNumbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const int64_t p = i < x.size() ? x[i] : 0;
    const int64_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

DowngradeDecision nuvroDowngradeDecision(const std::optional<std::string>& installed,
                                         std::string_view incoming) {
  if (!installed || installed->empty()) return DowngradeDecision::install;
  if (nuvroCompareVersions(incoming, *installed) < 0) return DowngradeDecision::refuse;
  return DowngradeDecision::overwrite;
}

std::optional<std::string> nuvroParseManifestDriverVersion(std::string_view manifestJSON) {
  const nlohmann::json doc = nlohmann::json::parse(manifestJSON, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("driver_version");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> nuvroInstalledDriverVersion() {
  const auto list = nv::plist::readFile(
      nv::sysroot::resolve("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/Info.plist"));
  if (!list) return std::nullopt;
  const auto* dict = list->get<nv::plist::Dictionary>();
  if (dict == nullptr) return std::nullopt;
  auto it = dict->find("CFBundleVersion");
  if (it == dict->end()) return std::nullopt;
  const auto* version = it->second.get<std::string>();
  if (version == nullptr) return std::nullopt;
  return *version;
}

const std::vector<std::string>& InstallSequence::systemPaths() {
  static const std::vector<std::string> paths{kDriverBundlePath, kBrokerBinPath, kBrokerPlistPath,
                                              kDaemonPlistPath};
  return paths;
}

int64_t InstallSequence::defaultEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string InstallSequence::defaultCallName() {
  static std::atomic<uint64_t> counter{0};
  return std::to_string(getpid()) + "-" + std::to_string(++counter);
}

InstallResult InstallSequence::run(bool acceptAudioInterruption) const {
  // 1. This call's own private staging directory.
  fs->makeDir(stagingRoot);
  const std::string staging = stagingRoot + "/" + callName();
  if (!fs->makePrivateDir(staging, 0700)) {
    log("REFUSED: could not create staging dir " + staging);
    fs->removeTree(staging);
    return InstallResult::untrustedPackage(NuvroPkgDistrust::stagingFailed);
  }
  auto finish = [&](InstallResult result) {
    fs->removeTree(staging);
    return result;
  };

  // 2. The staged copy; everything below works on it, never on the client's file.
  const std::string staged = staging + "/incoming.pkg";
  if (!fs->stageFile(pkgPath, staged)) {
    log("REFUSED: could not stage " + pkgPath + " -> " + staged);
    return finish(InstallResult::untrustedPackage(NuvroPkgDistrust::stagingFailed));
  }

  // 3. Trust.
  const NuvroPkgTrust trust = verifier.verify(staged, teamID);
  if (!trust.trusted) {
    log("REFUSED untrusted package (" + std::string(distrustRawValue(trust.reason)) +
        "): " + trust.detail);
    return finish(InstallResult::untrustedPackage(trust.reason));
  }
  log("package trusted: " + trust.leaf);

  // 4. Audio in use.
  if (!acceptAudioInterruption && audio.anyDeviceRunning()) {
    return finish(InstallResult::audioActive());
  }

  // 5. Downgrade, with the manifest the verified package carries.
  std::optional<std::string> manifest = packageManifest ? packageManifest(staged) : std::nullopt;
  const std::string incoming =
      (manifest ? nuvroParseManifestDriverVersion(*manifest) : std::nullopt).value_or("0");
  if (nuvroDowngradeDecision(installedDriverVersion(), incoming) == DowngradeDecision::refuse) {
    log("refusing downgrade: installed=" + installedDriverVersion().value_or("?") +
        " incoming=" + incoming);
    return finish(InstallResult::downgrade(installedDriverVersion().value_or(""), incoming));
  }

  // 6, 7. Old snapshots go; this install's snapshot is taken, or nothing is installed.
  pruneStaleSnapshots();
  const std::string snapshot = snapshotPathFor(epoch());
  if (!takeSnapshot(snapshot)) return finish(InstallResult::installFailed(logPath));

  // 8, 9. The installer; its failure puts the snapshot back.
  if (installer.installPkg(staged) != 0) {
    log("installer failed; rolling back from " + snapshot);
    const bool restored = restoreSnapshot(snapshot);
    restartBrokerInline();
    if (!restored) {
      log("rollback incomplete; the system components may be damaged");
      return finish(InstallResult::installFailed(logPath));
    }
    return finish(InstallResult::rolledBack(logPath));
  }

  // 10. Bring the new components up.
  restartBrokerInline();
  const int32_t audioRc = launchctl.restartCoreaudiod();
  log("coreaudiod restart rc=" + std::to_string(audioRc));
  for (int64_t uid : activeGuiUids()) {
    const int32_t rc = launchctl.bootstrapGui(uid, kDaemonPlistPath);
    log("daemon bootstrap gui/" + std::to_string(uid) + " rc=" + std::to_string(rc));
  }
  return finish(InstallResult::ok({"driver", "broker", "daemon_agent"}));
}

void InstallSequence::pruneStaleSnapshots() const {
  for (const std::string& name : fs->entries(rollbackRoot)) {
    const std::string entry = rollbackRoot + "/" + name;
    const std::optional<int64_t> days = fs->modifiedDaysAgo(entry);
    if (days && *days > 7) fs->removeTree(entry);
  }
}

std::string InstallSequence::snapshotPathFor(int64_t when) const {
  const std::string base = rollbackRoot + "/" + std::to_string(when);
  std::string path = base;
  for (int n = 2; fs->exists(path); ++n) path = base + "-" + std::to_string(n);
  return path;
}

bool InstallSequence::takeSnapshot(const std::string& snapshot) const {
  if (!fs->makeDir(snapshot)) {
    log("REFUSED: could not create snapshot " + snapshot);
    return false;
  }
  for (const std::string& path : systemPaths()) {
    if (!fs->exists(path)) continue;
    const std::string copy = snapshot + "/" + lastComponent(path);
    if (!fs->copyTree(path, copy)) {
      log("REFUSED: could not snapshot " + path + " -> " + copy);
      return false;
    }
  }
  return true;
}

bool InstallSequence::restoreSnapshot(const std::string& snapshot) const {
  bool ok = true;
  for (const std::string& path : systemPaths()) {
    const std::string copy = snapshot + "/" + lastComponent(path);
    if (!fs->exists(copy)) continue;
    if (!fs->copyTree(copy, path)) {
      log("could not restore " + path + " from " + copy);
      ok = false;
    }
  }
  return ok;
}

void InstallSequence::restartBrokerInline() const {
  launchctl.bootoutSystem(kBrokerLabel);
  launchctl.bootstrapSystem(kBrokerPlistPath);
}

}  // namespace nv::helper
