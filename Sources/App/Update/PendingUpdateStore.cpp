/*
 * Turns a pending update into a preferences dictionary with two text entries and back. The kind
 * goes through one text function on saving and the other on loading, so their spellings must agree
 * or saved records stop loading.
 */
#include "App/Update/PendingUpdateStore.h"

namespace nv::app {

const char* pendingUpdateKindRaw(PendingUpdateKind kind) {
  return kind == PendingUpdateKind::system ? "system" : "app_only";
}

std::optional<PendingUpdateKind> pendingUpdateKindFromRaw(const std::string& raw) {
  if (raw == "app_only") return PendingUpdateKind::appOnly;
  if (raw == "system") return PendingUpdateKind::system;
  return std::nullopt;
}

std::optional<PendingUpdate> PendingUpdateStore::load(const prefs::Preferences& defaults) {
  const auto dict = defaults.dictionaryValue(kPendingUpdateKey);
  if (!dict) return std::nullopt;
  // Gives null both for a missing key and for a value that is not text, so one test below covers
  // either. The result is a pointer, so dict has to outlive its use.
  const auto text = [&](const char* key) -> const std::string* {
    const auto it = dict->find(key);
    return it != dict->end() ? it->second.get<std::string>() : nullptr;
  };
  const std::string* kind = text("kind");
  const std::string* version = text("version");
  if (kind == nullptr || version == nullptr) return std::nullopt;
  const auto parsed = pendingUpdateKindFromRaw(*kind);
  if (!parsed) return std::nullopt;
  return PendingUpdate{*parsed, *version};
}

bool PendingUpdateStore::save(const PendingUpdate& update, prefs::Preferences& defaults) {
  plist::Dictionary record{{"kind", pendingUpdateKindRaw(update.kind)},
                           {"version", update.version}};
  return defaults.set(kPendingUpdateKey, plist::Value(std::move(record)));
}

bool PendingUpdateStore::clear(prefs::Preferences& defaults) {
  return defaults.remove(kPendingUpdateKey);
}

}  // namespace nv::app
