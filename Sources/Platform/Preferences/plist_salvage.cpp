#include "Platform/Preferences/plist_salvage.h"

#include <string>
#include <vector>

namespace nv::plist {
namespace {

// Bounds the parser runs: each is a whole parse of the prefix.
constexpr int kMaxAttempts = 16;

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == ':' || c == '.';
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Offsets just past each complete value of the root dictionary, in document order. The scan
// stops at the first tag it cannot follow: past that point the document is not trusted.
std::vector<size_t> pairEnds(std::string_view text) {
  std::vector<size_t> ends;
  std::vector<std::string_view> open;  // element names from the root down
  size_t rootChildren = 0;             // keys and values of the root dictionary so far
  size_t pos = 0;
  const auto skipPast = [&](std::string_view terminator) {
    const size_t at = text.find(terminator, pos);
    if (at == std::string_view::npos) return false;
    pos = at + terminator.size();
    return true;
  };
  // An element closed; it counts when it is a child of the root dictionary (plist > dict).
  const auto closedChild = [&] {
    if (open.size() != 2 || open[0] != "plist" || open[1] != "dict") return;
    if (++rootChildren % 2 == 0) ends.push_back(pos);
  };
  while (true) {
    const size_t tag = text.find('<', pos);
    if (tag == std::string_view::npos) break;
    // Between the root's children only white space belongs; anything else is damage (the
    // parser would step over stray text and join pairs across it).
    if (open.size() <= 2 && !blank(text.substr(pos, tag - pos))) break;
    pos = tag;
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with("<?")) {
      if (!skipPast("?>")) break;
    } else if (rest.starts_with("<!--")) {
      if (!skipPast("-->")) break;
    } else if (rest.starts_with("<![CDATA[")) {
      if (!skipPast("]]>")) break;
    } else if (rest.starts_with("<!")) {
      if (!skipPast(">")) break;
    } else {
      const bool closing = rest.starts_with("</");
      size_t nameStart = pos + (closing ? 2 : 1);
      size_t nameEnd = nameStart;
      while (nameEnd < text.size() && nameChar(text[nameEnd])) ++nameEnd;
      const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
      const size_t close = text.find('>', nameEnd);
      if (name.empty() || close == std::string_view::npos) break;
      const bool selfClosing = !closing && text[close - 1] == '/';
      pos = close + 1;
      if (closing) {
        if (open.empty() || open.back() != name) break;
        open.pop_back();
        closedChild();
      } else if (selfClosing) {
        closedChild();
      } else {
        open.push_back(name);
      }
    }
  }
  return ends;
}

}  // namespace

Dictionary salvageDictionary(std::string_view bytes) {
  const std::vector<size_t> ends = pairEnds(bytes);
  int attempts = 0;
  for (auto it = ends.rbegin(); it != ends.rend() && attempts < kMaxAttempts; ++it, ++attempts) {
    std::string closed(bytes.substr(0, *it));
    closed += "</dict></plist>";
    if (const auto value = parse(closed); value && value->is<Dictionary>())
      return *value->get<Dictionary>();
  }
  return Dictionary{};
}

}  // namespace nv::plist
