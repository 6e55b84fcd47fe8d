// The update state's equality, the classification of a cycle's closing error and the rule that
// ends a cycle.
#include <gtest/gtest.h>

#include "App/Update/UpdateCycle.h"

namespace nv::app {
namespace {

using S = UpdateState;

// Each unequal pair differs in one respect only (flag, version, kind or message), so an equality
// operator that skipped any of these would fail here.
TEST(UpdateState, EqualOnlyWhenCaseAndPayloadsAgree) {
  EXPECT_EQ(S::available("1.2", true), S::available("1.2", true));
  EXPECT_NE(S::available("1.2", true), S::available("1.2", false));
  EXPECT_NE(S::available("1.2", false), S::available("1.3", false));
  // Both sides carry the text "1.2", so only the kind can tell them apart.
  EXPECT_NE(S::readyToInstall("1.2"), S::available("1.2", false));
  EXPECT_NE(S::error("a"), S::error("b"));
  // A default-constructed state equals idle, so no payload may get a non-idle default.
  EXPECT_EQ(S::idle(), S{});
}

// Benign needs the domain and the code to match together: 1001 is benign under kUpdateErrorDomain
// but a real failure under another domain, and 3001 is a failure even in the right domain.
TEST(CycleErrorClassification, OnlyTheFrameworksNoUpdateAndCancelAreBenign) {
  struct Case {
    std::optional<update::UpdateError> error;
    CycleError expected;
  };
  // A failure keeps its description unchanged, because that text becomes the message of the error
  // state. The last row also pins the sentence that asUpdateError() builds around the raw
  // "key=value" text.
  const Case cases[] = {
      {std::nullopt, CycleError::none()},
      {update::UpdateError{update::kUpdateErrorDomain, 1001, "up to date"}, CycleError::benign()},
      {update::UpdateError{update::kUpdateErrorDomain, 4007, "cancelled"}, CycleError::benign()},
      {update::UpdateError{"com.example.other", 1001, "same code elsewhere"},
       CycleError::other("same code elsewhere")},
      {update::UpdateError{update::kUpdateErrorDomain, 3001, "bad signature"},
       CycleError::other("bad signature")},
      {MalformedUpdateError{"nuvro:system-update=yes"}.asUpdateError(),
       CycleError::other("Malformed update metadata (nuvro:system-update=yes).")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifyCycleError(c.error), c.expected)
        << (c.error ? c.error->description : "no error");
}

// The rows fix an order of precedence. A malformed outcome wins even over a benign error, and a
// failure is shown even while a version is staged. After those, a staged version gives
// readyToInstall. With nothing staged, a benign error gives idle, and a cycle without error gives
// idle only from checking.
TEST(TerminalState, TheEndOfACycle) {
  const auto none = std::optional<S>();
  const auto staged = std::optional<std::string>("2.0");
  const auto noStage = std::optional<std::string>();
  struct Case {
    const char* what;
    S current;
    CycleOutcome outcome;
    CycleError error;
    std::optional<std::string> staged;
    // Empty means the cycle's end brings no new state and the current one stays, which differs
    // from an explicit idle.
    std::optional<S> expected;
  };
  // The error separates two rows that both start at readyToInstall("2.0") with nothing staged:
  // none() leaves the state alone, benign() resets it to idle. With "2.0" staged, the same benign
  // end yields readyToInstall("2.0") instead.
  const Case cases[] = {
      {"malformed beats no-update", S::checking(), CycleOutcome::malformed("nuvro:x=y"),
       CycleError::benign(), noStage, S::error("Malformed update metadata (nuvro:x=y).")},
      {"malformed while available", S::available("2.0", true), CycleOutcome::malformed("k=v"),
       CycleError::none(), noStage, S::error("Malformed update metadata (k=v).")},
      {"empty security flag", S::checking(), CycleOutcome::malformed("nuvro:security-release="),
       CycleError::none(), noStage,
       S::error("Malformed update metadata (nuvro:security-release=).")},
      {"failure", S::available("2.0", false), CycleOutcome::normal(),
       CycleError::other("The update server answered with status 500."), noStage,
       S::error("The update server answered with status 500.")},
      {"quiet end of a user check", S::checking(), CycleOutcome::normal(), CycleError::none(),
       noStage, S::idle()},
      {"quiet end keeps an offer", S::available("2.0", true), CycleOutcome::normal(),
       CycleError::none(), noStage, none},
      {"quiet end keeps ready", S::readyToInstall("2.0"), CycleOutcome::normal(),
       CycleError::none(), noStage, none},
      {"quiet end keeps installing", S::installing(), CycleOutcome::normal(), CycleError::none(),
       noStage, none},
      {"quiet end keeps an error", S::error("x"), CycleOutcome::normal(), CycleError::none(),
       noStage, none},
      {"benign ends in idle even while ready", S::readyToInstall("2.0"), CycleOutcome::normal(),
       CycleError::benign(), noStage, S::idle()},
      // While an install on quit is staged the user keeps being told so.
      {"user check while staged ends quietly", S::checking(), CycleOutcome::normal(),
       CycleError::none(), staged, S::readyToInstall("2.0")},
      {"benign end while staged", S::readyToInstall("2.0"), CycleOutcome::normal(),
       CycleError::benign(), staged, S::readyToInstall("2.0")},
      {"failure while staged is still shown", S::checking(), CycleOutcome::normal(),
       CycleError::other("no network"), staged, S::error("no network")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nuvroTerminalState(c.current, c.outcome, c.error, c.staged), c.expected) << c.what;
}

}  // namespace
}  // namespace nv::app
