#include "Helper/InstallSequence.h"

#include <unistd.h>

#include <algorithm>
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
  static const std::vector<std::string> paths{kDriverBundlePath, kBrokerBinPath, kBrokerSigPath,
                                              kBrokerPlistPath, kDaemonPlistPath};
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
    const int error = fs->lastError();
    log("REFUSED: could not create staging dir " + staging);
    fs->removeTree(staging);
    if (isDiskFullError(error)) return InstallResult::diskFull(stagingRoot, logPath);
    return InstallResult::untrustedPackage(NuvroPkgDistrust::stagingFailed);
  }
  auto finish = [&](InstallResult result) {
    fs->removeTree(staging);
    return result;
  };

  // 2. The staged copy; everything below works on it, never on the client's file. A full disk
  // is told apart from a package that cannot be read: the one is the machine's, the other the
  // app's.
  const std::string staged = staging + "/incoming.pkg";
  if (const auto size = fs->treeBytes(pkgPath)) {
    if (const auto shortOf = shortfall({{stagingRoot, *size}})) {
      return finish(InstallResult::diskFull(*shortOf, logPath));
    }
  }
  if (!fs->stageFile(pkgPath, staged)) {
    const int error = fs->lastError();
    log("REFUSED: could not stage " + pkgPath + " -> " + staged);
    if (isDiskFullError(error)) return finish(InstallResult::diskFull(stagingRoot, logPath));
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

  // 6. Room for the snapshot and for the payload, which is written whole beside each component
  // before it replaces it: a repair that cannot fit never starts.
  pruneStaleSnapshots();
  // The payload's folders come first, so that a disk holding both is named by the folder the
  // user knows.
  std::vector<std::pair<std::string, uint64_t>> needs;
  if (packagePayload) {
    for (const PayloadPart& part : packagePayload(staged)) {
      const size_t slash = part.path.find_last_of('/');
      needs.emplace_back(slash == 0 ? std::string("/") : part.path.substr(0, slash), part.bytes);
    }
  }
  for (const std::string& path : systemPaths()) {
    if (fs->exists(path)) needs.emplace_back(rollbackRoot, fs->treeBytes(path).value_or(0));
  }
  if (const auto shortOf = shortfall(needs)) {
    return finish(InstallResult::diskFull(*shortOf, logPath));
  }

  // 7. This install's snapshot is taken, or nothing is installed.
  const std::string snapshot = snapshotPathFor(epoch());
  if (!takeSnapshot(snapshot)) {
    const int error = fs->lastError();
    fs->removeTree(snapshot);
    if (isDiskFullError(error)) return finish(InstallResult::diskFull(rollbackRoot, logPath));
    return finish(InstallResult::installFailed(logPath));
  }
  // What is in flight is on disk before anything changes: a helper killed from here on is
  // followed by one that finishes or rolls back (recoverInterrupted).
  if (!writeInFlight("installing", snapshot, staging)) {
    const int error = fs->lastError();
    log("REFUSED: could not write " + inFlightRecord);
    if (isDiskFullError(error)) return finish(InstallResult::diskFull(inFlightRecord, logPath));
    return finish(InstallResult::installFailed(logPath));
  }
  auto settled = [&](InstallResult result) {
    fs->removeTree(inFlightRecord);
    return finish(std::move(result));
  };

  // 8, 9. The installer; its failure puts the earlier state back.
  if (installer.installPkg(staged) != 0) {
    log("installer failed; rolling back from " + snapshot);
    if (!rollBack(snapshot)) {
      log("rollback incomplete; the system components may be damaged");
      return settled(InstallResult::installFailed(logPath));
    }
    return settled(InstallResult::rolledBack(logPath));
  }

  // 10. Bring the new components up.
  writeInFlight("installed", snapshot, staging);
  bringUp();
  return settled(InstallResult::ok({"driver", "broker", "daemon_agent"}));
}

void InstallSequence::bringUp() const {
  restartBrokerInline();
  const int32_t audioRc = launchctl.restartCoreaudiod();
  log("coreaudiod restart rc=" + std::to_string(audioRc));
  for (int64_t uid : activeGuiUids()) {
    const int32_t rc = launchctl.bootstrapGui(uid, kDaemonPlistPath);
    log("daemon bootstrap gui/" + std::to_string(uid) + " rc=" + std::to_string(rc));
  }
}

bool InstallSequence::writeInFlight(const std::string& phase, const std::string& snapshot,
                                    const std::string& staging) const {
  const nlohmann::json record{{"op", "install"},
                              {"phase", phase},
                              {"snapshot", snapshot},
                              {"staging", staging},
                              {"pid", int64_t(getpid())}};
  return fs->writeFileAtomic(inFlightRecord, record.dump());
}

bool InstallSequence::resume(const std::string& phase, const std::string& snapshot) const {
  if (phase == "installed") {
    log("finishing an install that was interrupted after its installer succeeded");
    bringUp();
    return true;
  }
  if (snapshot.empty()) {
    log("an interrupted install names no snapshot; nothing can be rolled back");
    return false;
  }
  log("rolling back an install that was interrupted; snapshot " + snapshot);
  const bool exact = rollBack(snapshot);
  if (!exact) log("rollback incomplete; the system components may be damaged");
  return exact;
}

std::optional<std::string> InstallSequence::shortfall(
    const std::vector<std::pair<std::string, uint64_t>>& needs) const {
  // Per file system: what goes there, with room for each item's folders and metadata.
  constexpr uint64_t kPerItem = 64 * 1024;
  struct Need {
    uint64_t bytes = 0;
    uint64_t free = 0;
    std::string folder;
  };
  std::vector<std::pair<uint64_t, Need>> volumes;
  for (const auto& [folder, bytes] : needs) {
    const std::optional<PrivilegedFS::Volume> v = fs->volumeOf(folder);
    if (!v) continue;
    auto it = std::find_if(volumes.begin(), volumes.end(),
                           [&](const auto& e) { return e.first == v->device; });
    if (it == volumes.end()) {
      volumes.push_back({v->device, Need{0, v->freeBytes, folder}});
      it = volumes.end() - 1;
    }
    it->second.bytes += bytes + kPerItem;
  }
  for (const auto& [device, need] : volumes) {
    if (need.bytes > need.free) {
      log("REFUSED: the disk that holds " + need.folder + " is full: " +
          std::to_string(need.bytes) + " bytes are needed, " + std::to_string(need.free) +
          " are free");
      return need.folder;
    }
  }
  return std::nullopt;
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
  // What did not exist is recorded too: a rollback removes it, so that a failed first install
  // leaves nothing behind.
  nlohmann::json absent = nlohmann::json::array();
  for (const std::string& path : systemPaths()) {
    if (!fs->exists(path)) {
      absent.push_back(path);
      continue;
    }
    const std::string copy = snapshot + "/" + lastComponent(path);
    if (!fs->copyTree(path, copy)) {
      log("REFUSED: could not snapshot " + path + " -> " + copy);
      return false;
    }
  }
  const std::string record = snapshot + "/" + kSnapshotRecord;
  if (!fs->writeFileAtomic(record, nlohmann::json{{"absent", absent}}.dump())) {
    log("REFUSED: could not write " + record);
    return false;
  }
  return true;
}

bool InstallSequence::rollBack(const std::string& snapshot) const {
  const bool exact = restoreSnapshot(snapshot);
  // The broker runs again only when it was installed before; an agent that was not installed
  // before is unloaded wherever a session may have loaded it.
  launchctl.bootoutSystem(kBrokerLabel);
  if (fs->exists(kBrokerPlistPath)) launchctl.bootstrapSystem(kBrokerPlistPath);
  if (!fs->exists(kDaemonPlistPath)) {
    for (int64_t uid : activeGuiUids()) launchctl.bootoutGui(uid, kDaemonLabel);
  }
  return exact;
}

bool InstallSequence::restoreSnapshot(const std::string& snapshot) const {
  std::vector<std::string> absent;
  const std::optional<std::string> record = fs->readFile(snapshot + "/" + kSnapshotRecord);
  const nlohmann::json doc =
      record ? nlohmann::json::parse(*record, nullptr, false) : nlohmann::json();
  bool ok = doc.is_object() && doc.contains("absent") && doc["absent"].is_array();
  if (!ok) log("snapshot record missing or damaged in " + snapshot);
  if (ok) {
    for (const auto& p : doc["absent"]) {
      if (p.is_string()) absent.push_back(p.get<std::string>());
    }
  }
  for (const std::string& path : systemPaths()) {
    const std::string copy = snapshot + "/" + lastComponent(path);
    if (fs->exists(copy)) {
      // Put back only what differs, each whole in one rename: on a full disk an unchanged
      // component is never rewritten, and one that cannot be copied stays as it was.
      if (fs->sameTree(copy, path)) continue;
      if (!fs->replaceTree(copy, path)) {
        log("could not restore " + path + " from " + copy);
        ok = false;
      }
    } else if (std::find(absent.begin(), absent.end(), path) != absent.end()) {
      if (!fs->removeTree(path)) {
        log("could not remove " + path + ", which the install added");
        ok = false;
      }
    } else {
      ok = false;  // neither kept nor known to have been missing
    }
  }
  // Exactly the earlier state, checked on disk rather than assumed from the steps.
  for (const std::string& path : systemPaths()) {
    const std::string copy = snapshot + "/" + lastComponent(path);
    const bool back = fs->exists(copy) ? fs->sameTree(copy, path) : !fs->exists(path);
    if (!back) {
      log("after the rollback " + path + " differs from its earlier state");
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
