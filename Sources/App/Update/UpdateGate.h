// The feed items' own flags ("nuvro:system-update", "nuvro:security-release") and the choice of
// the one release the app offers. A malformed newest release blocks the offer and is reported
// rather than skipped. Pure functions over the feed's values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Update/UpdateCycle.h"
#include "Platform/Update/appcast.h"

namespace nv::app {

inline constexpr const char* kSystemUpdateKey = "nuvro:system-update";
inline constexpr const char* kSecurityReleaseKey = "nuvro:security-release";

using ItemProperties = std::map<std::string, update::PropertyValue, std::less<>>;

struct SystemUpdateFlag {
  enum class Kind { invalid, appOnly, system };
  Kind kind = Kind::appOnly;
  std::string text;  // invalid: the flag's text as found
  bool operator==(const SystemUpdateFlag&) const = default;
};

struct SecurityFlag {
  enum class Kind { invalid, normal, security };
  Kind kind = Kind::normal;
  std::string text;  // invalid: the flag's text as found
  bool operator==(const SecurityFlag&) const = default;
};

// The flag's text: the item's own text value under the key, else the text under the same key in
// the "enclosure" dictionary, else none.
std::optional<std::string> nuvroSystemUpdateRaw(const ItemProperties& properties);
std::optional<std::string> nuvroSecurityRaw(const ItemProperties& properties);

// Exactly "true" or "false" (case-sensitive, no spaces); none means absent; anything else is
// invalid with the text unchanged.
SystemUpdateFlag nuvroParseSystemUpdateFlag(const std::optional<std::string>& raw);
SecurityFlag nuvroParseSecurityFlag(const std::optional<std::string>& raw);

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<int64_t> parseWholeVersion(std::string_view text);

struct UpdateGate {
  struct Candidate {
    int64_t version = 0;
    std::string displayVersion;
    SecurityFlag security;
    SystemUpdateFlag systemUpdate;
    bool osIsOK = true;
    bool operator==(const Candidate&) const = default;
  };

  struct Selection {
    enum class Kind { eligible, malformed, none };
    Kind kind = Kind::none;
    Candidate candidate;  // eligible, malformed
    std::string raw;      // malformed
    bool operator==(const Selection&) const = default;
  };

  // The newest compatible candidate above `installedVersion` decides: malformed when its
  // security flag (checked first) or its system-update flag is invalid, else eligible; none when
  // nothing is newer. Equal versions keep feed order.
  static Selection selectBest(const std::vector<Candidate>& candidates, int64_t installedVersion);
};

// The candidate of one feed item, or none when its version is not a whole number.
// `systemVersion` is the running system's version for the item's bounds.
std::optional<UpdateGate::Candidate> candidateOf(const update::AppcastItem& item,
                                                 std::string_view systemVersion);

// The item's system-update flag parses to system (a malformed flag counts as app-only).
bool isSystemUpdate(const update::AppcastItem& item);

struct FeedChoice {
  std::optional<update::AppcastItem> item;  // none: the framework's empty item
  CycleOutcome outcome;
};

// The choice over a whole feed, as the client's best-item callback makes it. An item whose
// version cannot be read is reported only when nothing else can be offered.
FeedChoice chooseUpdate(const update::Appcast& feed, int64_t installedVersion,
                        std::string_view systemVersion);

}  // namespace nv::app
