// The two panels as data: the diagnostics panel by report, run and install flags; the A/B panel
// by preview state.
#include <gtest/gtest.h>

#include "App/Diagnostics/DiagnosticsPresentation.h"

namespace nv::app {
namespace {

using shell::kNuvroTeal;
using shell::kSecondaryGrey;
using shell::kSystemOrange;
using shell::kSystemRed;

// The overall field defaults to "pass" whatever the rows say, and no caller here overrides it. A
// report with driver "fail" therefore still carries overall "pass", yet the first test expects
// "Problems found" for it, so the verdict has to come from the check statuses.
DiagnosticsReport report(std::vector<std::pair<std::string, std::string>> rows,
                         std::string overall = "pass") {
  DiagnosticsReport r{"nuvro.diagnostics/1", "t", std::move(overall), {}, {"12", "o", "m", "1.0"}};
  // Label and detail are derived from the id ("driver" gives "L driver" and "d driver"), so a view
  // that swaps the two texts or mixes up rows fails the comparison.
  for (auto& [id, status] : rows) r.checks.push_back({id, "L " + id, status, "d " + id});
  return r;
}

// Report and run flag vary independently: the button follows the run flag, while verdict and rows
// follow the report. An earlier report thus stays on show during a new run. An empty check list
// counts as passed, since nothing in it failed or was skipped.
TEST(DiagnosticsPanelView, HeaderAndBodyByReportAndRun) {
  struct Case {
    const char* name;
    std::optional<DiagnosticsReport> report;
    bool running;
    const char* button;
    std::optional<std::string> verdict;
    Rgb verdictColor;
  } cases[] = {
      {"before any run", std::nullopt, false, "Run diagnostics", std::nullopt, {}},
      {"first run outstanding", std::nullopt, true, "Running\u2026", std::nullopt, {}},
      {"all passed", report({{"driver", "pass"}}), false, "Run diagnostics", "All checks passed",
       kNuvroTeal},
      {"earlier report while running", report({{"driver", "fail"}}), true, "Running\u2026",
       "Problems found", kSystemOrange},
      {"incomplete", report({{"mic_live", "skip"}}), false, "Run diagnostics",
       "Couldn\u2019t check everything", kSystemOrange},
      {"no checks", report({}), false, "Run diagnostics", "All checks passed", kNuvroTeal},
  };
  for (const Case& c : cases) {
    DiagnosticsPanelSnapshot s;
    s.diagnostics = c.report;
    s.diagnosticsRunning = c.running;
    const DiagnosticsPanelView v = diagnosticsPanelView(s);
    EXPECT_EQ(v.runButton, c.button) << c.name;
    EXPECT_EQ(v.runEnabled, !c.running) << c.name;
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    // The intro depends on the report alone, so it is still there while the first run is
    // outstanding.
    EXPECT_EQ(v.intro, !c.report.has_value()) << c.name;
    // verdictColor is compared just for cases with a verdict. The others leave it at {} in the
    // table, and that value is not an expectation.
    if (c.verdict) {
      EXPECT_EQ(v.verdictColor, c.verdictColor) << c.name;
      EXPECT_EQ(v.rows.size(), c.report->checks.size()) << c.name;
      // The copied text is the encoded report itself, not the visible rows, so it is checked
      // against the same mapper that the app uses for encoding.
      EXPECT_EQ(v.copyText, DiagnosticsMapper::encode(*c.report)) << c.name;
    } else {
      EXPECT_TRUE(v.rows.empty()) << c.name;
      EXPECT_FALSE(v.remedy) << c.name;
    }
  }
}

// Just the exact strings "pass" and "fail" have symbols of their own. "Pass" with a capital and
// the empty status both land on the grey minus that "skip" gets, so an unexpected status from the
// daemon never reads as a pass or a failure.
TEST(DiagnosticsPanelView, RowsKeepOrderAndTextsWithSymbolByExactStatus) {
  DiagnosticsPanelSnapshot s;
  s.diagnostics = report({{"mic_live", "pass"},
                          {"driver", "fail"},
                          {"broker", "skip"},
                          {"models", "Pass"},
                          {"preset_ready", ""}});
  const auto v = diagnosticsPanelView(s);
  const std::vector<CheckRowView> expected = {
      {"mic_live", "L mic_live", "d mic_live", "checkmark.circle.fill", kNuvroTeal},
      {"driver", "L driver", "d driver", "xmark.circle.fill", kSystemRed},
      {"broker", "L broker", "d broker", "minus.circle.fill", kSecondaryGrey},
      {"models", "L models", "d models", "minus.circle.fill", kSecondaryGrey},
      {"preset_ready", "L preset_ready", "d preset_ready", "minus.circle.fill", kSecondaryGrey},
  };
  // Comparing whole vectors pins the order as well as the content: rows stay in the report's order
  // and are not sorted by id or severity.
  EXPECT_EQ(v.rows, expected);
}

// A failed driver, broker or models check leads to the repair card. For mic_live the status picks
// the text: "skip" means access was not granted, "fail" means nothing was heard, and both open the
// privacy settings. A failed preset_ready alone gives no card.
TEST(DiagnosticsPanelView, RemedyCardByRemedyAndInstallFlags) {
  using A = RemedyCardView::Action;
  const std::string repair =
      "The driver or its background services are missing. Repairing reinstalls both.";
  const std::string permission =
      "macOS hasn\u2019t granted Nuvro access to your microphone. That is a permission macOS "
      "holds, not something Nuvro can grant itself.";
  const std::string silent =
      "Nuvro didn\u2019t hear anything. Check that your microphone isn\u2019t muted, that the "
      "right input is selected, and that Nuvro still has microphone access \u2014 then speak while "
      "the test runs.";
  struct Case {
    const char* name;
    DiagnosticsReport report;
    // These flags touch the repair card alone. Installing changes its label and disables it, and
    // uninstalling disables it but keeps "Repair driver". The skipped microphone case sets both
    // flags and still expects an enabled button, because opening the settings doesn't interfere
    // with an install.
    bool installing, uninstalling;
    std::optional<RemedyCardView> card;
  } cases[] = {
      {"driver fails", report({{"driver", "fail"}}), false, false,
       RemedyCardView{repair, "Repair driver", true, A::repairDriver}},
      {"while installing", report({{"broker", "fail"}}), true, false,
       RemedyCardView{repair, "Installing\u2026", false, A::repairDriver}},
      {"while uninstalling", report({{"models", "fail"}}), false, true,
       RemedyCardView{repair, "Repair driver", false, A::repairDriver}},
      {"mic skipped", report({{"mic_live", "skip"}}), true, true,
       RemedyCardView{permission, "Open Privacy Settings", true, A::openPrivacySettings}},
      {"mic silent", report({{"mic_live", "fail"}}), false, false,
       RemedyCardView{silent, "Open Privacy Settings", true, A::openPrivacySettings}},
      {"preset only", report({{"preset_ready", "fail"}}), false, false, std::nullopt},
      {"all good", report({{"mic_live", "pass"}}), false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    DiagnosticsPanelSnapshot s;
    s.diagnostics = c.report;
    s.installing = c.installing;
    s.uninstalling = c.uninstalling;
    // The optional card is compared as a whole, so one check covers text, button label, enabled
    // flag and action, and nullopt means that no card may appear.
    EXPECT_EQ(diagnosticsPanelView(s).remedy, c.card) << c.name;
  }
}

// Clock, progress and the stop button belong to the recording layout, and the play and switch
// labels to the ready layout. The processing and ready rows carry 3 s of elapsed time on purpose:
// a view that fills these fields from the elapsed time without looking at the state fails there.
TEST(ABPanelView, OneLayoutPerStateWithItsTexts) {
  using L = ABPanelView::Layout;
  using K = ABPreviewState::Kind;
  struct Case {
    const char* name;
    ABPreviewState state;
    double elapsed;
    bool playing, denoised;
    L layout;
    // The clock shows whole seconds, rounded down, while progress is continuous. At 0.99 s the
    // clock still reads 0:00 but progress is 0.99 / 15 = 0.066, and stop stays disabled until 1.0
    // s.
    std::string clock;
    double progress;
    bool stopEnabled;
    std::string play, switchLabel, error;
  } cases[] = {
      {"idle", ABPreviewState::of(K::idle), 0, false, false, L::idle, "", 0, false, "", "", ""},
      {"recording start", ABPreviewState::of(K::recording), 0, false, false, L::recording,
       "0:00 / 0:15", 0, false, "", "", ""},
      {"recording 0.99 s", ABPreviewState::of(K::recording), 0.99, false, false, L::recording,
       "0:00 / 0:15", 0.066, false, "", "", ""},
      {"recording 1 s", ABPreviewState::of(K::recording), 1.0, false, false, L::recording,
       "0:01 / 0:15", 1.0 / 15, true, "", "", ""},
      {"recording full", ABPreviewState::of(K::recording), 15.0, false, false, L::recording,
       "0:15 / 0:15", 1.0, true, "", "", ""},
      {"processing", ABPreviewState::of(K::processing), 3, false, false, L::processing, "", 0,
       false, "", "", ""},
      {"ready, stopped, raw", ABPreviewState::of(K::ready), 3, false, false, L::ready, "", 0, false,
       "Play", "Raw", ""},
      {"ready, playing, denoised", ABPreviewState::of(K::ready), 3, true, true, L::ready, "", 0,
       false, "Stop", "Denoised", ""},
      {"update needed", ABPreviewState::of(K::updateNeeded), 0, false, false, L::updateNeeded, "",
       0, false, "", "", ""},
      {"error silent", ABPreviewState::error("silent"), 0, false, false, L::error, "", 0, false, "",
       "", ABPreviewState::message("silent")},
      {"error empty code", ABPreviewState::error(""), 0, false, false, L::error, "", 0, false, "",
       "", "The preview didn\u2019t work. Try again."},
  };
  for (const Case& c : cases) {
    DiagnosticsPanelSnapshot s;
    s.abState = c.state;
    s.abElapsed = c.elapsed;
    // Derived from the same elapsed time by the app's own timing rule, so the snapshot can't
    // combine values that the session would never publish together.
    s.abCanStop = ABPreviewTiming::canStop(c.elapsed);
    s.abPlaying = c.playing;
    s.abDenoised = c.denoised;
    const ABPanelView v = abPanelView(s);
    EXPECT_EQ(v.layout, c.layout) << c.name;
    EXPECT_EQ(v.clock, c.clock) << c.name;
    // The tolerance absorbs rounding in the division by 15. It is far smaller than the step
    // between the 0.99 s and 1 s rows' neighbours at 0 and 15 s.
    EXPECT_NEAR(v.progress, c.progress, 1e-3) << c.name;
    EXPECT_EQ(v.stopEnabled, c.stopEnabled) << c.name;
    EXPECT_EQ(v.playButton, c.play) << c.name;
    EXPECT_EQ(v.switchLabel, c.switchLabel) << c.name;
    // A known code is checked through ABPreviewState::message, so rewording it needs no change
    // here. The text for an empty code is spelled out, because that fallback is what this row
    // tests.
    EXPECT_EQ(v.errorText, c.error) << c.name;
  }
}

}  // namespace
}  // namespace nv::app
