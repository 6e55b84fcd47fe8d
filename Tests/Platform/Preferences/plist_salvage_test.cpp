// What is kept of a damaged dictionary file: exactly the root's pairs whose value ends before
// the damage, for a file cut at every byte and for a stretch of random bytes written over it.
#include "Platform/Preferences/plist_salvage.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace nv::plist;

// Every type, a nested dictionary and array, texts with markup characters, in the file's order.
Dictionary settings() {
  Dictionary d;
  d["a.installationId"] = "6F1C2A8E-0B0D-4C43-9D8E-2B7F7F0C1A11";
  d["b.nested"] = Dictionary{{"kind", Value("app_only")}, {"version", Value("1.3")}};
  d["c.list"] = Array{Value(1), Value("<two/>"), Value(Array{})};
  d["d.data"] = Data{0, 1, 2, 255, 60, 62};
  d["e.telemetryEnabled"] = false;
  d["masterEnabled"] = false;
  d["selectedInputUID"] = "usb-1 </string> & <key>";
  d["strengthDb"] = 12.5;
  return d;
}

// Where each root pair of the XML text ends, from the writer's layout (each root key starts a
// line with one tab): just before the next root key's line, or before the root's "</dict>".
std::vector<std::pair<std::string, size_t>> pairEndsOf(const std::string& xml,
                                                       const Dictionary& d) {
  std::vector<std::pair<std::string, size_t>> ends;
  auto it = d.begin();
  size_t at = xml.find("\n\t<key>");
  while (it != d.end()) {
    const size_t next = xml.find("\n\t<key>", at + 1);
    const size_t end = next != std::string::npos ? next : xml.rfind("\n</dict>");
    ends.emplace_back(it->first, end);
    at = next;
    ++it;
  }
  return ends;
}

Dictionary keptBefore(size_t damageAt, const std::string& xml, const Dictionary& d) {
  Dictionary kept;
  for (const auto& [key, end] : pairEndsOf(xml, d))
    if (end <= damageAt) kept.emplace(key, d.at(key));
  return kept;
}

TEST(PlistSalvage, AFileCutAtAnyByteKeepsExactlyThePairsBeforeTheCut) {
  const Dictionary d = settings();
  const std::string xml = toXml(Value(d));
  for (size_t cut = 0; cut < xml.size(); ++cut) {
    EXPECT_EQ(salvageDictionary(std::string_view(xml).substr(0, cut)), keptBefore(cut, xml, d))
        << "cut at " << cut << " of " << xml.size();
  }
}

TEST(PlistSalvage, RandomBytesOverAStretchKeepOnlyThePairsBeforeIt) {
  const Dictionary d = settings();
  const std::string xml = toXml(Value(d));
  std::mt19937 random(26);
  for (size_t start = 0; start < xml.size(); start += 7) {
    std::string spoiled = xml;
    const size_t length = std::min<size_t>(700, spoiled.size() - start);
    for (size_t i = 0; i < length; ++i) spoiled[start + i] = static_cast<char>(random());
    EXPECT_EQ(salvageDictionary(spoiled), keptBefore(start, xml, d)) << "spoiled from " << start;
  }
  // Printable text without markup over a stretch between pairs is damage too: the parser alone
  // would step over it and join the pairs around it.
  const size_t between = pairEndsOf(xml, d)[2].second;
  std::string stray = xml;
  stray.insert(between, "\n\tstray text");
  EXPECT_EQ(salvageDictionary(stray), keptBefore(between, xml, d));
}

TEST(PlistSalvage, NothingIsKeptOfBinaryOrForeignBytes) {
  for (const std::string& bytes : {std::string(), std::string("bplist00\x01\x02", 10),
                                   std::string("{\"masterEnabled\": false}"),
                                   std::string("<plist><array><true/></array></plist>")}) {
    EXPECT_TRUE(salvageDictionary(bytes).empty()) << bytes;
  }
}

}  // namespace
