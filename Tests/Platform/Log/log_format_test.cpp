/*
 * Runs format strings with typed arguments through formatLogMessage and compares the whole
 * returned text with the expected one. The rows of one table become separate parameterised tests
 * that share only constants, so their order does not matter. The rows cover redaction, type
 * mismatches, missing and surplus arguments, padding and malformed formats. A separate test at the
 * end looks at result sizes, where spelling out the expected text would be unwieldy.
 */
#include "Platform/Log/log_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using nv::log::formatLogMessage;
using nv::log::LogArg;

// One table row. GoogleTest builds the test name from `name`, so it must be unique and use only
// letters, digits and underscores.
struct FormatCase {
  const char* name;
  const char* fmt;
  std::vector<LogArg> args;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as
// raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, ExpandsLikeTheSystemLog) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(formatLogMessage(c.fmt, c.args), c.expected) << c.fmt;
}

const std::string kPath = "/private/var/run/nuvro";
const int kSigned = -42;
// Above the signed 32-bit maximum of 2147483647: read as an int it would print as -294967296.
const unsigned kUnsigned = 4000000000u;
// The largest 64-bit value, 2^64 - 1; passing through a signed type would turn it into -1.
const uint64_t kBig = 18446744073709551615ull;

// Padding is easiest to check by counting: %5d puts four spaces before 7, %-4s puts two after
// "ab", and %*d uses up two arguments, 4 as the width and 9 as the value.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatTest,
    ::testing::Values(
        FormatCase{"public_strings",
                   "mkdir %{public}s: %{public}s",
                   {kPath, "File exists"},
                   "mkdir /private/var/run/nuvro: File exists"},
        FormatCase{"private_string_is_redacted",
                   "user %{private}s at %{public}s",
                   {"alice", "/x"},
                   "user <private> at /x"},
        FormatCase{
            "private_in_annotation_list", "id %{private,mask.hash}s", {"ABC"}, "id <private>"},
        FormatCase{"private_number_is_redacted", "uid %{private}d", {501}, "uid <private>"},
        FormatCase{"redacted_helper_wins_over_public",
                   "name %{public}s",
                   {nv::log::redacted(kPath)},
                   "name <private>"},
        FormatCase{"signed_and_unsigned",
                   "pid=%d euid %u",
                   {kSigned, kUnsigned},
                   "pid=-42 euid 4000000000"},
        FormatCase{"uint64_max", "%llu", {kBig}, "18446744073709551615"},
        FormatCase{"unsigned_given_to_d_stays_unsigned", "%d", {kUnsigned}, "4000000000"},
        FormatCase{"real_with_precision", "idle for %.0f s", {60.0}, "idle for 60 s"},
        FormatCase{"object_conversion_is_text",
                   "listener up on %@ (v%d)",
                   {"com.nuvro.helper", 6},
                   "listener up on com.nuvro.helper (v6)"},
        FormatCase{"percent_escape", "100%% done", {}, "100% done"},
        FormatCase{"missing_argument", "a=%d b=%d", {1}, "a=1 b=<missing>"},
        FormatCase{"surplus_argument_ignored", "x", {1, 2}, "x"},
        FormatCase{"width_and_left_align", "[%5d|%-4s]", {7, "ab"}, "[    7|ab  ]"},
        FormatCase{"string_precision_cuts", "%.3s", {"abcdef"}, "abc"},
        FormatCase{"star_width", "[%*d]", {4, 9}, "[   9]"},
        FormatCase{"hex", "0x%08x", {255u}, "0x000000ff"},
        FormatCase{"number_given_to_s_prints_number", "%s %s", {12, 1.5}, "12 1.5"},
        FormatCase{"string_given_to_d_prints_string", "%d", {"oops"}, "oops"},
        FormatCase{"unterminated_annotation_copied", "%{public", {"x"}, "%{public"},
        FormatCase{"unknown_conversion_copied", "%k and %s", {"x"}, "%k and x"},
        FormatCase{"null_c_string", "%s", {static_cast<const char*>(nullptr)}, "(null)"},
        FormatCase{"trailing_percent", "50%", {}, "50%"}),
    [](const auto& p) { return std::string(p.param.name); });

// Text from an argument must come back whole at 10000 characters, while a width of 999999999 may
// yield at most 4097. A cap on the total length would break the first check, and no cap on padding
// the second.
TEST(FormatHuge, WidthIsBoundedAndLongTextIsKept) {
  std::string longText(10000, 'x');
  std::vector<LogArg> args{longText};
  EXPECT_EQ(formatLogMessage("%s", args).size(), 10000u);
  std::vector<LogArg> wide{1};
  EXPECT_LE(formatLogMessage("%999999999d", wide).size(), 4097u);
}

}  // namespace
