/*
 * Checks the text helpers for JSON output: string escaping, cutting UTF-8 to a byte limit, and
 * printing floats. Expected bytes are written out by hand, and the nlohmann parser acts as an
 * independent judge of whether the escaped strings are valid JSON. Random inputs come from fixed
 * seeds, so a failing round can be repeated.
 */
#include "Daemon/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace nv::daemon {
namespace {

TEST(JsonString, EscapesQuotesBackslashesAndEveryControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa4",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa4\""},
      // Ill-formed UTF-8 becomes U+FFFD per byte: a cut sequence, a stray continuation byte,
      // an overlong form, a surrogate, a value above U+10FFFF.
      {"x\xe2\x80", "\"x\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\x80", "\"\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    appendJsonString(out, in);
    EXPECT_EQ(out, want);
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(JsonString, AnyByteSequenceParsesBackToWhatItShows) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 40, '\0');
    // Nearly all such strings are ill-formed UTF-8, so this mainly exercises the replacement path.
    for (char& c : text) c = static_cast<char>(rng());
    std::string out;
    appendJsonString(out, text);
    ASSERT_TRUE(nlohmann::json::accept(out)) << round;
  }
}

TEST(Utf8Prefix, CutsOnlyAtCharacterBoundaries) {
  const std::string dash = "ab\xe2\x80\x94";  // "ab—", 5 bytes
  EXPECT_EQ(utf8PrefixLength(dash, 5), 5u);
  // The dash occupies bytes 2 to 4, so a limit of 4 falls inside it and the cut moves back to 2.
  EXPECT_EQ(utf8PrefixLength(dash, 4), 2u);
  EXPECT_EQ(utf8PrefixLength(dash, 3), 2u);
  EXPECT_EQ(utf8PrefixLength(dash, 0), 0u);
  EXPECT_EQ(utf8PrefixLength("\xf0\x9f\x8e\xa4z", 4), 4u);
  EXPECT_EQ(utf8PrefixLength("\xf0\x9f\x8e\xa4z", 3), 0u);
  EXPECT_EQ(utf8PrefixLength("\x80\x80\x80", 2), 2u);  // stray bytes count one by one

  // One byte longer than the capacity used below, so the last byte reveals a write past the end.
  char field[6];
  std::memset(field, 'Z', sizeof field);
  copyToField(field, 5, dash);  // 4 bytes would split the dash
  EXPECT_STREQ(field, "ab");
  EXPECT_EQ(field[5], 'Z');  // past the capacity untouched
  // With no capacity there is no room even for a NUL, so the field keeps its old text.
  copyToField(field, 0, "x");
  EXPECT_STREQ(field, "ab");
}

TEST(Float32Text, ShortestRoundTripWithTheDocumentsForms) {
  // Whole numbers keep a ".0", and values below 0.0001 switch to an exponent of at least two
  // digits. JSON has no infinity or NaN, so those become null.
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"},
      {3.0f, "3.0"},
      {36.0f, "36.0"},
      {28.8f, "28.8"},
      {0.006f, "0.006"},
      {0.035f, "0.035"},
      {0.02f, "0.02"},
      {0.001f, "0.001"},
      {0.0001f, "0.0001"},
      {0.00009f, "9e-05"},
      {1e-6f, "1e-06"},
      {1e-10f, "1e-10"},
      {4999.5f, "4999.5"},
      {0.1f, "0.1"},
      {12.0f, "12.0"},
      {1234567.0f, "1234567.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(formatFloat32(value), want) << want;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(0.0f, 5000.0f);
  for (int i = 0; i < 1000; ++i) {
    const float v = dist(rng);
    // Exact equality is intended: however short the text is, it must identify the same float.
    EXPECT_EQ(std::stof(formatFloat32(v)), v);
  }
}

}  // namespace
}  // namespace nv::daemon
