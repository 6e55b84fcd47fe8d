// Installs or repairs the system components from the package inside the app bundle: stage a
// private copy, prove it is the maker's (pkgutil's signature check), refuse while audio is in use
// unless the interruption was accepted, refuse a driver older than the installed one (the
// version read from the verified package, not from what the client sent), snapshot the
// installed paths (and which of them did not exist), run the system installer, put the earlier
// state back exactly when it fails (reporting a rollback only when that is true), and otherwise
// restart the broker, reload the audio server and bootstrap the daemon's launch agent in every
// active GUI session.
//
// Runs synchronously on the calling thread. The caller serialises installs and uninstalls (see
// HelperWork); each call still stages under a name of its own and snapshots into a directory of
// its own, so nothing of one call can be mistaken for another's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/AudioActivity.h"
#include "Helper/PkgVerifier.h"
#include "Helper/PrivilegedFS.h"
#include "Helper/component_paths.h"
#include "Helper/ProcessRunner.h"
#include "Helper/helper_log.h"
#include "Helper/helper_results.h"

namespace nv::helper {

enum class DowngradeDecision { install, overwrite, refuse };

// Three-way comparison of dotted versions: -1 when a is older than b, 0 the same, 1 newer.
// Empty pieces are dropped; a piece that is not a signed decimal (or out of range) counts as 0.
int nuvroCompareVersions(std::string_view a, std::string_view b);
DowngradeDecision nuvroDowngradeDecision(const std::optional<std::string>& installed,
                                         std::string_view incoming);
// The "driver_version" string of a JSON object; nothing otherwise.
std::optional<std::string> nuvroParseManifestDriverVersion(std::string_view manifestJSON);
// CFBundleVersion of the installed driver's Info.plist (XML or binary).
std::optional<std::string> nuvroInstalledDriverVersion();

// A part of a package's payload: where it goes (a system path) and the bytes of its files.
struct PayloadPart {
  std::string path;
  uint64_t bytes = 0;
};

inline constexpr const char* kStagingRoot = "/var/db/nuvro/install-staging";

struct InstallSequence {
  std::shared_ptr<PrivilegedFS> fs;
  Launchctl launchctl;
  Installer installer;
  PkgVerifier verifier;
  std::string teamID;
  AudioActivity audio;
  std::function<std::optional<std::string>()> installedDriverVersion;
  // The manifest text inside the staged, verified package; nothing when it has none.
  std::function<std::optional<std::string>(const std::string& stagedPkg)> packageManifest;
  // The parts of the staged package's payload; empty when it cannot be read.
  std::function<std::vector<PayloadPart>(const std::string& stagedPkg)> packagePayload;
  std::string pkgPath;
  std::string manifestJSON;  // as the client sent it; not trusted for any decision
  std::string rollbackRoot = "/var/db/nuvro/install-rollback";
  std::string stagingRoot = kStagingRoot;
  std::function<int64_t()> epoch = defaultEpoch;
  // A name for this call's staging directory, unique within the process's life.
  std::function<std::string()> callName = defaultCallName;
  std::function<std::vector<int64_t>()> activeGuiUids = [] { return std::vector<int64_t>{}; };
  std::string logPath;
  LogFunction log;
  std::string inFlightRecord = kInFlightRecord;

  // The component paths in snapshot order: driver, broker, its signature, broker plist, daemon
  // plist.
  static const std::vector<std::string>& systemPaths();
  // The file in a snapshot that names the components that did not exist when it was taken.
  static constexpr const char* kSnapshotRecord = "snapshot.json";

  InstallResult run(bool acceptAudioInterruption) const;
  // After a helper was killed during an install: "installing" rolls back to the snapshot,
  // "installed" brings the new components up. True when the machine is whole again.
  bool resume(const std::string& phase, const std::string& snapshot) const;

  static int64_t defaultEpoch();
  static std::string defaultCallName();

 private:
  void pruneStaleSnapshots() const;
  // A directory of this call's own under the rollback root ("<epoch>", "<epoch>-2", ...).
  std::string snapshotPathFor(int64_t when) const;
  // False (and logged) when a copy could not be taken; nothing is installed then.
  bool takeSnapshot(const std::string& snapshot) const;
  // Puts the earlier state back (components restored or, when they did not exist, removed) and
  // the broker and agent jobs with it. True only when every component is now exactly as the
  // snapshot recorded.
  bool rollBack(const std::string& snapshot) const;
  // False (and logged) when a component could not be put back or removed.
  bool restoreSnapshot(const std::string& snapshot) const;
  void restartBrokerInline() const;
  // The broker restarted, the audio server reloaded, the agent bootstrapped in every session.
  void bringUp() const;
  bool writeInFlight(const std::string& phase, const std::string& snapshot,
                     const std::string& staging) const;
  // The folder named for the first file system that has less room than the needs (folder,
  // bytes) put on it; nothing when all fit. Logged.
  std::optional<std::string> shortfall(
      const std::vector<std::pair<std::string, uint64_t>>& needs) const;
};

}  // namespace nv::helper
