// The wizard's step rules and its stored progress, as tables: every rule against its cases, and
// every kind of stored value, garbled ones included, against what a load makes of it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "App/Onboarding/OnboardingProgressStore.h"
#include "temp_sysroot.h"

namespace nv::app {
namespace {

using S = OnboardingStep;
// Typed as an optional step so that it fits the table cells and the comparisons. Depending on the
// function it means nothing stored, no such raw value, no next step, or no wizard to open.
constexpr std::optional<S> kNone = std::nullopt;

// The raw value is what a saved record holds, and it differs from the case name for the last two
// steps: ready is "completion", done is "completed". Changing a raw value would make records
// already saved load as done, since an unknown step string counts as that.
TEST(OnboardingSteps, OrderNumbersRawValuesAndSuccessor) {
  struct Case {
    S step;
    const char* raw;
    std::optional<int> number;
    std::optional<S> next;
  };
  const Case cases[] = {
      {S::installDriver, "installDriver", 1, S::microphonePermission},
      {S::microphonePermission, "microphonePermission", 2, S::microphoneAndStrength},
      {S::microphoneAndStrength, "microphoneAndStrength", 3, S::audioTest},
      {S::audioTest, "audioTest", 4, S::ready},
      {S::ready, "completion", 5, S::done},
      {S::done, "completed", std::nullopt, kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rawValue(c.step), c.raw);
    EXPECT_EQ(onboardingStepFromRaw(c.raw), c.step) << c.raw;
    EXPECT_EQ(onboardingStepNumber(c.step), c.number) << c.raw;
    EXPECT_EQ(onboardingHeaderStepNumber(c.step, false), c.number) << c.raw;
    // With the flag set no step has a header number, whatever its own number is; this matches the
    // empty counter of a repair window.
    EXPECT_EQ(onboardingHeaderStepNumber(c.step, true), std::nullopt) << c.raw;
    EXPECT_EQ(nextOnboardingCheckpoint(c.step), c.next) << c.raw;
  }
  // Case names are not raw values, and the match is case-sensitive.
  for (const char* other : {"ready", "done", "Completed", "installdriver", ""}) {
    EXPECT_EQ(onboardingStepFromRaw(other), kNone) << other;
  }
}

// done is settled first. Then a missing driver leads to installDriver, and a missing microphone
// permission to microphonePermission, however far the saved step had got. With both in place, a
// saved step before microphoneAndStrength moves up to it and a later one is kept.
TEST(OnboardingSteps, ResolveRule) {
  struct Case {
    S saved;
    bool driver, mic;
    S expected;
  };
  const Case cases[] = {
      {S::done, false, false, S::done},  // a completed setup is never reopened here
      {S::done, true, true, S::done},
      {S::installDriver, true, true, S::microphoneAndStrength},
      {S::microphonePermission, true, true, S::microphoneAndStrength},
      {S::microphoneAndStrength, true, true, S::microphoneAndStrength},
      {S::audioTest, true, true, S::audioTest},
      {S::ready, true, true, S::ready},
      {S::ready, true, false, S::microphonePermission},  // access revoked goes back
      {S::audioTest, false, true, S::installDriver},     // components vanished go back
      {S::installDriver, false, false, S::installDriver},
      {S::installDriver, true, false, S::microphonePermission},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolvedOnboardingStep(c.saved, c.driver, c.mic), c.expected)
        << rawValue(c.saved) << " driver=" << c.driver << " mic=" << c.mic;
  }
}

// An update suppresses the wizard whatever else is true. A completed setup opens it again only
// when the driver is missing; a missing microphone permission alone does not. Otherwise the
// resolve rule applies, with nothing saved treated like installDriver.
TEST(OnboardingSteps, StartRule) {
  struct Case {
    std::optional<S> saved;
    bool driver, mic, update;
    std::optional<S> expected;
  };
  const Case cases[] = {
      {kNone, false, false, false, S::installDriver},
      {kNone, false, true, false, S::installDriver},
      {kNone, true, false, false, S::microphonePermission},
      {kNone, true, true, false, S::microphoneAndStrength},
      {S::microphonePermission, true, true, false, S::microphoneAndStrength},
      {S::audioTest, true, true, false, S::audioTest},
      {S::audioTest, true, false, false, S::microphonePermission},
      {S::ready, false, true, false, S::installDriver},
      {S::done, true, false, false, kNone},
      {S::done, true, true, false, kNone},
      {S::done, false, true, false, S::installDriver},  // repair of a completed setup
      {S::done, false, false, false, S::installDriver},
      {kNone, true, true, true, kNone},
      {kNone, false, false, true, kNone},
      {S::audioTest, true, true, true, kNone},
      {S::done, false, true, true, kNone},
  };
  for (const Case& c : cases) {
    // The update flag comes before the microphone flag here, while the table lists them the other
    // way round. All three are bools, so a swapped pair would compile without complaint.
    EXPECT_EQ(onboardingStartStep(c.saved, c.driver, c.update, c.mic), c.expected)
        << (c.saved ? rawValue(*c.saved) : "none") << " driver=" << c.driver << " mic=" << c.mic
        << " update=" << c.update;
  }
}

TEST(OnboardingSteps, ReplayOnlyWhenNothingElseRuns) {
  // Bits 1, 2 and 4 are the three conditions, so the loop covers all eight combinations and a
  // single one set is enough to refuse the replay.
  for (int bits = 0; bits < 8; ++bits) {
    EXPECT_EQ(nuvroCanReplayOnboarding(bits & 1, bits & 2, bits & 4), bits == 0) << bits;
  }
}

class ProgressStoreTest : public nv::test::SysRootTest {
 protected:
  // Runs before each test, so every test works on a Preferences object of its own.
  void SetUp() override { defaults = std::make_shared<prefs::Preferences>("com.nuvro.app"); }
  // Puts raw bytes under the key without going through save(), which is how the tests plant
  // garbled records. The type matters: the same JSON stored as a string is ignored by load.
  void storeData(const std::string& text) {
    defaults->set(OnboardingProgressStore::key, plist::Data(text.begin(), text.end()));
  }
  std::shared_ptr<prefs::Preferences> defaults;
};

TEST_F(ProgressStoreTest, EveryKindOfStoredValueLoadsAsTheRulesSay) {
  struct Case {
    const char* what;
    // A row fills data or other, not both; a row with neither leaves the key cleared.
    std::optional<std::string> data;  // none: stored as below instead
    std::optional<plist::Value> other;
    std::optional<S> expected;
  };
  // A record needs an integer version and a string step, or it loads as nothing. The version's
  // value is not compared, so 7 loads like 1. A step string that is not a raw value, "" included,
  // loads as done, whereas a step of the wrong type loads as nothing.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, kNone},
      {"a string, not data", std::nullopt,
       plist::Value(std::string(R"({"version":1,"step":"audioTest"})")), kNone},
      {"an integer", std::nullopt, plist::Value(int64_t{3}), kNone},
      {"not JSON", std::string("not json"), std::nullopt, kNone},
      {"empty data", std::string(""), std::nullopt, kNone},
      {"truncated JSON", std::string(R"({"version":1,"step":"audio)"), std::nullopt, kNone},
      {"a JSON array", std::string(R"([1,"audioTest"])"), std::nullopt, kNone},
      {"no version", std::string(R"({"step":"audioTest"})"), std::nullopt, kNone},
      {"no step", std::string(R"({"version":1})"), std::nullopt, kNone},
      {"version a string", std::string(R"({"version":"1","step":"audioTest"})"), std::nullopt,
       kNone},
      {"version fractional", std::string(R"({"version":1.5,"step":"audioTest"})"), std::nullopt,
       kNone},
      {"step a number", std::string(R"({"version":1,"step":4})"), std::nullopt, kNone},
      {"step null", std::string(R"({"version":1,"step":null})"), std::nullopt, kNone},
      {"current record", std::string(R"({"version":1,"step":"audioTest"})"), std::nullopt,
       S::audioTest},
      {"members reordered, spaced", std::string(R"( { "step" : "audioTest" , "version" : 1 } )"),
       std::nullopt, S::audioTest},
      {"a later version", std::string(R"({"version":7,"step":"audioTest"})"), std::nullopt,
       S::audioTest},
      {"extra members", std::string(R"({"version":1,"step":"installDriver","x":true})"),
       std::nullopt, S::installDriver},
      {"completion", std::string(R"({"version":1,"step":"completion"})"), std::nullopt, S::ready},
      {"completed", std::string(R"({"version":1,"step":"completed"})"), std::nullopt, S::done},
      {"other case counts as done", std::string(R"({"version":1,"step":"Completed"})"),
       std::nullopt, S::done},
      {"a case name counts as done", std::string(R"({"version":1,"step":"ready"})"), std::nullopt,
       S::done},
      {"empty step counts as done", std::string(R"({"version":1,"step":""})"), std::nullopt,
       S::done},
  };
  for (const Case& c : cases) {
    // load leaves the stored value where it is, so the key is cleared to keep one row's record out
    // of the next.
    OnboardingProgressStore::clear(*defaults);
    if (c.data) storeData(*c.data);
    if (c.other) defaults->set(OnboardingProgressStore::key, *c.other);
    EXPECT_EQ(OnboardingProgressStore::load(*defaults), c.expected) << c.what;
    if (c.data || c.other) {
      // Loading only reads: a value it cannot use stays stored and is not cleaned up.
      EXPECT_TRUE(defaults->contains(OnboardingProgressStore::key)) << c.what << ": left in place";
    }
  }
}

TEST_F(ProgressStoreTest, SaveWritesVersionOneAndTheRawStepAndRoundTrips) {
  // Starts from an unreadable value to show that save replaces whatever was there.
  storeData("garbage");
  for (S step : kAllOnboardingSteps) {
    OnboardingProgressStore::save(step, *defaults);
    EXPECT_EQ(OnboardingProgressStore::load(*defaults), step) << rawValue(step);
    const std::optional<plist::Data> data = defaults->dataValue(OnboardingProgressStore::key);
    // Fatal, because the parse below dereferences the optional.
    ASSERT_TRUE(data) << "stored as data";
    const auto json = nlohmann::json::parse(data->begin(), data->end());
    // Compares parsed JSON, not text, so member order and spacing may change, but an extra member
    // or another version would fail.
    EXPECT_EQ(json, (nlohmann::json{{"version", 1}, {"step", std::string(rawValue(step))}}));
  }
  OnboardingProgressStore::clear(*defaults);
  // clear removes the key itself, which is not the same as saving done: the start rule begins
  // setup again for the one and, with the driver present, stays closed for the other.
  EXPECT_FALSE(defaults->contains(OnboardingProgressStore::key));
  EXPECT_EQ(OnboardingProgressStore::load(*defaults), kNone);
}

}  // namespace
}  // namespace nv::app
