// A property-list file whose root is a dictionary, as a store loads it (the preferences, the
// microphone permission store). A damaged file (present, but not a whole property-list
// dictionary) is neither read as empty nor written over later: it is kept aside beside itself as
// <name>.damaged-<UTC time> (a hard link, so its bytes stay exactly as found), the pairs that can
// still be read (plist_salvage.h) are written in its place with its mode, and one line naming
// both goes to the log. A process that may not write the folder (a reader of a store another
// account writes) gets what can be read and logs the damage once per damaged file.
//
// Any thread, any process.
#pragma once

#include <filesystem>
#include <string_view>

#include "Platform/Preferences/plist_value.h"

namespace nv::plist {

// Who keeps two repairs of one file apart.
enum class DamageLock {
  takeFolderLock,  // the store's writers lock the folder (FolderLock); taken on damage only
  folderLockHeld,  // the caller holds that lock already
  none,            // one writer only (a service); nothing to take
};

struct DictionaryFile {
  Dictionary values;                // the file's, or what could be read of a damaged one
  bool damaged = false;             // the file was there but not a whole dictionary
  std::filesystem::path keptAside;  // where the damaged file now is; empty when it stayed
};

// Loads `file`. A missing or unreadable file (or a folder in its place) is an empty dictionary
// and left alone. `owner` starts the log line ("preferences", "privacy").
DictionaryFile loadDictionaryFile(const std::filesystem::path& file, std::string_view owner,
                                  DamageLock locking);

}  // namespace nv::plist
