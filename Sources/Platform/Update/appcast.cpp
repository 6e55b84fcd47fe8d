/*
 * Turns feed XML into items and items back into XML, and decides whether an item suits a running
 * system. The parser rejects an unusable document as a whole before it reads any item. Within an
 * item, the child elements first fill the property dictionary, and the named fields are then taken
 * from it with their fallbacks. Reader and writer share the key constants, so changing a key
 * changes both directions.
 */
#include "Platform/Update/appcast.h"

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>
#include <sstream>

#include "Platform/SysRoot/text_trim.h"

namespace nv::update {
namespace {

// Splits at dots and keeps the leading number of each part, so "6.1.0-13-amd64" gives 6, 1, 0. A
// part without leading digits, an empty one included, leaves n at 0; a trailing dot adds no
// component.
std::vector<uint64_t> components(std::string_view v) {
  std::vector<uint64_t> out;
  while (!v.empty()) {
    const size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    uint64_t n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// An element with no children at all also counts as text, so it becomes an empty string property
// rather than an empty dictionary.
bool textOnly(const pugi::xml_node& node) {
  for (const auto& child : node.children())
    if (child.type() == pugi::node_element) return false;
  return true;
}

std::string trimmed(const char* s) { return std::string(nv::text::trim(s)); }

// Names are compared with their prefix as written, since pugixml does not resolve namespaces: a
// feed has to use the literal prefix "update:". When an element name repeats, the later one
// replaces the earlier in the dictionary.
AppcastItem readItem(const pugi::xml_node& node) {
  AppcastItem item;
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string name = child.name();
    if (name == kEnclosureKey) {
      PropertyDictionary attributes;
      Enclosure enclosure;
      for (const auto& a : child.attributes()) attributes[a.name()] = a.value();
      enclosure.url = child.attribute("url").value();
      enclosure.type = child.attribute("type").value();
      enclosure.edSignature = trimmed(child.attribute(kSignatureKey).value());
      const std::string length = child.attribute("length").value();
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      // The length counts only if the whole attribute is a number: "1234" is taken, while "1234b"
      // or an empty value leaves it unset instead of failing the item.
      if (!length.empty() && ec == std::errc() && end == length.data() + length.size())
        enclosure.length = n;
      item.enclosure = enclosure;
      item.properties[name] = std::move(attributes);
      continue;
    }
    if (textOnly(child)) {
      // Properties keep the text untrimmed; trimming happens when a named field is read from them
      // below.
      item.properties[name] = std::string(child.text().get());
    } else {
      PropertyDictionary nested;
      for (const auto& grandchild : child.children())
        if (grandchild.type() == pugi::node_element)
          nested[grandchild.name()] = grandchild.text().get();
      item.properties[name] = std::move(nested);
    }
  }
  // A missing key and an element that held a dictionary both give an empty string, which the
  // fallbacks below treat as absent.
  const auto text = [&](const char* key) -> std::string {
    const auto it = item.properties.find(key);
    if (it == item.properties.end()) return {};
    const auto* s = std::get_if<std::string>(&it->second);
    return s != nullptr ? trimmed(s->c_str()) : std::string();
  };
  item.title = text("title");
  item.versionText = text(kVersionKey);
  // pugixml's empty node and attribute handles can be chained, so an item without an enclosure
  // simply yields an empty version here.
  if (item.versionText.empty())
    item.versionText = trimmed(node.child(kEnclosureKey).attribute(kVersionKey).value());
  item.displayVersion = text(kShortVersionKey);
  // This has to follow the version fallback above, so that a version found on the enclosure is
  // shown to people too.
  if (item.displayVersion.empty()) item.displayVersion = item.versionText;
  item.minimumSystemVersion = text(kMinimumSystemKey);
  item.maximumSystemVersion = text(kMaximumSystemKey);
  return item;
}

// Escapes for both element text and double-quoted attribute values, which is why the quote is
// included. Each input character is handled once, so the "&" of an entity just written is not
// escaped again.
void escapeInto(std::ostringstream& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '&':
        out << "&amp;";
        break;
      case '<':
        out << "&lt;";
        break;
      case '>':
        out << "&gt;";
        break;
      case '"':
        out << "&quot;";
        break;
      default:
        out << c;
    }
  }
}

}  // namespace

// The shorter list is padded with zeros, so "7" equals "7.0". The first differing component
// decides: for "6.10" and "6.9", the sixes match and 10 against 9 gives 1.
int compareSystemVersions(std::string_view a, std::string_view b) {
  auto ca = components(a);
  auto cb = components(b);
  const size_t n = std::max(ca.size(), cb.size());
  ca.resize(n, 0);
  cb.resize(n, 0);
  for (size_t i = 0; i < n; ++i)
    if (ca[i] != cb[i]) return ca[i] < cb[i] ? -1 : 1;
  return 0;
}

bool AppcastItem::minimumSystemVersionOK(std::string_view running) const {
  return minimumSystemVersion.empty() || compareSystemVersions(running, minimumSystemVersion) >= 0;
}

// The bound is padded like any version: with a maximum of "7", a running "7.0" passes but "7.1" is
// above it and fails.
bool AppcastItem::maximumSystemVersionOK(std::string_view running) const {
  return maximumSystemVersion.empty() || compareSystemVersions(running, maximumSystemVersion) <= 0;
}

std::optional<Appcast> parseAppcast(std::string_view xml, std::string* error) {
  pugi::xml_document doc;
  // Document type nodes are kept only to be refused; pugixml itself never fetches entities.
  const auto parsed = doc.load_buffer(
      xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed) {
    if (error != nullptr)
      *error = std::string("The update feed is not valid XML: ") + parsed.description() + ".";
    return std::nullopt;
  }
  for (const auto& node : doc.children()) {
    if (node.type() == pugi::node_doctype) {
      if (error != nullptr) *error = "The update feed declares a document type, which is refused.";
      return std::nullopt;
    }
  }
  // A missing rss element gives an empty handle whose child is empty too, so one check covers both
  // levels.
  const auto channel = doc.child("rss").child("channel");
  if (!channel) {
    if (error != nullptr) *error = "The update feed has no rss channel.";
    return std::nullopt;
  }
  Appcast feed;
  feed.title = trimmed(channel.child("title").text().get());
  for (const auto& item : channel.children("item")) feed.items.push_back(readItem(item));
  return feed;
}

// Builds the feed that parseAppcast reads, in the order of the entries given. Optional bounds,
// length and signature are left out when unset, and the parser reads their absence back as the
// same unset values.
std::string writeAppcast(std::string_view title, const std::vector<FeedEntry>& entries) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      << "<rss version=\"2.0\" xmlns:update=\"" << kUpdateNamespace << "\" xmlns:nuvro=\""
      << kNuvroNamespace << "\">\n  <channel>\n    <title>";
  escapeInto(out, title);
  out << "</title>\n";
  const auto element = [&](std::string_view name, std::string_view value) {
    out << "      <" << name << ">";
    escapeInto(out, value);
    out << "</" << name << ">\n";
  };
  for (const auto& e : entries) {
    out << "    <item>\n";
    element("title", e.title);
    element(kVersionKey, e.version);
    element(kShortVersionKey, e.displayVersion);
    if (!e.minimumSystemVersion.empty()) element(kMinimumSystemKey, e.minimumSystemVersion);
    if (!e.maximumSystemVersion.empty()) element(kMaximumSystemKey, e.maximumSystemVersion);
    for (const auto& [name, value] : e.elements) element(name, value);
    out << "      <enclosure url=\"";
    escapeInto(out, e.enclosure.url);
    out << "\"";
    // The optional itself is tested, not its value, so a known length of 0 is still written.
    if (e.enclosure.length) out << " length=\"" << *e.enclosure.length << "\"";
    out << " type=\"";
    escapeInto(out, e.enclosure.type);
    out << "\"";
    if (!e.enclosure.edSignature.empty()) {
      out << " " << kSignatureKey << "=\"";
      escapeInto(out, e.enclosure.edSignature);
      out << "\"";
    }
    out << "/>\n    </item>\n";
  }
  out << "  </channel>\n</rss>\n";
  return out.str();
}

}  // namespace nv::update
