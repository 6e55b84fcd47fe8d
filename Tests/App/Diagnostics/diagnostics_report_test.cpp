// The diagnostics report: decoding what the daemon writes, the copied text, verdict and remedy.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "App/Diagnostics/DiagnosticsReport.h"

namespace nv::app {
namespace {

// The shape the daemon writes (members in its order), with a check list to fill in.
std::string daemonReport(const std::string& checks, const std::string& overall = "pass",
                         const std::string& systemExtra = "") {
  // The arguments are pasted in as raw JSON without checks, which lets a test plant a broken row.
  // `checks` is zero or more objects already joined by commas, and a non-empty `systemExtra` must
  // begin with its own comma, because it follows the last system member directly.
  return R"({"schema":"nuvro.diagnostics/1","generated_at":"2026-12-18T02:00:00Z","overall":")" +
         overall + R"(","checks":[)" + checks +
         R"(],"system":{"daemon_version":"12","os_version":"Debian 12","selected_model":"wiener")" +
         systemExtra + "}}";
}

// The id doubles as the label's ending: row("driver", "pass") has the label "L driver". Neither
// argument is escaped, so both must be plain text.
std::string row(const std::string& id, const std::string& status) {
  return R"({"id":")" + id + R"(","label":"L )" + id + R"(","status":")" + status +
         R"(","detail":"d"})";
}

TEST(DiagnosticsDecode, AbsentForEveryMalformedReply) {
  const std::string good = daemonReport(row("mic_live", "pass"));
  // Proves the undamaged text decodes first; otherwise the cases derived from it could be refused
  // for an unrelated reason.
  ASSERT_TRUE(DiagnosticsMapper::decode(good, "1.0").has_value());
  // The "overall a number" case looks up its position in `good` but edits a freshly built string,
  // which works because the same arguments give the same text. The 16 characters replaced are
  // "overall" with its quotes (9), the colon (1) and "pass" with its quotes (6).
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty text", ""},
      {"not JSON", "nuvro"},
      {"array at the top", "[" + good + "]"},
      {"string at the top", R"("report")"},
      {"empty object", "{}"},
      {"overall a number", daemonReport(row("mic_live", "pass"))
                               .replace(good.find(R"("overall":"pass")"), 16, R"("overall":1)")},
      {"checks an object",
       R"({"schema":"s","generated_at":"t","overall":"pass","checks":{},)"
       R"("system":{"daemon_version":"12","os_version":"o","selected_model":""}})"},
      {"row without detail",
       daemonReport(R"({"id":"driver","label":"Nuvro driver","status":"pass"})")},
      {"row status null",
       daemonReport(R"({"id":"driver","label":"Nuvro driver","status":null,"detail":"d"})")},
      {"row not an object", daemonReport(R"("driver")")},
      {"system without selected_model",
       R"({"schema":"s","generated_at":"t","overall":"pass","checks":[],)"
       R"("system":{"daemon_version":"12","os_version":"o"}})"},
      {"system daemon_version a number",
       R"({"schema":"s","generated_at":"t","overall":"pass","checks":[],)"
       R"("system":{"daemon_version":12,"os_version":"o","selected_model":""}})"},
      {"system missing", R"({"schema":"s","generated_at":"t","overall":"pass","checks":[]})"},
      {"truncated", good.substr(0, good.size() - 1)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DiagnosticsMapper::decode(c.text, "1.0").has_value()) << c.name;
  }
  // A document without "schema" is refused like any other missing member.
  nlohmann::json noSchema = nlohmann::json::parse(good);
  // Erasing from the parsed document and dumping it again leaves valid JSON, so the missing member
  // is the only possible cause of the refusal.
  noSchema.erase("schema");
  EXPECT_FALSE(DiagnosticsMapper::decode(noSchema.dump(), "1.0").has_value());
}

// Decoding checks shape, not vocabulary: an unknown schema number, the status "PASS", the status
// "maybe" and the id "quantum" all come through unchanged. Judging statuses is left to the verdict
// and remedy rules.
TEST(DiagnosticsDecode, KeepsRowsAsSentIgnoresUnknownMembersAndStampsTheAppVersion) {
  const std::string text =
      R"({"schema":"nuvro.diagnostics/9","generated_at":"g","overall":"fail",)"
      R"("extra":[1,2],"checks":[)"
      R"({"id":"mic_live","label":"Microphone","status":"PASS","detail":"x","n":1},)"
      R"({"id":"quantum","label":"Q","status":"maybe","detail":""}],)"
      R"("system":{"daemon_version":"12","os_version":"o","selected_model":"",)"
      R"("app_version":"9.9.9","more":true}})";
  const auto report = DiagnosticsMapper::decode(text, "1.2.3");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->schema, "nuvro.diagnostics/9");
  // An ASSERT, because the lines below index into the list and must not run when it is shorter.
  ASSERT_EQ(report->checks.size(), 2u);
  EXPECT_EQ(report->checks[0], (DiagnosticsCheck{"mic_live", "Microphone", "PASS", "x"}));
  EXPECT_EQ(report->checks[1], (DiagnosticsCheck{"quantum", "Q", "maybe", ""}));
  EXPECT_EQ(report->system.selected_model, "");
  EXPECT_EQ(report->system.app_version, "1.2.3");  // the JSON's own value is replaced

  // An empty check list is a valid report, unlike one whose checks are missing or not an array.
  const auto without = DiagnosticsMapper::decode(daemonReport(""), "2.0");
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(without->checks.empty());
  EXPECT_EQ(without->system.app_version, "2.0");
}

TEST(DiagnosticsEncode, SortedPrettyTextThatDecodesToTheSameReport) {
  const auto report = DiagnosticsMapper::decode(
      daemonReport(row("mic_live", "skip") + "," + row("driver", "pass"), "pass"), "1.0.4");
  ASSERT_TRUE(report.has_value());
  const std::string text = DiagnosticsMapper::encode(*report);
  // Keys in ascending order at every level.
  const auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\":"); };
  // find() gives the first occurrence, so the keys that repeat in every row (detail, id, label,
  // status) are compared within the first row.
  EXPECT_LT(at("checks"), at("generated_at"));
  EXPECT_LT(at("generated_at"), at("overall"));
  EXPECT_LT(at("overall"), at("schema"));
  EXPECT_LT(at("schema"), at("system"));
  EXPECT_LT(at("detail"), at("id"));
  EXPECT_LT(at("id"), at("label"));
  EXPECT_LT(at("label"), at("status"));
  EXPECT_LT(at("app_version"), at("daemon_version"));
  EXPECT_LT(at("os_version"), at("selected_model"));
  EXPECT_NE(text.find("\n  \""), std::string::npos) << "indented, one member per line";
  // The version has to be passed again with the same value, since decode() overwrites whatever the
  // text says; any other value would make the reports differ.
  EXPECT_EQ(DiagnosticsMapper::decode(text, "1.0.4"), report);

  DiagnosticsReport bare = *report;
  // The version is optional, and an unset one must leave the key out altogether instead of writing
  // null.
  bare.system.app_version.reset();
  EXPECT_EQ(DiagnosticsMapper::encode(bare).find("app_version"), std::string::npos);

  DiagnosticsReport broken = *report;
  // The bytes ff and fe cannot occur in UTF-8, so this text has no valid JSON form. The encoder
  // must then fall back to an empty object, which decode() in turn refuses.
  broken.checks[0].detail = std::string("\xff\xfe", 2);  // not UTF-8
  EXPECT_EQ(DiagnosticsMapper::encode(broken), "{}");
}

// Builds just what the rules look at: ids, statuses and the overall value. The label repeats the
// id and the detail stays empty. `overall` defaults to "pass" so that the verdict depends on the
// rows unless a case says otherwise.
DiagnosticsReport withChecks(std::vector<std::pair<std::string, std::string>> rows,
                             std::string overall = "pass") {
  DiagnosticsReport r;
  r.overall = std::move(overall);
  for (auto& [id, status] : rows) r.checks.push_back({id, id, status, ""});
  return r;
}

// For the verdict, a failed overall value or any failed row means problems; failing that, a
// skipped row means incomplete. For the remedy, a failed driver, models or broker row comes first
// whatever the row order, and then the first mic_live row decides: skip asks for permission, fail
// reports silence.
TEST(DiagnosticsRules, VerdictAndRemedyTable) {
  using V = DiagnosticsVerdict;
  using R = DiagnosticsRemedy;
  // With mic_live sent as pass and then fail, the verdict scans all rows and finds a problem,
  // while the remedy stops at the first mic_live row and offers nothing. Statuses are compared
  // exactly, so "FAIL" and "SKIP" count as neither and the verdict stays pass.
  struct Case {
    const char* name;
    DiagnosticsReport report;
    V verdict;
    R remedy;
  } cases[] = {
      {"all pass", withChecks({{"mic_live", "pass"}, {"driver", "pass"}}), V::pass, R::none},
      {"no checks", withChecks({}), V::pass, R::none},
      {"no checks, overall fail", withChecks({}, "fail"), V::problems, R::none},
      {"overall fail, checks pass", withChecks({{"driver", "pass"}}, "fail"), V::problems, R::none},
      {"one skip", withChecks({{"driver", "pass"}, {"mic_live", "skip"}}), V::incomplete,
       R::microphonePermission},
      {"fail and skip", withChecks({{"preset_ready", "fail"}, {"mic_live", "skip"}}), V::problems,
       R::microphonePermission},
      {"mic fails alone", withChecks({{"mic_live", "fail"}}), V::problems, R::microphoneSilent},
      {"models fail beats mic skip", withChecks({{"mic_live", "skip"}, {"models", "fail"}}),
       V::problems, R::repairDriver},
      {"driver fail beats mic fail", withChecks({{"mic_live", "fail"}, {"driver", "fail"}}),
       V::problems, R::repairDriver},
      {"broker fail", withChecks({{"broker", "fail"}}), V::problems, R::repairDriver},
      {"preset alone", withChecks({{"preset_ready", "fail"}}), V::problems, R::none},
      {"capitals count as neither", withChecks({{"mic_live", "SKIP"}, {"driver", "FAIL"}}), V::pass,
       R::none},
      {"first mic row counts", withChecks({{"mic_live", "pass"}, {"mic_live", "fail"}}),
       V::problems, R::none},
      {"first mic row skip", withChecks({{"mic_live", "skip"}, {"mic_live", "pass"}}),
       V::incomplete, R::microphonePermission},
      {"unknown id failing", withChecks({{"quantum", "fail"}}), V::problems, R::none},
  };
  for (const Case& c : cases) {
    // Both rules get the same report because one does not follow from the other: a failed
    // preset_ready beside a skipped mic_live gives problems, yet the remedy is the microphone
    // permission.
    EXPECT_EQ(resolveVerdict(c.report), c.verdict) << c.name;
    EXPECT_EQ(resolveRemedy(c.report), c.remedy) << c.name;
  }
  EXPECT_EQ(verdictLabel(V::pass), "All checks passed");
  EXPECT_EQ(verdictLabel(V::problems), "Problems found");
  EXPECT_EQ(verdictLabel(V::incomplete), "Couldn\u2019t check everything");
  EXPECT_TRUE(verdictIsGood(V::pass));
  // Incomplete is not good even though nothing failed: a skipped check proves nothing.
  EXPECT_FALSE(verdictIsGood(V::incomplete));
  EXPECT_FALSE(verdictIsGood(V::problems));
}

}  // namespace
}  // namespace nv::app
