/*
 * Keeps a user's decisions as raw integers in a property list and hands them out as statuses. Both
 * lookups go through microphoneDecisions(), which drops entries of the wrong type or range, so a
 * single status and the list agree. A write loads the whole store, changes one entry and saves
 * everything again.
 */
#include "Platform/Privacy/permission_store.h"

#include <sys/stat.h>

#include <string>

#include "Platform/Preferences/dictionary_file.h"
#include "Platform/Preferences/plist_value.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::privacy {
namespace {

constexpr const char* kMicrophone = "microphone";

// A damaged store is kept aside and logged by whoever loads it and may (the service); a reader
// that may not write the folder logs it once and reads what can be read.
plist::Dictionary readStore(uid_t uid) {
  return plist::loadDictionaryFile(storePath(uid), "privacy", plist::DamageLock::none).values;
}

}  // namespace

std::filesystem::path storeDirectory() { return sysroot::resolve("/var/db/nuvro-privacy"); }

std::filesystem::path storePath(uid_t uid) {
  return storeDirectory() / (std::to_string(uid) + ".plist");
}

MicrophoneStatus microphoneStatus(std::string_view appId, uid_t uid) {
  const std::map<std::string, MicrophoneStatus> decisions = microphoneDecisions(uid);
  auto entry = decisions.find(std::string(appId));
  return entry == decisions.end() ? MicrophoneStatus::notDetermined : entry->second;
}

std::map<std::string, MicrophoneStatus> microphoneDecisions(uid_t uid) {
  std::map<std::string, MicrophoneStatus> decisions;
  const plist::Dictionary store = readStore(uid);
  auto section = store.find(kMicrophone);
  // A missing section, or one that is not a dictionary, reads as no decisions.
  if (section == store.end() || !section->second.is<plist::Dictionary>()) return decisions;
  for (const auto& [appId, entry] : *section->second.get<plist::Dictionary>()) {
    if (!entry.is<int64_t>()) continue;
    const int64_t raw = *entry.get<int64_t>();
    // 3 is kept as authorized; 4 is skipped, so microphoneStatus() reports that application as
    // notDetermined.
    if (raw < 0 || raw > 3) continue;
    decisions.emplace(appId, static_cast<MicrophoneStatus>(raw));
  }
  return decisions;
}

bool setMicrophoneStatus(std::string_view appId, uid_t uid, MicrophoneStatus status) {
  std::error_code ec;
  // A folder that already exists leaves ec clear, so only a real failure stops the write.
  std::filesystem::create_directories(storeDirectory(), ec);
  if (ec) return false;
  ::chmod(storeDirectory().c_str(), 0700);
  plist::Dictionary store = readStore(uid);
  plist::Dictionary apps;
  // Starting from the stored section keeps the other applications' entries, including those
  // microphoneDecisions() would skip. A section of another type is replaced.
  if (auto section = store.find(kMicrophone);
      section != store.end() && section->second.is<plist::Dictionary>()) {
    apps = *section->second.get<plist::Dictionary>();
  }
  apps[std::string(appId)] = static_cast<int64_t>(status);
  store[kMicrophone] = apps;
  return plist::writeFileAtomic(storePath(uid), store, 0600);
}

}  // namespace nv::privacy
