// The update feed: an RSS channel whose items describe releases, each with an enclosure (the
// signed archive) and elements of the update namespace and of the app's own namespace.
//
//   <rss version="2.0" xmlns:update="..." xmlns:nuvro="...">
//     <channel><title>Nuvro</title>
//       <item>
//         <title>Nuvro 1.3</title>
//         <update:version>130</update:version>                (the machine version, compared)
//         <update:shortVersionString>1.3</update:shortVersionString>   (shown to people)
//         <update:minimumSystemVersion>6.1</update:minimumSystemVersion>  (optional)
//         <update:maximumSystemVersion>7</update:maximumSystemVersion>    (optional)
//         <nuvro:system-update>true</nuvro:system-update>      (any further element: a property)
//         <enclosure url="https://..." length="1234" type="application/x-gtar"
//                    update:edSignature="base64"/>
//       </item>
//     </channel>
//   </rss>
//
// A document type declaration is refused outright, so no DTD or external entity is ever read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nv::update {

inline constexpr const char* kUpdateNamespace = "https://nuvro.app/xml-namespaces/update";
inline constexpr const char* kNuvroNamespace = "https://nuvro.app/xml-namespaces/nuvro";
inline constexpr const char* kVersionKey = "update:version";
inline constexpr const char* kShortVersionKey = "update:shortVersionString";
inline constexpr const char* kMinimumSystemKey = "update:minimumSystemVersion";
inline constexpr const char* kMaximumSystemKey = "update:maximumSystemVersion";
inline constexpr const char* kSignatureKey = "update:edSignature";
inline constexpr const char* kEnclosureKey = "enclosure";

using PropertyDictionary = std::map<std::string, std::string, std::less<>>;

// One value of an item's property dictionary: the text of a text-only element, or a dictionary
// (an element with child elements: its children's texts; the enclosure: its attributes).
using PropertyValue = std::variant<std::string, PropertyDictionary>;

struct Enclosure {
  std::string url;
  std::optional<uint64_t> length;
  std::string type;
  std::string edSignature;  // empty when the item is unsigned
  bool operator==(const Enclosure&) const = default;
};

struct AppcastItem {
  std::string title;
  std::string versionText;           // update:version of the item, else of its enclosure
  std::string displayVersion;        // update:shortVersionString, else the version text
  std::string minimumSystemVersion;  // empty: no lower bound
  std::string maximumSystemVersion;  // empty: no upper bound
  std::optional<Enclosure> enclosure;
  // Every child element of the item by its qualified name, and "enclosure" with its attributes.
  std::map<std::string, PropertyValue, std::less<>> properties;

  // Dotted numeric comparison of the running system's version with the bounds.
  bool minimumSystemVersionOK(std::string_view running) const;
  bool maximumSystemVersionOK(std::string_view running) const;
};

struct Appcast {
  std::string title;
  std::vector<AppcastItem> items;  // feed order
};

// Parses a feed. No value, with *error set, for text that is not XML, declares a document
// type, or has no rss/channel. Items without an enclosure are kept (they carry no update).
std::optional<Appcast> parseAppcast(std::string_view xml, std::string* error);

// What the release tooling writes for one item.
struct FeedEntry {
  std::string title;
  std::string version;
  std::string displayVersion;
  std::string minimumSystemVersion;
  std::string maximumSystemVersion;
  std::vector<std::pair<std::string, std::string>> elements;  // extra elements, e.g. nuvro:...
  Enclosure enclosure;
};

std::string writeAppcast(std::string_view title, const std::vector<FeedEntry>& entries);

// -1, 0 or 1: components compared as numbers ("6.10" > "6.9"); missing components count as 0;
// each component's leading digits count, the rest is ignored ("6.1.0-13-amd64" is 6.1.0).
int compareSystemVersions(std::string_view a, std::string_view b);

}  // namespace nv::update
