// The wizard window as data: header, step content and footer for each step, mode and state, the
// one button Return presses, and the strength percentage.
#include <gtest/gtest.h>

#include <cmath>

#include "App/Onboarding/OnboardingPresentation.h"

namespace nv::app {
namespace {

using S = OnboardingStep;
using Kind = OnboardingItem::Kind;
using A = OnboardingAction;

// Builds a snapshot for one step with the remaining fields at their defaults, so a test names just
// the fields it is about. The tables lean on those defaults: the Return test expects the install
// and the request button without setting the driver or the authorization.
OnboardingSnapshot at(S step) {
  OnboardingSnapshot s;
  s.step = step;
  return s;
}

// Kinds in display order, so comparing the vectors checks presence and order together. A view
// without a step gives an empty list rather than a failure.
std::vector<Kind> kinds(const OnboardingWindowView& v) {
  std::vector<Kind> out;
  if (v.step) {
    for (const OnboardingItem& i : v.step->items) out.push_back(i.kind);
  }
  return out;
}

// Button labels flattened across the step's items, in item order. The footer is not read, so "Next
// →", "Finish setup" and "Later" do not turn up here.
std::vector<std::string> buttons(const OnboardingWindowView& v) {
  std::vector<std::string> out;
  if (v.step) {
    for (const OnboardingItem& i : v.step->items) {
      for (const OnboardingButton& b : i.buttons) out.push_back(b.label);
    }
  }
  return out;
}

TEST(OnboardingWindow, HeaderCounterAndFooterByModeAndStep) {
  struct Case {
    S step;
    bool repair, replay;
    const char* title;
    const char* counter;  // "" when none
    // nullopt means the footer has no forward button. In setup that holds until the ready step,
    // while in replay the footer leads onward from the steps tried here.
    std::optional<std::string> forward;
  };
  const Case cases[] = {
      {S::installDriver, false, false, "Set up Nuvro", "Step 1 of 5", std::nullopt},
      {S::microphoneAndStrength, false, false, "Set up Nuvro", "Step 3 of 5", std::nullopt},
      {S::audioTest, false, false, "Set up Nuvro", "Step 4 of 5", std::nullopt},
      {S::ready, false, false, "Set up Nuvro", "Step 5 of 5", "Finish setup"},
      {S::installDriver, true, false, "Repair Nuvro", "", std::nullopt},
      {S::ready, true, false, "Repair Nuvro", "", "Finish setup"},
      {S::installDriver, false, true, "Set up Nuvro", "Step 1 of 5", "Next \u2192"},
      {S::audioTest, false, true, "Set up Nuvro", "Step 4 of 5", "Next \u2192"},
      {S::ready, false, true, "Set up Nuvro", "Step 5 of 5", "Finish setup"},
      {S::done, false, false, "Set up Nuvro", "", std::nullopt},
  };
  for (const Case& c : cases) {
    OnboardingSnapshot s = at(c.step);
    s.repairOnly = c.repair;
    s.replay = c.replay;
    const OnboardingWindowView v = onboardingWindowView(s);
    const std::string what =
        std::string(rawValue(c.step)) + (c.repair ? " repair" : "") + (c.replay ? " replay" : "");
    EXPECT_EQ(v.header.title, c.title) << what;
    EXPECT_EQ(v.header.counter, c.counter) << what;
    // The empty expected counter doubles as "no step number", so text and number have to come and
    // go together.
    EXPECT_EQ(v.header.stepNumber.has_value(), std::string(c.counter).size() > 0) << what;
    // Turned into an optional label so that a missing button and a wrong label fail in the same
    // comparison.
    EXPECT_EQ(v.footer.forward ? std::optional(v.footer.forward->label) : std::nullopt, c.forward)
        << what;
    if (v.footer.forward) {
      EXPECT_TRUE(v.footer.forward->isDefault) << what;
    }
    EXPECT_EQ(v.step.has_value(), c.step != S::done) << what;
  }
}

TEST(OnboardingWindow, LaterDisabledWhileInstallingOrAskingAboutAudio) {
  // Walks all four combinations: bit 0 is installing, bit 1 is the dialog flag. Either one alone
  // turns Later off, so only 0 may leave it on.
  for (int bits = 0; bits < 4; ++bits) {
    OnboardingSnapshot s = at(S::installDriver);
    s.installing = bits & 1;
    s.showInstallAudioActiveDialog = bits & 2;
    EXPECT_EQ(onboardingWindowView(s).footer.laterEnabled, bits == 0) << bits;
  }
}

// The rules are ranked: installing beats an installed driver, which beats a message, which beats
// the plain button. The first row sets all three and must still show just the progress row; "left
// over" must not show once the driver is there.
TEST(OnboardingWindow, InstallStepFirstRuleWins) {
  struct Case {
    bool installing, driver;
    // Presence decides, not content: "" still gives the trouble card and "Retry installation",
    // while nullopt gives "Install driver".
    std::optional<std::string> message;
    std::vector<Kind> items;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {true, true, "old", {Kind::progressRow}, {}},
      {true, false, std::nullopt, {Kind::progressRow}, {}},
      {false, true, "left over", {Kind::successRow}, {}},
      {false, false, std::nullopt, {Kind::button}, {"Install driver"}},
      {false, false, "", {Kind::troubleCard, Kind::button}, {"Retry installation"}},
      {false,
       false,
       "The helper refused.",
       {Kind::troubleCard, Kind::button},
       {"Retry installation"}},
  };
  for (const Case& c : cases) {
    OnboardingSnapshot s = at(S::installDriver);
    s.installing = c.installing;
    s.driverInstalled = c.driver;
    s.installMessage = c.message;
    const OnboardingWindowView v = onboardingWindowView(s);
    EXPECT_EQ(kinds(v), c.items) << c.installing << c.driver << c.message.value_or("nil");
    EXPECT_EQ(buttons(v), c.labels);
    // Only these rows show the trouble card, and it comes first, so items[0] must carry the
    // message word for word.
    if (c.message && !c.driver && !c.installing) {
      EXPECT_EQ(v.step->items[0].text, *c.message);
    }
  }
}

// Status 0 offers the request, 1 and 2 explain and let the user check again, and 3 is done. 7
// stands for any value outside that range, which still has to leave the user a button.
TEST(OnboardingWindow, PermissionStepByAuthorization) {
  struct Case {
    int status;
    std::vector<Kind> items;
    std::vector<std::string> labels;
    // The label Return presses. Only the request button claims it; "Check again" never does, even
    // where it is the prominent one.
    std::optional<std::string> returnKey;
  };
  const Case cases[] = {
      {0, {Kind::button}, {"Allow microphone access"}, "Allow microphone access"},
      {1, {Kind::message, Kind::button}, {"Check again"}, std::nullopt},
      {2,
       {Kind::troubleCard, Kind::buttonRow},
       {"Open Privacy Settings", "Check again"},
       std::nullopt},
      {3, {Kind::successRow}, {}, std::nullopt},
      {7, {Kind::button}, {"Check again"}, std::nullopt},
  };
  for (const Case& c : cases) {
    OnboardingSnapshot s = at(S::microphonePermission);
    s.microphoneAuthorization = c.status;
    const OnboardingWindowView v = onboardingWindowView(s);
    EXPECT_EQ(kinds(v), c.items) << c.status;
    EXPECT_EQ(buttons(v), c.labels) << c.status;
    const auto d = v.defaultButton();
    EXPECT_EQ(d ? std::optional(d->label) : std::nullopt, c.returnKey) << c.status;
  }
  OnboardingSnapshot denied = at(S::microphonePermission);
  denied.microphoneAuthorization = 2;
  // Copies the button list out of the view made in this expression, so row stays valid after the
  // statement. Item 1 is the button row, below the trouble card.
  const auto row = onboardingWindowView(denied).step->items[1].buttons;
  EXPECT_EQ(row[0].style, OnboardingButton::Style::standard);
  EXPECT_EQ(row[1].style, OnboardingButton::Style::prominent) << "Check again is the prominent one";
}

// Exactly one control answers Return: in setup the step's own button, in replay the footer's
// "Next →" (a step's install or permission button then gives it up).
TEST(OnboardingWindow, ReturnPressesOneButtonAndInReplayTheFootersNext) {
  struct Case {
    S step;
    bool replay, report;
    // nullopt means Return presses nothing. That happens in setup on the audio test until a report
    // exists, because the step's Continue button appears only with the report.
    std::optional<A> action;
  };
  const Case cases[] = {
      {S::installDriver, false, false, A::installDriver},
      {S::installDriver, true, false, A::next},
      {S::microphonePermission, false, false, A::requestMicrophoneAccess},
      {S::microphonePermission, true, false, A::next},
      {S::microphoneAndStrength, false, false, A::continueFromMicrophone},
      {S::microphoneAndStrength, true, false, A::next},
      {S::audioTest, false, false, std::nullopt},
      {S::audioTest, false, true, A::continueFromAudioTest},
      {S::audioTest, true, true, A::next},
      {S::ready, false, false, A::finish},
      {S::ready, true, false, A::finish},
  };
  for (const Case& c : cases) {
    OnboardingSnapshot s = at(c.step);
    s.replay = c.replay;
    s.hasDiagnostics = c.report;
    const OnboardingWindowView v = onboardingWindowView(s);
    const auto d = v.defaultButton();
    EXPECT_EQ(d ? std::optional(d->action) : std::nullopt, c.action)
        << rawValue(c.step) << " replay=" << c.replay;
    // Counts the buttons marked as default directly, since defaultButton() hands back a single one
    // and would hide a second claim. The bound is at most one, not exactly one, for the audio test
    // without a report.
    int defaults = v.footer.forward && v.footer.forward->isDefault ? 1 : 0;
    for (const OnboardingItem& i : v.step->items) {
      for (const OnboardingButton& b : i.buttons) defaults += b.isDefault ? 1 : 0;
    }
    EXPECT_LE(defaults, 1) << rawValue(c.step) << " replay=" << c.replay;
  }
}

// Replay drops the step's Continue button because the footer's "Next →" takes over. A report
// brings in the divider and the A/B preview and takes away the icon and the detail text. A message
// sits right below the diagnostics, with or without a report.
TEST(OnboardingWindow, MicrophoneAndAudioTestStepsByReportAndMode) {
  struct Case {
    S step;
    bool replay, report;
    std::optional<std::string> message;
    std::vector<Kind> items;
    bool icon, detail;
  };
  const Case cases[] = {
      {S::microphoneAndStrength,
       false,
       false,
       std::nullopt,
       {Kind::microphone, Kind::strength, Kind::button},
       true,
       true},
      {S::microphoneAndStrength,
       true,
       false,
       std::nullopt,
       {Kind::microphone, Kind::strength},
       true,
       true},
      {S::audioTest, false, false, std::nullopt, {Kind::diagnostics}, true, true},
      {S::audioTest,
       false,
       false,
       "Diagnostics timed out.",
       {Kind::diagnostics, Kind::message},
       true,
       true},
      {S::audioTest,
       false,
       true,
       std::nullopt,
       {Kind::diagnostics, Kind::divider, Kind::abPreview, Kind::button},
       false,
       false},
      {S::audioTest,
       false,
       true,
       "x",
       {Kind::diagnostics, Kind::message, Kind::divider, Kind::abPreview, Kind::button},
       false,
       false},
      {S::audioTest,
       true,
       true,
       std::nullopt,
       {Kind::diagnostics, Kind::divider, Kind::abPreview},
       false,
       false},
  };
  for (const Case& c : cases) {
    OnboardingSnapshot s = at(c.step);
    s.replay = c.replay;
    s.hasDiagnostics = c.report;
    s.diagnosticsMessage = c.message;
    const OnboardingWindowView v = onboardingWindowView(s);
    const std::string what = std::string(rawValue(c.step)) + " replay=" + std::to_string(c.replay) +
                             " report=" + std::to_string(c.report);
    EXPECT_EQ(kinds(v), c.items) << what;
    // The view has no flag for a missing icon or detail; an empty string is what says so.
    EXPECT_EQ(!v.step->icon.empty(), c.icon) << what;
    EXPECT_EQ(!v.step->detail.empty(), c.detail) << what;
  }
  EXPECT_EQ(onboardingWindowView(at(S::audioTest)).step->title, "Test your audio setup");
}

TEST(OnboardingWindow, CompletionCardHasTheThreeNumberedRows) {
  const OnboardingWindowView v = onboardingWindowView(at(S::ready));
  // Fatal on failure, because the next line reads items[0]. The size check below protects the row
  // lookups in the same way.
  ASSERT_EQ(kinds(v), std::vector<Kind>{Kind::completionCard});
  // Each row is a pair: first names the symbol, second is the sentence beside it.
  const auto& rows = v.step->items[0].rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].first, "1.circle.fill");
  EXPECT_EQ(rows[1].first, "2.circle.fill");
  EXPECT_EQ(rows[2].first, "3.circle.fill");
  EXPECT_EQ(rows[1].second, "Choose \u201cNuvro Microphone\u201d as that app\u2019s microphone.");
  EXPECT_EQ(v.step->title, "Nuvro is ready");
}

// The scale runs from 0 to 36 dB. 4.5 / 36 = 0.125, or 12.5 %, which must read 13; rounding halves
// to even would give 12. 13.5 / 36 = 37.5 % reads 38.
TEST(OnboardingWindow, StrengthPercentRoundsHalvesUpAndClamps) {
  struct Case {
    double db;
    int percent;
    double slider;
  };
  // 50 dB clamps to 100 and -3 to 0. Values that are not finite go to 0, so INFINITY gives 0 and
  // not the upper end.
  const Case cases[] = {
      {28.8, 80, 0.8}, {4.5, 13, 0.125}, {13.5, 38, 0.375}, {0, 0, 0},        {36, 100, 1},
      {50, 100, 1},    {-3, 0, 0},       {NAN, 0, 0},       {INFINITY, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strengthPercent(c.db), c.percent) << c.db;
    OnboardingSnapshot s = at(S::microphoneAndStrength);
    s.strengthDb = c.db;
    // The microphone item comes first in this step, so the strength is item 1.
    const OnboardingItem strength = onboardingWindowView(s).step->items[1];
    EXPECT_EQ(strength.text, "Noise-removal strength \u2014 " + std::to_string(c.percent) + "%");
    // The slider keeps the unrounded fraction: at 4.5 dB it stands at 0.125 while the label says
    // 13%.
    EXPECT_NEAR(strength.value, c.slider, 1e-9) << c.db;
  }
}

}  // namespace
}  // namespace nv::app
