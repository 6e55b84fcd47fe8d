// The helper protocol's shared readers, every reply text, and the activity count.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Helper/ActivityTracker.h"
#include "Helper/NuvroHelperXPC.h"
#include "Helper/helper_results.h"

namespace nv::helper {
namespace {

TEST(HelperReplies, EveryReplyTextIsExact) {
  using IR = InstallResult;
  using UR = UninstallResult;
  struct Case {
    std::string got;
    std::string want;
  };
  // The replies are compared as text, so key order and the lack of spaces are fixed along with the
  // values. The ping argument fills build_abi, while helper_version comes from the helper's own
  // constant. An empty list is still written as [], and audio_active carries nothing beside its
  // code.
  const Case cases[] = {
      {nuvroPingReplyJSON(1), R"({"ok":true,"helper_version":6,"build_abi":1})"},
      {nuvroGuiDomainsJSON({501, 502}), R"({"uids":[501,502]})"},
      {nuvroGuiDomainsJSON({}), R"({"uids":[]})"},
      {nuvroUninstallResultJSON(UR::ok("/Applications/Nuvro.app")),
       R"({"code":"ok","gui_app_path":"/Applications/Nuvro.app"})"},
      {nuvroUninstallResultJSON(UR::incomplete("/var/log/nuvro-uninstall.log")),
       R"({"code":"incomplete","log_path":"/var/log/nuvro-uninstall.log"})"},
      {nuvroUninstallResultJSON(UR::audioActive()), R"({"code":"audio_active"})"},
      {nuvroInstallResultJSON(IR::ok({"driver", "broker", "daemon_agent"})),
       R"({"code":"ok","changed":["driver","broker","daemon_agent"]})"},
      {nuvroInstallResultJSON(IR::ok({})), R"({"code":"ok","changed":[]})"},
      {nuvroInstallResultJSON(IR::downgrade("1.4.0", "1.3.9")),
       R"({"code":"downgrade","installed":"1.4.0","incoming":"1.3.9"})"},
      {nuvroInstallResultJSON(IR::installFailed("/var/log/nuvro-install.log")),
       R"({"code":"install_failed","log_path":"/var/log/nuvro-install.log"})"},
      {nuvroInstallResultJSON(IR::rolledBack("/var/log/nuvro-install.log")),
       R"({"code":"rolled_back","log_path":"/var/log/nuvro-install.log"})"},
      {nuvroInstallResultJSON(IR::untrustedPackage(NuvroPkgDistrust::wrongTeam)),
       R"({"code":"untrusted_package","reason":"wrong_team"})"},
      {nuvroInstallResultJSON(IR::audioActive()), R"({"code":"audio_active"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(HelperReplies, VersionsFromOutsideAreEscapedAndReadBack) {
  // One string covers a quote, a backslash, a newline, a control byte, a slash and a letter
  // outside ASCII. The \x01 escape ends at the slash because a slash is not a hex digit.
  const std::string installed = "1.\"4\"\\\n\x01/é";
  const std::string text = nuvroInstallResultJSON(InstallResult::downgrade(installed, "0"));
  EXPECT_NE(text.find(R"(\"4\"\\\n\u0001/é)"), std::string::npos) << text;
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["installed"], installed);
  // Ill-formed UTF-8 still gives a document that parses.
  EXPECT_TRUE(nlohmann::json::accept(nuvroInstallResultJSON(InstallResult::downgrade("\xff", "1"))));
}

TEST(HelperReplies, DistrustRawValuesRoundTripAndNothingElseIsAccepted) {
  for (const char* raw : {"unreadable", "unsigned", "not_notarized", "not_developer_id",
                          "wrong_team", "chain_truncated", "unknown_authority", "staging_failed"}) {
    auto reason = distrustFromRawValue(raw);
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(reason) << raw;
    EXPECT_EQ(distrustRawValue(*reason), raw);
  }
  // Matching is exact, including case, so an unknown spelling gives no value instead of a nearest
  // guess.
  EXPECT_FALSE(distrustFromRawValue("Unsigned"));
  EXPECT_FALSE(distrustFromRawValue(""));
}

TEST(HelperProtocolReaders, UnauthorizedReply) {
  EXPECT_TRUE(nuvroIsUnauthorizedReply(std::string(kNuvroUnauthorizedReplyJSON)));
  // Additional keys do not matter as long as code is the right string.
  EXPECT_TRUE(nuvroIsUnauthorizedReply(std::string(R"({"code":"unauthorized","x":1})")));
  // Each text breaks one condition: another code, a code that is not a string, an array in place
  // of an object, text that is not JSON, nothing at all, and the right word under the wrong key.
  // The reader has to check the shape before it looks up the key.
  for (const char* text : {R"({"code":"ok"})", R"({"code":1})", R"(["unauthorized"])",
                           "unauthorized", "", R"({"x":"unauthorized"})"}) {
    EXPECT_FALSE(nuvroIsUnauthorizedReply(std::string(text))) << text;
  }
  EXPECT_FALSE(nuvroIsUnauthorizedReply(std::nullopt));
}

TEST(HelperProtocolReaders, HelperVersion) {
  // Feeding the writer's own reply to the reader ties the two together, so a renamed key on one
  // side fails here.
  EXPECT_EQ(nuvroParseHelperVersion(nuvroPingReplyJSON(1)), 6);
  EXPECT_EQ(nuvroParseHelperVersion(std::string(R"({"helper_version":5})")), 5);
  // A number written with a fraction part is accepted when its value is whole. 6.5 below is not,
  // and 1e300 is whole but fits no integer type, so it must be refused before any conversion. The
  // string "6" is not converted either.
  EXPECT_EQ(nuvroParseHelperVersion(std::string(R"({"helper_version":7.0})")), 7);
  for (const char* text : {R"({"helper_version":"6"})", R"({"ok":true})", R"({"helper_version":6.5})",
                           R"({"helper_version":1e300})", "[6]", "not json"}) {
    EXPECT_FALSE(nuvroParseHelperVersion(std::string(text))) << text;
  }
  EXPECT_FALSE(nuvroParseHelperVersion(std::nullopt));

  // An unknown version counts as too old; support starts at 6.
  EXPECT_FALSE(nuvroHelperSupportsAuthorization(std::nullopt));
  EXPECT_FALSE(nuvroHelperSupportsAuthorization(5));
  EXPECT_TRUE(nuvroHelperSupportsAuthorization(6));
  EXPECT_TRUE(nuvroHelperSupportsAuthorization(7));
}

TEST(ActivityTracker, CountsCallsAndMeasuresIdleFromTheLastOne) {
  double now = 100;
  // The clock reads now by reference, so assigning to it moves time without sleeping. Construction
  // counts as activity: at 159.9 only 59.9 s have passed since 100, and at 160 exactly 60.
  ActivityTracker tracker([&] { return now; });
  now = 159.9;
  EXPECT_FALSE(tracker.isIdle(60));
  now = 160;
  EXPECT_TRUE(tracker.isIdle(60));  // exactly 60 s counts

  tracker.begin();
  now = 1000;  // a long call is never idle
  EXPECT_FALSE(tracker.isIdle(60));
  // The idle time restarts at the end of the call, at 1000, which puts the next idle moment at
  // 1060.
  tracker.end();
  EXPECT_FALSE(tracker.isIdle(60));
  now = 1060;
  EXPECT_TRUE(tracker.isIdle(60));

  // More ends than begins: the count stays at 0 and the time is still refreshed.
  tracker.end();
  tracker.end();
  EXPECT_FALSE(tracker.isIdle(60));
  now = 1120;
  EXPECT_TRUE(tracker.isIdle(60));
  tracker.begin();
  // A threshold of 0 is met by any elapsed time, so the open call alone makes this false. Had the
  // surplus ends pushed the count below 0, this begin would not have brought it up to 1.
  EXPECT_FALSE(tracker.isIdle(0));
  tracker.end();
  EXPECT_TRUE(tracker.isIdle(0));
}

}  // namespace
}  // namespace nv::helper
