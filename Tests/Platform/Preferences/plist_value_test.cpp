/*
 * Checks that property list values survive writing and parsing, and that a file write replaces the
 * whole file. The value tests work in memory, passing toXml's text, bytes built with libplist or
 * malformed input to parse. The file tests work below the temporary base folder, pairing
 * writeFileAtomic with readFile.
 */
#include "Platform/Preferences/plist_value.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "temp_sysroot.h"

namespace {

using namespace nv::plist;

// The values are picked to expose lossy conversions. The integer lies below the 32-bit minimum of
// -2147483648, the text mixes a two-byte UTF-8 character with markup that XML must escape, and the
// date has no fraction because XML dates would drop it.
Dictionary everyType() {
  Dictionary d;
  d["bool"] = true;
  d["int"] = int64_t{-9000000000};
  d["real"] = 28.8;
  d["text"] = "caf\xc3\xa9 <&>";
  d["data"] = Data{0, 1, 2, 255};
  d["date"] = Date{std::chrono::system_clock::time_point(std::chrono::seconds(1800000000))};
  d["array"] = Array{Value(1), Value("two"), Value(Array{})};
  d["dict"] = Dictionary{{"kind", Value("system")}, {"version", Value("1.2.0")}};
  return d;
}

TEST(PlistValue, XmlRoundTripKeepsEveryTypeAndValue) {
  Value in(everyType());
  std::string xml = toXml(in);
  EXPECT_NE(xml.find("<!DOCTYPE plist"), std::string::npos);
  EXPECT_NE(xml.find("<integer>-9000000000</integer>"), std::string::npos);
  std::optional<Value> out = parse(xml);
  ASSERT_TRUE(out.has_value());
  const Dictionary* d = out->get<Dictionary>();
  ASSERT_NE(d, nullptr);
  // A missing key makes at() throw, which fails the test; the size check below catches extra keys.
  for (const auto& [key, value] : everyType()) EXPECT_EQ(d->at(key), value) << key;
  EXPECT_EQ(d->size(), everyType().size());
}

TEST(PlistValue, XmlDatesKeepWholeSeconds) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  // With 900 ms added, rounding to the nearest second would give 1800000001; the test expects
  // 1800000000.
  std::optional<Value> out = parse(toXml(Value(Date{t + std::chrono::milliseconds(900)})));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->get<Date>()->time, t);
}

TEST(PlistValue, ReadsBinaryPropertyLists) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "Label", plist_new_string("com.nuvro.broker"));
  plist_dict_set_item(dict, "KeepAlive", plist_new_bool(1));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bin, &length);
  // The length is passed explicitly because binary lists can contain zero bytes. The buffer and
  // the tree are freed before the checks, so the parsed value must not depend on either.
  std::optional<Value> v = parse(std::string_view(bin, length));
  free(bin);
  plist_free(dict);
  ASSERT_TRUE(v.has_value());
  const Dictionary* d = v->get<Dictionary>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*d->at("Label").get<std::string>(), "com.nuvro.broker");
  EXPECT_TRUE(*d->at("KeepAlive").get<bool>());
}

TEST(PlistValue, RejectsWhatIsNotAPropertyList) {
  for (std::string_view bad :
       {std::string_view(""), std::string_view("garbage"),
        std::string_view("<plist><dict><key>a</key>"), std::string_view("bplist00\xff\xff", 10)}) {
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
}

class PlistFileTest : public nv::test::SysRootTest {};

TEST_F(PlistFileTest, AtomicWriteReplacesWholeFileWithModeAndLeavesNoTemporary) {
  auto path = sys.base() / "x.plist";
  ASSERT_TRUE(writeFileAtomic(path, Value(Dictionary{{"a", Value(1)}}), 0600));
  // The second write uses another key, so merging instead of replacing would leave "a" behind and
  // fail the comparison.
  ASSERT_TRUE(writeFileAtomic(path, Value(Dictionary{{"b", Value(2)}}), 0600));
  std::optional<Value> v = readFile(path);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Value(Dictionary{{"b", Value(2)}}));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Apart from the root and home folders, only x.plist may remain; a leftover temporary file would
  // raise the count to 2.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(sys.base()))
    entries += e.path().filename() != "root" && e.path().filename() != "home";
  EXPECT_EQ(entries, 1);
}

TEST_F(PlistFileTest, WriteIntoMissingFolderFailsAndReadOfMissingFileIsEmpty) {
  EXPECT_FALSE(writeFileAtomic(sys.base() / "no/such/dir/x.plist", Value(true)));
  EXPECT_FALSE(readFile(sys.base() / "absent.plist").has_value());
}

}  // namespace
