// The feed items' flags and the choice of the release to offer.
#include <gtest/gtest.h>

#include "App/Update/UpdateGate.h"

namespace nv::app {
namespace {

using Flag = SystemUpdateFlag;
using Sec = SecurityFlag;
using Candidate = UpdateGate::Candidate;
using Selection = UpdateGate::Selection;

// The readers return the raw text without judging it, so "yes" comes back as it stands and is
// rejected only by the parsers. A top-level value that is a dictionary counts as missing and lets
// the enclosure answer.
TEST(FeedFlags, ReadTopLevelTextElseEnclosureElseAbsent) {
  struct Case {
    const char* what;
    ItemProperties properties;
    std::optional<std::string> raw;
  };
  // The enclosure holds "true" while the top-level texts are "false" and "yes", so each result
  // shows which place it was read from.
  const update::PropertyDictionary enclosure{{"url", "u"}, {kSystemUpdateKey, "true"}};
  const std::vector<Case> cases = {
      {"top level", {{kSystemUpdateKey, std::string("false")}}, "false"},
      {"top level wins over enclosure",
       {{kSystemUpdateKey, std::string("yes")}, {"enclosure", enclosure}},
       "yes"},
      {"enclosure only", {{"enclosure", enclosure}}, "true"},
      {"non-text top level falls back to enclosure",
       {{kSystemUpdateKey, update::PropertyDictionary{{"n", "1"}}}, {"enclosure", enclosure}},
       "true"},
      {"non-text top level and no enclosure",
       {{kSystemUpdateKey, update::PropertyDictionary{{"n", "1"}}}},
       std::nullopt},
      {"absent", {{"title", std::string("x")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nuvroSystemUpdateRaw(c.properties), c.raw) << c.what;
    // The security reader is the same but for its key.
    ItemProperties renamed;
    // Rebuilds the row with the flag's key swapped both at the top level and inside nested
    // dictionaries, so one table covers both readers.
    for (const auto& [key, value] : c.properties) {
      // This test must come before the dictionary test. In the non-text rows the flag's own value
      // is a dictionary, and the other branch would store it under the old key, hiding it from the
      // security reader.
      if (key == kSystemUpdateKey) {
        renamed[kSecurityReleaseKey] = value;
      } else if (const auto* dict = std::get_if<update::PropertyDictionary>(&value)) {
        update::PropertyDictionary d;
        for (const auto& [k, v] : *dict) d[k == kSystemUpdateKey ? kSecurityReleaseKey : k] = v;
        renamed[key] = d;
      } else {
        renamed[key] = value;
      }
    }
    EXPECT_EQ(nuvroSecurityRaw(renamed), c.raw) << c.what;
  }
}

// Matching is case-sensitive and nothing is trimmed. An absent flag means the same as "false", but
// a flag that is present and empty is invalid.
TEST(FeedFlags, OnlyExactTrueAndFalseParse) {
  struct Case {
    std::optional<std::string> raw;
    Flag system;
    Sec security;
  };
  // Invalid flags keep the offending text, so a later report can quote it, as in
  // "nuvro:system-update=yes". Valid ones carry an empty text.
  const Case cases[] = {
      {std::nullopt, {Flag::Kind::appOnly, ""}, {Sec::Kind::normal, ""}},
      {"false", {Flag::Kind::appOnly, ""}, {Sec::Kind::normal, ""}},
      {"true", {Flag::Kind::system, ""}, {Sec::Kind::security, ""}},
      {"", {Flag::Kind::invalid, ""}, {Sec::Kind::invalid, ""}},
      {"True", {Flag::Kind::invalid, "True"}, {Sec::Kind::invalid, "True"}},
      {"TRUE", {Flag::Kind::invalid, "TRUE"}, {Sec::Kind::invalid, "TRUE"}},
      {"1", {Flag::Kind::invalid, "1"}, {Sec::Kind::invalid, "1"}},
      {"yes", {Flag::Kind::invalid, "yes"}, {Sec::Kind::invalid, "yes"}},
      {" true", {Flag::Kind::invalid, " true"}, {Sec::Kind::invalid, " true"}},
      {"true ", {Flag::Kind::invalid, "true "}, {Sec::Kind::invalid, "true "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nuvroParseSystemUpdateFlag(c.raw), c.system) << c.raw.value_or("(absent)");
    EXPECT_EQ(nuvroParseSecurityFlag(c.raw), c.security) << c.raw.value_or("(absent)");
  }
}

// The whole text must be one signed 64-bit number with at most one leading sign. Anything left
// over, such as the "a" in "12a" or the ".2" in "1.2", makes it unreadable rather than cutting it
// short.
TEST(FeedVersions, WholeNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  // 9223372036854775807 is the largest int64_t and parses. One more gives nullopt instead of
  // wrapping or clamping.
  const Case cases[] = {
      {"200", 200},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"1.2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWholeVersion(c.text), c.value) << c.text;
}

// The defaults describe a well-formed release that fits the running system, so a row names only
// what departs from that.
Candidate cand(int64_t version, std::string display, Sec security = {}, Flag system = {},
               bool osIsOK = true) {
  return Candidate{version, std::move(display), std::move(security), std::move(system), osIsOK};
}

// Candidates that are incompatible or not above the installed version drop out first, whatever
// their flags. The highest remaining version decides, the earlier one on a tie, and only then are
// its flags checked.
TEST(SelectBest, TheNewestCompatibleReleaseDecides) {
  const Sec badSec{Sec::Kind::invalid, "maybe"};
  const Flag badSys{Flag::Kind::invalid, "yes"};
  struct Case {
    const char* what;
    std::vector<Candidate> candidates;
    int64_t installed;
    // A default Selection means there is nothing to offer. A malformed one still carries the
    // candidate that caused it, along with the "key=value" text to report.
    Selection expected;
  };
  // With 100 installed, a 300 with a bad flag blocks a good 200 and the result is malformed. If
  // that 300 is incompatible, its bad flags no longer matter and 200 is eligible.
  const std::vector<Case> cases = {
      {"empty", {}, 100, {}},
      {"newest newer wins",
       {cand(150, "1.5"), cand(300, "3.0"), cand(200, "2.0")},
       100,
       {Selection::Kind::eligible, cand(300, "3.0"), ""}},
      {"equal is not newer", {cand(100, "1.0")}, 100, {}},
      {"installed 0 makes every positive newer",
       {cand(1, "0.1")},
       0,
       {Selection::Kind::eligible, cand(1, "0.1"), ""}},
      {"incompatible newest is skipped silently",
       {cand(300, "3.0", badSec, badSys, false), cand(200, "2.0")},
       100,
       {Selection::Kind::eligible, cand(200, "2.0"), ""}},
      {"malformed newest blocks an older good one",
       {cand(300, "3.0", {}, badSys), cand(200, "2.0")},
       100,
       {Selection::Kind::malformed, cand(300, "3.0", {}, badSys), "nuvro:system-update=yes"}},
      {"security flag reported before system flag",
       {cand(300, "3.0", badSec, badSys)},
       100,
       {Selection::Kind::malformed, cand(300, "3.0", badSec, badSys),
        "nuvro:security-release=maybe"}},
      {"malformed but not newer is ignored", {cand(100, "1.0", badSec)}, 100, {}},
      {"same version: first in feed order",
       {cand(200, "2.0-a"), cand(200, "2.0-b")},
       100,
       {Selection::Kind::eligible, cand(200, "2.0-a"), ""}},
      {"security flag true is only validated",
       {cand(200, "2.0", {Sec::Kind::security, ""})},
       100,
       {Selection::Kind::eligible, cand(200, "2.0", {Sec::Kind::security, ""}), ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UpdateGate::selectBest(c.candidates, c.installed), c.expected) << c.what;
}

// The wrapper declares the two prefixes the items use. A parse error is recorded with EXPECT,
// since ASSERT cannot be used in a function that returns a value, and an empty feed is returned so
// the caller can go on.
update::Appcast feedOf(const std::string& items) {
  std::string error;
  auto feed = update::parseAppcast(
      "<rss xmlns:update=\"u\" xmlns:nuvro=\"n\"><channel>" + items + "</channel></rss>", &error);
  EXPECT_TRUE(feed) << error;
  return feed.value_or(update::Appcast{});
}

// The display version is "v" plus the version, so an expected "v200" identifies the chosen item.
// The extra text becomes child elements of the item, not attributes of its enclosure.
std::string item(const std::string& version, const std::string& extra = "") {
  return "<item><update:version>" + version + "</update:version>" + "<update:shortVersionString>v" +
         version + "</update:shortVersionString>" + extra + "<enclosure url=\"https://x/" +
         version + ".tar.gz\"/></item>";
}

// An unreadable version is reported only when no newer item can be offered, whereas a malformed
// flag on the newest compatible item prevents any offer.
TEST(ChooseUpdate, OverAWholeFeed) {
  struct Case {
    const char* what;
    std::string items;
    std::optional<std::string> chosenDisplay;
    CycleOutcome outcome;
  };
  // For "x", "y" and 50 against an installed 100, nothing is newer, so the first unreadable
  // version "x" is reported. In the last row the minimum of 999 exceeds 6.1 and silences the bad
  // flag of 300, but the unreadable 1.2 is reported despite having the same minimum.
  const std::vector<Case> cases = {
      {"empty feed", "", std::nullopt, CycleOutcome::normal()},
      {"newer well-formed item", item("150") + item("200"), "v200", CycleOutcome::normal()},
      {"malformed newest, good older newer",
       item("300", "<nuvro:system-update>yes</nuvro:system-update>") + item("200"), std::nullopt,
       CycleOutcome::malformed("nuvro:system-update=yes")},
      {"flag only in the enclosure",
       "<item><update:version>200</update:version>"
       "<enclosure url=\"https://x\" nuvro:security-release=\"TRUE\"/></item>",
       std::nullopt, CycleOutcome::malformed("nuvro:security-release=TRUE")},
      {"unreadable version alone", item("1.2"), std::nullopt,
       CycleOutcome::malformed("update:version=1.2")},
      {"unreadable version beside a newer item", item("1.2") + item("200"), "v200",
       CycleOutcome::normal()},
      {"first unreadable version is reported", item("x") + item("y") + item("50"), std::nullopt,
       CycleOutcome::malformed("update:version=x")},
      {"incompatible item with an unreadable twin",
       "<item><update:version>1.2</update:version>"
       "<update:minimumSystemVersion>999</update:minimumSystemVersion></item>" +
           item("300",
                "<update:minimumSystemVersion>999</update:minimumSystemVersion>"
                "<nuvro:system-update>bad</nuvro:system-update>"),
       std::nullopt, CycleOutcome::malformed("update:version=1.2")},
  };
  for (const auto& c : cases) {
    // Every row runs with build 100 installed on system version 6.1.
    const auto choice = chooseUpdate(feedOf(c.items), 100, "6.1");
    EXPECT_EQ(choice.item ? std::optional<std::string>(choice.item->displayVersion) : std::nullopt,
              c.chosenDisplay)
        << c.what;
    EXPECT_EQ(choice.outcome, c.outcome) << c.what;
  }
}

// isSystemUpdate() judges a single item and has no way to report a malformed flag, so anything but
// a valid "true" yields false.
TEST(ChooseUpdate, SystemFlagOfTheChosenItem) {
  const auto feed = feedOf(item("200", "<nuvro:system-update>true</nuvro:system-update>") +
                           item("150", "<nuvro:system-update>maybe</nuvro:system-update>"));
  EXPECT_TRUE(isSystemUpdate(feed.items[0]));
  EXPECT_FALSE(isSystemUpdate(feed.items[1]));  // malformed counts as app-only here
}

}  // namespace
}  // namespace nv::app
