// User defaults and CFPreferences: one XML property list per user and domain at
// ~/Library/Preferences/<domain>.plist. Nothing is cached: every read parses the file afresh, so a
// value another process wrote is seen at the next read; every write is a read-modify-write under
// an exclusive lock of the preferences folder, saved by atomic rename, so concurrent writers in
// several processes lose no key and a reader never sees half a file.
//
// Typed reads follow the platform: a value stored with another type reads as missing. The one
// widening is doubleValue, which also accepts an integer (both are numbers there).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Preferences/plist_value.h"

namespace nv::prefs {

class Preferences {
 public:
  // The current user's store for domain (an application identifier such as "com.nuvro.app"):
  // ~/Library/Preferences/<domain>.plist with HOME as it is at construction. Another process's
  // domain is read the same way (the daemon opens "com.nuvro.app").
  explicit Preferences(std::string domain);
  // A store kept in an explicit file (another user's home, a test fixture).
  Preferences(std::string domain, std::filesystem::path file);

  // ~/Library/Preferences/<domain>.plist for the current HOME.
  static std::filesystem::path pathFor(std::string_view domain);

  const std::string& domain() const { return domain_; }
  const std::filesystem::path& file() const { return file_; }

  // Reads. Any thread; each call reads the file. A missing or unreadable file reads as empty. A
  // damaged one (not a property-list dictionary) is kept aside and replaced by what can still be
  // read of it, which is then what reads and writes see (dictionary_file.h).
  std::optional<plist::Value> value(std::string_view key) const;
  bool contains(std::string_view key) const;  // a value of any type is present
  std::optional<bool> boolValue(std::string_view key) const;
  std::optional<int64_t> intValue(std::string_view key) const;
  std::optional<double> doubleValue(std::string_view key) const;
  std::optional<std::string> stringValue(std::string_view key) const;
  std::optional<plist::Data> dataValue(std::string_view key) const;
  std::optional<plist::Array> arrayValue(std::string_view key) const;
  std::optional<plist::Dictionary> dictionaryValue(std::string_view key) const;
  plist::Dictionary all() const;

  // Writes. Any thread, any process. Create ~/Library/Preferences (0700) when missing; the file is
  // written with mode 0600. false when the folder cannot be made, locked or written (the stored
  // values are then unchanged).
  bool set(std::string_view key, plist::Value value);
  bool remove(std::string_view key);

 private:
  template <typename T>
  std::optional<T> typed(std::string_view key) const;
  bool update(std::string_view key, const plist::Value* value);

  std::string domain_;
  std::filesystem::path file_;
};

}  // namespace nv::prefs
