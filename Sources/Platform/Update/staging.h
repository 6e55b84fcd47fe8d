// Update staging folders beside the app bundle, ".<bundle name>.update-XXXXXX", and what makes
// them safe across a crash. The updater that makes a folder holds an flock on it for as long as
// it uses it, so a live owner is known by its lock, not by a record that a killed process leaves
// behind. A bundle unpacked in full is marked by a record (staged.plist, the item it installs),
// written after the bundle and before anyone is told the update is ready. At the next start the
// updater sweeps the folders nobody holds: one whose record and bundle are whole and newer than
// the installed app is taken over, staged for the quit as before; every other one is removed,
// its record first, so a folder half removed never reads as staged.
//
//   .Nuvro.app.update-XXXXXX/
//     unpacked/Nuvro.app/...     the archive's contents
//     staged.plist               the item; present only when unpacked/ is whole
//
// Any thread; one object is used by one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Update/appcast.h"

namespace nv::update {

struct StagingSweep;

class StagingFolder {
 public:
  // Makes a new folder beside `bundle`, locked by this object. Null with *error when it cannot
  // be made or locked.
  static std::unique_ptr<StagingFolder> create(const std::filesystem::path& bundle,
                                               std::string* error);
  // Releases the lock; the folder stays unless discarded (a staged update kept for later).
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The empty folder the archive is unpacked into, and the bundle it holds.
  std::filesystem::path unpacked() const { return path_ / "unpacked"; }
  std::filesystem::path bundle() const { return unpacked() / bundleName_; }
  // Writes the record of `item`: from now on the folder is a staged update. false when it
  // cannot be written.
  bool markReady(const AppcastItem& item);
  // Removes the folder, the record first, then releases the lock. Idempotent.
  void discard();

 private:
  StagingFolder(std::filesystem::path path, std::string bundleName, int fd)
      : path_(std::move(path)), bundleName_(std::move(bundleName)), fd_(fd) {}
  friend StagingSweep sweepStagingFolders(const std::filesystem::path& bundle);

  std::filesystem::path path_;
  std::string bundleName_;
  int fd_ = -1;  // the folder, flocked; -1 once discarded
};

// What the sweep at start found beside `bundle`.
struct StagingSweep {
  // The newest whole staged update newer than the installed bundle, still locked.
  std::unique_ptr<StagingFolder> adopted;
  std::optional<AppcastItem> item;
  // Folders nobody held and nobody will use, locked until discarded (which may take a while for
  // a whole bundle: the caller does it off its main thread).
  std::vector<std::unique_ptr<StagingFolder>> orphans;
};

// Looks at every staging folder beside `bundle`; folders another live updater holds are left
// alone.
StagingSweep sweepStagingFolders(const std::filesystem::path& bundle);

}  // namespace nv::update
