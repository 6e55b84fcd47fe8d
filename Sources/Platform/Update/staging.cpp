/*
 * Keeps unpacked updates in hidden folders beside the app, so that one left by an earlier run can
 * be found and used later. A folder is created and locked, filled by the caller, then marked ready
 * with a record of its feed item. An flock on the open descriptor shows that an updater still owns
 * the folder, and it lasts until the descriptor is closed. The sweep takes over folders nobody has
 * locked, adopts the newest complete one and hands back the rest as orphans.
 */
#include "Platform/Update/staging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Preferences/plist_value.h"
#include "Platform/Update/bundle_install.h"

namespace nv::update {
namespace fs = std::filesystem;
namespace {

constexpr const char* kRecord = "staged.plist";

// Create and sweep must agree on this name. For "Nuvro.app" it gives ".Nuvro.app.update-", to
// which mkdtemp adds six characters. The bundle's name keeps apps in the same parent folder apart.
std::string prefixFor(const fs::path& bundle) {
  return "." + bundle.filename().string() + ".update-";
}

plist::Dictionary textDictionary(const PropertyDictionary& d) {
  plist::Dictionary out;
  for (const auto& [k, v] : d) out.emplace(k, plist::Value(v));
  return out;
}

// Must stay the mirror of itemOf: a text field renamed or dropped here makes itemOf reject the
// record, and the staged update is then not adopted.
plist::Dictionary recordOf(const AppcastItem& item) {
  plist::Dictionary properties;
  for (const auto& [key, value] : item.properties) {
    if (const auto* text = std::get_if<std::string>(&value))
      properties.emplace(key, plist::Value(*text));
    else
      properties.emplace(key, plist::Value(textDictionary(std::get<PropertyDictionary>(value))));
  }
  plist::Dictionary record{{"title", item.title},
                           {"version", item.versionText},
                           {"displayVersion", item.displayVersion},
                           {"minimumSystemVersion", item.minimumSystemVersion},
                           {"maximumSystemVersion", item.maximumSystemVersion},
                           {"properties", plist::Value(std::move(properties))}};
  if (item.enclosure) {
    plist::Dictionary enclosure{{"url", item.enclosure->url},
                                {"type", item.enclosure->type},
                                {"edSignature", item.enclosure->edSignature}};
    // The length is stored only when known, so its absence survives the round trip instead of
    // turning into 0.
    if (item.enclosure->length)
      enclosure.emplace("length", plist::Value(static_cast<int64_t>(*item.enclosure->length)));
    record.emplace("enclosure", plist::Value(std::move(enclosure)));
  }
  return record;
}

std::optional<AppcastItem> itemOf(const plist::Value& value) {
  const auto* record = value.get<plist::Dictionary>();
  if (record == nullptr) return std::nullopt;
  const auto text = [](const plist::Dictionary& d, const char* key) -> const std::string* {
    const auto it = d.find(key);
    return it != d.end() ? it->second.get<std::string>() : nullptr;
  };
  AppcastItem item;
  for (const auto& [key, field] :
       {std::pair{"title", &item.title}, std::pair{"version", &item.versionText},
        std::pair{"displayVersion", &item.displayVersion},
        std::pair{"minimumSystemVersion", &item.minimumSystemVersion},
        std::pair{"maximumSystemVersion", &item.maximumSystemVersion}}) {
    const std::string* s = text(*record, key);
    // The five text fields are required, though they may be empty; only the version must also hold
    // text, since the sweep compares it.
    if (s == nullptr) return std::nullopt;
    *field = *s;
  }
  if (item.versionText.empty()) return std::nullopt;
  if (const auto it = record->find("properties"); it != record->end()) {
    const auto* properties = it->second.get<plist::Dictionary>();
    if (properties == nullptr) return std::nullopt;
    for (const auto& [key, v] : *properties) {
      // Values that are neither text nor a dictionary are skipped rather than failing the whole
      // record.
      if (const auto* s = v.get<std::string>()) {
        item.properties.emplace(key, *s);
      } else if (const auto* d = v.get<plist::Dictionary>()) {
        PropertyDictionary inner;
        for (const auto& [k, iv] : *d)
          if (const auto* is = iv.get<std::string>()) inner.emplace(k, *is);
        item.properties.emplace(key, std::move(inner));
      }
    }
  }
  if (const auto it = record->find("enclosure"); it != record->end()) {
    if (const auto* e = it->second.get<plist::Dictionary>()) {
      Enclosure enclosure;
      if (const auto* s = text(*e, "url")) enclosure.url = *s;
      if (const auto* s = text(*e, "type")) enclosure.type = *s;
      if (const auto* s = text(*e, "edSignature")) enclosure.edSignature = *s;
      // A negative length is ignored, because the cast to unsigned would turn -1 into an enormous
      // size.
      if (const auto l = e->find("length"); l != e->end())
        if (const auto* n = l->second.get<int64_t>(); n != nullptr && *n >= 0)
          enclosure.length = static_cast<uint64_t>(*n);
      item.enclosure = std::move(enclosure);
    }
  }
  return item;
}

// The folder is still the one at `path` (a sweep of another updater may have removed it between
// its making and its locking).
bool sameFolder(int fd, const fs::path& path) {
  // Device and inode together identify a folder, whatever its name. lstat makes a link placed at
  // `path` count as a different object.
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::unique_ptr<StagingFolder> StagingFolder::create(const fs::path& bundle, std::string* error) {
  // A sweep in another process can lock and remove the new folder before it is locked here. Each
  // such loss costs one attempt under a fresh name, while a failure to make or open the folder
  // ends the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (bundle.parent_path() / (prefixFor(bundle) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) break;
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) break;
    int rc = 0;
    // Waits for a sweep that holds the lock, and starts again when a signal interrupts the wait.
    // Only after the lock is held does the sameFolder check mean anything.
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc == 0 && sameFolder(fd, pattern)) {
      // The object owns fd from here on, so later paths must not close it themselves.
      std::unique_ptr<StagingFolder> folder(
          new StagingFolder(pattern, bundle.filename().string(), fd));
      std::error_code ec;
      if (fs::create_directory(folder->unpacked(), ec)) return folder;
      folder->discard();
      break;
    }
    ::close(fd);  // swept away before it was locked: make another
  }
  if (error != nullptr) *error = "The update cannot be unpacked beside the app.";
  return nullptr;
}

// Only gives up the lock. The folder stays on disk, where a later sweep can adopt it.
StagingFolder::~StagingFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// To be called last, once the bundle is completely unpacked: the sweep does not adopt a folder
// without this record. The atomic write keeps a half-written record from appearing under the final
// name.
bool StagingFolder::markReady(const AppcastItem& item) {
  return plist::writeFileAtomic(path_ / kRecord, plist::Value(recordOf(item)), 0600);
}

void StagingFolder::discard() {
  if (fd_ < 0) return;
  std::error_code ec;
  // The record goes first, so a removal that is interrupted leaves a folder that cannot be
  // adopted. The lock is held until the files are gone, which keeps other sweeps away meanwhile.
  fs::remove(path_ / kRecord, ec);
  fs::remove_all(path_, ec);
  ::close(fd_);
  fd_ = -1;
}

// Deletes no staging folder itself. Adopted and orphaned folders are returned still locked, and
// the caller decides when to discard them.
StagingSweep sweepStagingFolders(const fs::path& bundle) {
  StagingSweep sweep;
  const std::string prefix = prefixFor(bundle);
  const auto installed = readBundleInfo(bundle);
  std::error_code ec;
  for (fs::directory_iterator it(bundle.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path path = it->path();
    if (!path.filename().string().starts_with(prefix)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Not a folder (a stray file or link by that name): nobody's staging either.
      if (errno == ENOTDIR || errno == ELOOP) fs::remove(path, ec);
      // An error left in ec would end the loop, so one entry that cannot be opened or removed must
      // not stop the scan.
      ec.clear();
      continue;
    }
    // Does not wait: a held lock means the folder is in use. A folder this process holds through
    // another descriptor is skipped as well, since flock treats separate opens as rivals.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !sameFolder(fd, path)) {
      ::close(fd);  // a live updater's folder (or one just removed)
      continue;
    }
    std::unique_ptr<StagingFolder> folder(new StagingFolder(path, bundle.filename().string(), fd));
    std::optional<AppcastItem> item;
    if (const auto record = plist::readFile(path / kRecord)) item = itemOf(*record);
    const auto staged = readBundleInfo(folder->bundle());
    // The record alone is not enough: the bundle on disk must agree with it and be newer than the
    // installed app. That leaves out an update of the same version as the installed one. If the
    // installed plist cannot be read, nothing is adopted.
    const bool whole =
        item && installed && staged && bundleLooksRunnable(folder->bundle(), nullptr) &&
        staged->identifier == installed->identifier && staged->version == item->versionText &&
        compareSystemVersions(item->versionText, installed->version) > 0;
    if (whole &&
        (!sweep.item || compareSystemVersions(item->versionText, sweep.item->versionText) > 0)) {
      // With 1.4 installed and folders for 1.5 and then 1.6, the first is adopted and then moved
      // to the orphans when 1.6 replaces it. Of two equal versions the one found first stays.
      if (sweep.adopted) sweep.orphans.push_back(std::move(sweep.adopted));
      sweep.adopted = std::move(folder);
      sweep.item = std::move(item);
    } else {
      sweep.orphans.push_back(std::move(folder));
    }
  }
  return sweep;
}

}  // namespace nv::update
