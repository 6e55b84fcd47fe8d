/*
 * Runs trim over a table in which each row names the characters to strip, so the same function is
 * checked with both sets.
 */
#include "Platform/SysRoot/text_trim.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using nv::text::kBlanks;
using nv::text::kWhitespace;
using nv::text::trim;

struct TrimCase {
  std::string_view in;
  std::string_view chars;
  std::string_view out;
};

TEST(TextTrim, RemovesOnlyTheGivenCharactersAtBothEnds) {
  const TrimCase cases[] = {
      {" \t\n\v\f\rkey\r\f\v\n\t ", kWhitespace, "key"},
      {"  a b\tc  ", kWhitespace, "a b\tc"},  // inner white space stays
      {" \r\n\t ", kWhitespace, ""},
      {"", kWhitespace, ""},
      {"x", kWhitespace, "x"},
      {" \tStatus\r", kBlanks, "Status\r"},  // a line's own break is not a blank
      {"\n1. Name \t", kBlanks, "\n1. Name"},
  };
  // The quotes in the failure message make blanks at either end of the input visible.
  for (const TrimCase& c : cases) EXPECT_EQ(trim(c.in, c.chars), c.out) << '"' << c.in << '"';
}

}  // namespace
