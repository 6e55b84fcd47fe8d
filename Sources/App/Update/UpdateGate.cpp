/*
 * Picks one release from a feed. Each item becomes a candidate holding its parsed version, flags
 * and system fit; the candidates are ranked, and the winner is traced back to its feed item. Flag
 * problems are carried along as values rather than dropped, so the ranking can stop at a bad
 * release and hand its key and text to the caller as the cycle's outcome.
 */
#include "App/Update/UpdateGate.h"

#include <algorithm>
#include <charconv>

namespace nv::app {
namespace {

std::optional<std::string> flagText(const ItemProperties& properties, std::string_view key) {
  if (const auto it = properties.find(key); it != properties.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  }
  // Reached also when the item has the key but its value is not text, so such a value does not
  // hide the one in the enclosure.
  if (const auto it = properties.find(update::kEnclosureKey); it != properties.end()) {
    if (const auto* dict = std::get_if<update::PropertyDictionary>(&it->second)) {
      if (const auto inner = dict->find(key); inner != dict->end()) return inner->second;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> nuvroSystemUpdateRaw(const ItemProperties& properties) {
  return flagText(properties, kSystemUpdateKey);
}

std::optional<std::string> nuvroSecurityRaw(const ItemProperties& properties) {
  return flagText(properties, kSecurityReleaseKey);
}

SystemUpdateFlag nuvroParseSystemUpdateFlag(const std::optional<std::string>& raw) {
  if (!raw || *raw == "false") return {SystemUpdateFlag::Kind::appOnly, {}};
  if (*raw == "true") return {SystemUpdateFlag::Kind::system, {}};
  return {SystemUpdateFlag::Kind::invalid, *raw};
}

SecurityFlag nuvroParseSecurityFlag(const std::optional<std::string>& raw) {
  if (!raw || *raw == "false") return {SecurityFlag::Kind::normal, {}};
  if (*raw == "true") return {SecurityFlag::Kind::security, {}};
  return {SecurityFlag::Kind::invalid, *raw};
}

std::optional<int64_t> parseWholeVersion(std::string_view text) {
  // from_chars accepts a minus but no plus, so a plus is stripped by hand: "+7" gives 7 and "-7"
  // gives -7, while "+" and "+-7" give none.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;  // one sign at most
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing characters: "12a" reads 12 but stops at the "a". Empty text and
  // numbers beyond 64 bits come back as an error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

UpdateGate::Selection UpdateGate::selectBest(const std::vector<Candidate>& candidates,
                                             int64_t installedVersion) {
  std::vector<Candidate> usable;
  std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(usable),
               [](const Candidate& c) { return c.osIsOK; });
  // Newest first; the stable sort lets the earlier feed item win between equal versions.
  std::stable_sort(usable.begin(), usable.end(),
                   [](const Candidate& a, const Candidate& b) { return a.version > b.version; });
  for (const auto& c : usable) {
    // The first candidate past this test ends the loop with a result, whatever its flags. With 5
    // installed and 7 and 6 on offer, an invalid flag on 7 gives malformed, and 6 is not tried.
    if (c.version <= installedVersion) continue;
    if (c.security.kind == SecurityFlag::Kind::invalid)
      return {Selection::Kind::malformed, c,
              std::string(kSecurityReleaseKey) + "=" + c.security.text};
    if (c.systemUpdate.kind == SystemUpdateFlag::Kind::invalid)
      return {Selection::Kind::malformed, c,
              std::string(kSystemUpdateKey) + "=" + c.systemUpdate.text};
    return {Selection::Kind::eligible, c, {}};
  }
  return {};
}

std::optional<UpdateGate::Candidate> candidateOf(const update::AppcastItem& item,
                                                 std::string_view systemVersion) {
  const auto version = parseWholeVersion(item.versionText);
  if (!version) return std::nullopt;
  UpdateGate::Candidate c;
  c.version = *version;
  c.displayVersion = item.displayVersion;
  c.security = nuvroParseSecurityFlag(nuvroSecurityRaw(item.properties));
  c.systemUpdate = nuvroParseSystemUpdateFlag(nuvroSystemUpdateRaw(item.properties));
  // Both bounds must accept the running system. A candidate that fails is still built, and
  // selectBest drops it before looking at its flags, so a malformed release for another system
  // blocks nothing.
  c.osIsOK =
      item.minimumSystemVersionOK(systemVersion) && item.maximumSystemVersionOK(systemVersion);
  return c;
}

bool isSystemUpdate(const update::AppcastItem& item) {
  return nuvroParseSystemUpdateFlag(nuvroSystemUpdateRaw(item.properties)).kind ==
         SystemUpdateFlag::Kind::system;
}

FeedChoice chooseUpdate(const update::Appcast& feed, int64_t installedVersion,
                        std::string_view systemVersion) {
  // Pairs each candidate with a pointer into feed.items, which stays valid because the feed is not
  // changed here; the chosen item is copied out on return.
  std::vector<std::pair<const update::AppcastItem*, UpdateGate::Candidate>> kept;
  std::optional<std::string> unparsed;
  for (const auto& item : feed.items) {
    if (auto c = candidateOf(item, systemVersion)) {
      kept.emplace_back(&item, std::move(*c));
    } else if (!unparsed) {
      unparsed = item.versionText;
    }
  }
  std::vector<UpdateGate::Candidate> candidates;
  for (const auto& [item, c] : kept) candidates.push_back(c);
  const auto selection = UpdateGate::selectBest(candidates, installedVersion);
  switch (selection.kind) {
    case UpdateGate::Selection::Kind::eligible:
      // The selection holds a copy of the candidate, so its item is found by comparing all fields.
      // Among fully equal candidates the first in the feed is returned.
      for (const auto& [item, c] : kept)
        if (c == selection.candidate) return {*item, CycleOutcome::normal()};
      return {std::nullopt, CycleOutcome::normal()};
    case UpdateGate::Selection::Kind::malformed:
      return {std::nullopt, CycleOutcome::malformed(selection.raw)};
    case UpdateGate::Selection::Kind::none:
      break;
  }
  // With 10 installed, a feed of "abc" and "10" reports "abc" as malformed; adding "11" offers 11
  // instead. Only the first unreadable version is named.
  if (unparsed)
    return {std::nullopt,
            CycleOutcome::malformed(std::string(update::kVersionKey) + "=" + *unparsed)};
  return {std::nullopt, CycleOutcome::normal()};
}

}  // namespace nv::app
