/*
 * Tests the requirement language in two steps, which texts compile and which signing facts satisfy
 * them, and then the settings that supply the default texts. Tables drive both steps, and the
 * three requirement strings serve as table input and as the expected defaults. The settings tests
 * run under a temporary system root and show the order of lookup: the environment first, then the
 * settings file, then the built-in value. The last test derives package fingerprints from
 * certificates placed in the trust store.
 */
#include "Platform/CodeSign/requirement.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/CodeSign/settings.h"
#include "Platform/CodeSign/trust_store.h"
#include "temp_sysroot.h"
#include "test_pki.h"

namespace {

using nv::codesign::CodeFacts;
using nv::codesign::kStatusOk;
using nv::codesign::kStatusReqInvalid;
using nv::codesign::Requirement;

// Compared character for character with the default from settings, so spacing and clause order
// matter here even though they do not change what the requirement accepts.
constexpr const char* kDaemonReq =
    "anchor apple generic and identifier \"com.nuvro.daemon\" and certificate "
    "leaf[subject.OU] = \"Q3ZL8T5MXR\"";
// The parentheses carry meaning: "and" binds tighter than "or", so without them the second and
// third identifiers would be accepted under any anchor.
constexpr const char* kAudioReq =
    "anchor apple and (identifier \"com.apple.audio.coreaudiod\" or identifier "
    "\"com.apple.audio.Core-Audio-Driver-Service\" or identifier "
    "\"com.apple.audio.Core-Audio-Driver-Service.helper\")";
constexpr const char* kAppReq =
    "identifier \"com.nuvro.app\" and anchor apple generic and certificate leaf[subject.OU] = "
    "\"Q3ZL8T5MXR\"";

struct CompileCase {
  const char* text;
  bool valid;
};

// GoogleTest finds this through the argument's type, so it has to stay in the same namespace as
// CompileCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CompileCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class RequirementCompile : public ::testing::TestWithParam<CompileCase> {};

TEST_P(RequirementCompile, AcceptsTheSubsetAndRefusesEverythingElse) {
  const CompileCase& c = GetParam();
  Requirement req;
  std::string error;
  nv::codesign::OSStatus status = Requirement::compile(c.text, &req, &error);
  if (c.valid) {
    EXPECT_EQ(status, kStatusOk) << error;
    // The source text is kept exactly as given, including the odd spacing of rows such as
    // "certificate leaf [ subject.OU ]".
    EXPECT_EQ(req.text(), c.text);
  } else {
    EXPECT_EQ(status, kStatusReqInvalid);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(req.text().empty()) << "output must stay untouched on failure";
  }
}

// Near misses mark the edges of the grammar. The equals sign is optional after "identifier" but
// required after "certificate leaf[subject.OU]", keywords are case sensitive, and identifiers must
// be quoted. When the grammar grows, rows move from the refused half to the accepted one.
INSTANTIATE_TEST_SUITE_P(
    Texts, RequirementCompile,
    ::testing::Values(
        CompileCase{kDaemonReq, true}, CompileCase{kAudioReq, true}, CompileCase{kAppReq, true},
        CompileCase{"anchor apple", true}, CompileCase{"anchor apple generic", true},
        CompileCase{"identifier = \"a.b\"", true},
        CompileCase{"identifier \"with \\\"quote\\\"\"", true},
        CompileCase{"certificate leaf [ subject.OU ] = \"T\"", true},
        CompileCase{"((anchor apple))", true},
        CompileCase{"anchor apple or anchor apple generic and identifier \"x\"", true},
        // Refused: outside the subset or malformed.
        CompileCase{"", false}, CompileCase{"   ", false}, CompileCase{"anchor", false},
        CompileCase{"anchor google", false}, CompileCase{"anchor apple generic generic", false},
        CompileCase{"identifier", false}, CompileCase{"identifier com.nuvro.app", false},
        CompileCase{"identifier \"unterminated", false},
        CompileCase{"certificate leaf[subject.CN] = \"x\"", false},
        CompileCase{"certificate root[subject.OU] = \"x\"", false},
        CompileCase{"certificate leaf[subject.OU] \"x\"", false},
        CompileCase{"certificate leaf[subject.OU] = \"x\" and", false},
        CompileCase{"anchor apple and or identifier \"x\"", false},
        CompileCase{"(anchor apple", false}, CompileCase{"anchor apple)", false},
        CompileCase{"! anchor apple", false}, CompileCase{"not anchor apple", false},
        CompileCase{"Anchor Apple", false}, CompileCase{"anchor apple AND anchor apple", false},
        CompileCase{"info[CFBundleVersion] = \"1\"", false}, CompileCase{"anchor trusted", false},
        CompileCase{"cdhash H\"abcd\"", false},
        CompileCase{"identifier \"a\" & identifier \"b\"", false}));

// Both texts are well formed, as the short forms in the table show, so only limits on depth and
// length can refuse them. The first nests 200 parentheses; the second joins 1001 clauses into
// 17012 characters. The output may be null here because nothing is stored on failure.
TEST(RequirementCompile, RefusesHostileNestingAndLength) {
  std::string deep(200, '(');
  deep += "anchor apple" + std::string(200, ')');
  EXPECT_EQ(Requirement::compile(deep, nullptr), kStatusReqInvalid);
  std::string longChain = "anchor apple";
  for (int i = 0; i < 1000; ++i) longChain += " and anchor apple";
  EXPECT_EQ(Requirement::compile(longChain, nullptr), kStatusReqInvalid);
}

struct EvalCase {
  const char* name;
  const char* requirement;
  CodeFacts facts;
  bool satisfied;
};

// Prints the row's name, which is otherwise unused, so that a failure can be traced to its row.
void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.name; }

class RequirementEval : public ::testing::TestWithParam<EvalCase> {};

TEST_P(RequirementEval, JudgesFacts) {
  const EvalCase& c = GetParam();
  Requirement req;
  // This must be fatal. A requirement that failed to compile is satisfied by nothing, so the rows
  // expecting false would pass for the wrong reason.
  ASSERT_EQ(Requirement::compile(c.requirement, &req), kStatusOk);
  EXPECT_EQ(req.isSatisfiedBy(c.facts), c.satisfied);
}

// The flags are separate facts: the first answers "anchor apple" and the second "anchor apple
// generic". Neither implies the other, and being positional they are easily swapped.
CodeFacts facts(const char* id, const char* ou, bool apple, bool generic) {
  return CodeFacts{id, ou, apple, generic};
}

// Each daemon refusal spoils one fact of the accepted row, and "com.nuvro.daemon2" shows that
// identifiers are compared whole. PrecedenceLeft is the row that tells the two groupings apart: a
// or (b and c) is true through a, while (a or b) and c would fail because "y" is not "x".
// PrecedenceRight is false under both.
INSTANTIATE_TEST_SUITE_P(
    Table, RequirementEval,
    ::testing::Values(
        EvalCase{"DaemonSigned", kDaemonReq, facts("com.nuvro.daemon", "Q3ZL8T5MXR", false, true),
                 true},
        EvalCase{"DaemonWrongTeam", kDaemonReq,
                 facts("com.nuvro.daemon", "AAAAAAAAAA", false, true), false},
        EvalCase{"DaemonWrongId", kDaemonReq, facts("com.nuvro.app", "Q3ZL8T5MXR", false, true),
                 false},
        EvalCase{"DaemonNoAnchor", kDaemonReq,
                 facts("com.nuvro.daemon", "Q3ZL8T5MXR", false, false), false},
        EvalCase{"DaemonIdPrefixOnly", kDaemonReq,
                 facts("com.nuvro.daemon2", "Q3ZL8T5MXR", false, true), false},
        EvalCase{"AudioCoreaudiod", kAudioReq, facts("com.apple.audio.coreaudiod", "", true, true),
                 true},
        EvalCase{"AudioDriverService", kAudioReq,
                 facts("com.apple.audio.Core-Audio-Driver-Service", "", true, true), true},
        EvalCase{"AudioDriverHelper", kAudioReq,
                 facts("com.apple.audio.Core-Audio-Driver-Service.helper", "", true, true), true},
        EvalCase{"AudioDeveloperSigned", kAudioReq,
                 facts("com.apple.audio.coreaudiod", "Q3ZL8T5MXR", false, true), false},
        EvalCase{"AudioOtherId", kAudioReq, facts("com.nuvro.daemon", "", true, true), false},
        // "and" binds tighter than "or": a or (b and c).
        EvalCase{"PrecedenceLeft", "anchor apple or anchor apple generic and identifier \"x\"",
                 facts("y", "", true, false), true},
        EvalCase{"PrecedenceRight", "anchor apple or anchor apple generic and identifier \"x\"",
                 facts("y", "", false, true), false},
        EvalCase{"EscapedQuote", "identifier \"a\\\"b\"", facts("a\"b", "", false, false), true}));

// These facts would meet the daemon requirement, so the refusal comes from the empty Requirement
// itself: an object nobody compiled must not accept anything.
TEST(RequirementDefault, NothingSatisfiesAnUncompiledRequirement) {
  Requirement req;
  EXPECT_FALSE(req.isSatisfiedBy(facts("com.nuvro.daemon", "Q3ZL8T5MXR", true, true)));
}

class TrustSettings : public nv::test::SysRootTest {
 protected:
  // Runs before each test, so it also clears what an earlier one left behind; the fingerprint test
  // sets two of these variables and does not unset them.
  void SetUp() override {
    for (const char* name :
         {"NUVRO_TEAM_ID", "NUVRO_DAEMON_REQUIREMENT", "NUVRO_AUDIO_SERVER_REQUIREMENT",
          "NUVRO_APP_REQUIREMENT", "NUVRO_DEVELOPER_CA_FINGERPRINTS",
          "NUVRO_PLATFORM_ROOT_FINGERPRINT"}) {
      unsetenv(name);
    }
  }
};

TEST_F(TrustSettings, DefaultsAreTheShippedValues) {
  namespace s = nv::codesign::settings;
  EXPECT_EQ(s::teamId(), "Q3ZL8T5MXR");
  EXPECT_EQ(s::daemonRequirement(), kDaemonReq);
  EXPECT_EQ(s::audioServerRequirement(), kAudioReq);
  EXPECT_EQ(s::appRequirement(), kAppReq);
}

TEST_F(TrustSettings, FileOverridesDefaultsAndEnvironmentOverridesFile) {
  namespace s = nv::codesign::settings;
  // The file names a team and one requirement only. Keys it leaves out keep their defaults, with
  // the new team filled in.
  sys.writeSystemFile("/etc/nuvro-trust/settings.json",
                      R"({"team_id":"FILETEAM01","audio_server_requirement":"anchor apple"})");
  EXPECT_EQ(s::teamId(), "FILETEAM01");
  // Requirements that name the team follow it.
  EXPECT_NE(s::daemonRequirement().find("\"FILETEAM01\""), std::string::npos);
  EXPECT_NE(s::appRequirement().find("\"FILETEAM01\""), std::string::npos);
  EXPECT_EQ(s::audioServerRequirement(), "anchor apple");
  // The same getter now gives a different answer, so values must be looked up on each call and not
  // kept from the first. An overridden requirement replaces the whole text, and the team is not
  // inserted into it.
  setenv("NUVRO_TEAM_ID", "ENVTEAM002", 1);
  setenv("NUVRO_DAEMON_REQUIREMENT", "identifier \"x\"", 1);
  EXPECT_EQ(s::teamId(), "ENVTEAM002");
  EXPECT_EQ(s::daemonRequirement(), "identifier \"x\"");
  unsetenv("NUVRO_TEAM_ID");
  unsetenv("NUVRO_DAEMON_REQUIREMENT");
}

TEST_F(TrustSettings, MalformedFileFallsBackToDefaults) {
  namespace s = nv::codesign::settings;
  // The texts cover broken JSON, an array at the top level and a value of the wrong type. A bad
  // file must not throw or leave the team unset.
  for (const char* text : {"{", "[\"team_id\"]", R"({"team_id":5})", R"({"team_id":""})"}) {
    sys.writeSystemFile("/etc/nuvro-trust/settings.json", text);
    EXPECT_EQ(s::teamId(), "Q3ZL8T5MXR") << text;
  }
}

TEST_F(TrustSettings, PackageFingerprintsDefaultToTheInstalledPlatformAuthorities) {
  namespace s = nv::codesign::settings;
  EXPECT_TRUE(s::developerAuthorityFingerprints().empty());
  EXPECT_EQ(s::platformRootFingerprint(), "");

  nv::codesign::test::TestPki pki;
  pki.trust();
  ASSERT_TRUE(nv::codesign::installTrusted(pki.developerCa.cert.get(),
                                           nv::codesign::TrustFolder::Authorities));
  // A platform-software authority is known too, but packages are signed below developer ones.
  ASSERT_TRUE(nv::codesign::installTrusted(pki.platformCa.cert.get(),
                                           nv::codesign::TrustFolder::Authorities));
  EXPECT_EQ(s::platformRootFingerprint(), nv::codesign::fingerprintSha256(pki.root.cert.get()));
  // Both authorities sit in the same folder under the same root, so the exact match proves that
  // the platform one was filtered out.
  EXPECT_EQ(s::developerAuthorityFingerprints(),
            std::vector<std::string>{nv::codesign::fingerprintSha256(pki.developerCa.cert.get())});

  // Covers the normalization as well: colons and spaces are dropped, letters are raised to upper
  // case, and the list is split at commas with the empty tail ignored. So "ab:cd ef, 0123,"
  // becomes "ABCDEF" and "0123". The certificates are still installed, which shows that the
  // variables replace the derived values and do not add to them.
  setenv("NUVRO_DEVELOPER_CA_FINGERPRINTS", "ab:cd ef, 0123,", 1);
  setenv("NUVRO_PLATFORM_ROOT_FINGERPRINT", "fe:dc", 1);
  EXPECT_EQ(s::developerAuthorityFingerprints(), (std::vector<std::string>{"ABCDEF", "0123"}));
  EXPECT_EQ(s::platformRootFingerprint(), "FEDC");
}

}  // namespace
