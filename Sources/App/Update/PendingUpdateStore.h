// The pending-update record: what kind of update is about to be installed and which version,
// kept in the app's defaults under "com.nuvro.pendingUpdate" as a dictionary of two texts,
// "kind" ("app_only" or "system") and "version", so the next launch can finish the update.
#pragma once

#include <optional>
#include <string>

#include "App/Model/DaemonLaunchControl.h"
#include "Platform/Preferences/preferences.h"

namespace nv::app {

inline constexpr const char* kPendingUpdateKey = "com.nuvro.pendingUpdate";

// "app_only" / "system", and back (none for any other text, letter case included).
const char* pendingUpdateKindRaw(PendingUpdateKind kind);
std::optional<PendingUpdateKind> pendingUpdateKindFromRaw(const std::string& raw);

struct PendingUpdateStore {
  // The record, or none when the value is absent or not a well-formed record (which then stays).
  static std::optional<PendingUpdate> load(const prefs::Preferences& defaults);
  // Replaces any earlier record. false when the defaults cannot be written.
  static bool save(const PendingUpdate& update, prefs::Preferences& defaults);
  static bool clear(prefs::Preferences& defaults);
};

}  // namespace nv::app
