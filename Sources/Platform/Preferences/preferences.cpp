/*
 * Gives typed access to one domain's property-list file. Nothing is cached: each lookup loads the
 * file again and so sees what other processes have written. Changes through set and remove meet in
 * update, which holds the folder lock while it reads, alters and rewrites the whole dictionary.
 */
#include "Platform/Preferences/preferences.h"

#include <system_error>

#include "Platform/Preferences/dictionary_file.h"
#include "Platform/Preferences/folder_lock.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::prefs {
namespace {

// Only the values are passed on; the loader has already dealt with any damage and logged it under
// "preferences".
plist::Dictionary readDictionary(const std::filesystem::path& file, plist::DamageLock locking) {
  return plist::loadDictionaryFile(file, "preferences", locking).values;
}

}  // namespace

// The path is built from domain_ because the parameter has been moved from. Members are
// initialised in declaration order, so domain_ must be declared before file_.
Preferences::Preferences(std::string domain)
    : domain_(std::move(domain)), file_(pathFor(domain_)) {}

Preferences::Preferences(std::string domain, std::filesystem::path file)
    : domain_(std::move(domain)), file_(std::move(file)) {}

std::filesystem::path Preferences::pathFor(std::string_view domain) {
  return nv::sysroot::homePath("Library/Preferences") / (std::string(domain) + ".plist");
}

std::optional<plist::Value> Preferences::value(std::string_view key) const {
  plist::Dictionary dict = readDictionary(file_, plist::DamageLock::takeFolderLock);
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  return it->second;
}

bool Preferences::contains(std::string_view key) const { return value(key).has_value(); }

// The stored type must match exactly: an integer 1 read as a bool gives nothing, just like a
// missing key.
template <typename T>
std::optional<T> Preferences::typed(std::string_view key) const {
  std::optional<plist::Value> v = value(key);
  if (!v) return std::nullopt;
  const T* p = v->get<T>();
  if (p == nullptr) return std::nullopt;
  return *p;
}

std::optional<bool> Preferences::boolValue(std::string_view key) const { return typed<bool>(key); }
std::optional<int64_t> Preferences::intValue(std::string_view key) const {
  return typed<int64_t>(key);
}
std::optional<std::string> Preferences::stringValue(std::string_view key) const {
  return typed<std::string>(key);
}
std::optional<plist::Data> Preferences::dataValue(std::string_view key) const {
  return typed<plist::Data>(key);
}
std::optional<plist::Array> Preferences::arrayValue(std::string_view key) const {
  return typed<plist::Array>(key);
}
std::optional<plist::Dictionary> Preferences::dictionaryValue(std::string_view key) const {
  return typed<plist::Dictionary>(key);
}

std::optional<double> Preferences::doubleValue(std::string_view key) const {
  std::optional<plist::Value> v = value(key);
  if (!v) return std::nullopt;
  if (const double* d = v->get<double>()) return *d;
  // Whole numbers may be stored as integers, so an integer 3 is returned as 3.0, unlike in the
  // strict typed lookups.
  if (const int64_t* i = v->get<int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

plist::Dictionary Preferences::all() const {
  return readDictionary(file_, plist::DamageLock::takeFolderLock);
}

bool Preferences::set(std::string_view key, plist::Value value) { return update(key, &value); }

bool Preferences::remove(std::string_view key) { return update(key, nullptr); }

// A null value means removal. The pointer is used only during the call, so set can pass the
// address of its own parameter.
bool Preferences::update(std::string_view key, const plist::Value* value) {
  if (file_.empty()) return false;
  std::filesystem::path folder = file_.parent_path();
  std::error_code ec;
  // The folder must exist before it can be locked. Only a folder created here is restricted to its
  // owner; an existing one keeps its permissions.
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  // Taken before the read and held until the write has finished. Otherwise two processes setting
  // different keys could start from the same dictionary, and the later write would drop the
  // earlier key.
  plist::FolderLock lock(folder);
  if (!lock.held()) return false;
  // Tells the loader not to lock again, which would wait on this very lock.
  plist::Dictionary dict = readDictionary(file_, plist::DamageLock::folderLockHeld);
  if (value != nullptr) {
    dict.insert_or_assign(std::string(key), *value);
  } else {
    auto it = dict.find(key);
    // Removing an absent key succeeds without rewriting the file.
    if (it == dict.end()) return true;
    dict.erase(it);
  }
  return plist::writeFileAtomic(file_, plist::Value(std::move(dict)), 0600);
}

}  // namespace nv::prefs
