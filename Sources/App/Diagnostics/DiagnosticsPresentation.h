// The diagnostics panel and the A/B preview panel as data: what each shows for one snapshot.
// The widgets render these and forward clicks; every rule of the two panels is tested here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "App/Diagnostics/DiagnosticsPanelModel.h"
#include "App/Shell/PopoverPresentation.h"

namespace nv::app {

using shell::Rgb;

// ---- Diagnostics panel ----

inline constexpr const char* kDiagnosticsIntro =
    "Run diagnostics to check your microphone, driver, broker, and models.";

std::string checkIcon(const std::string& status);  // symbol name
Rgb checkColor(const std::string& status);

struct CheckRowView {
  std::string id;
  std::string label;
  std::string detail;
  std::string icon;
  Rgb color;
  bool operator==(const CheckRowView&) const = default;
};

struct RemedyCardView {
  enum class Action { repairDriver, openPrivacySettings };
  std::string message;
  std::string button;
  bool enabled = true;
  Action action = Action::openPrivacySettings;
  bool operator==(const RemedyCardView&) const = default;
};
std::optional<RemedyCardView> remedyCard(DiagnosticsRemedy remedy, bool installing,
                                         bool uninstalling);

struct DiagnosticsPanelView {
  std::string runButton;  // "Running…" or "Run diagnostics"
  bool runEnabled = true;
  std::optional<std::string> verdict;
  Rgb verdictColor;
  bool intro = true;  // no report: the intro text and nothing below the header
  std::vector<CheckRowView> rows;
  std::optional<RemedyCardView> remedy;
  std::string copyText;  // what "Copy report" puts on the clipboard
};
DiagnosticsPanelView diagnosticsPanelView(const DiagnosticsPanelSnapshot& s);

// ---- A/B preview panel ----

inline constexpr const char* kABHeadline = "Hear the difference on your own voice";

struct ABPanelView {
  enum class Layout { idle, recording, processing, ready, updateNeeded, error };
  Layout layout = Layout::idle;
  // recording
  double progress = 0.0;
  std::string clock;
  bool stopEnabled = false;
  // ready
  std::string playButton;  // "Stop" while playing, else "Play"
  bool denoised = false;
  std::string switchLabel;  // "Denoised" or "Raw"
  // error
  std::string errorText;
};
ABPanelView abPanelView(const DiagnosticsPanelSnapshot& s);

}  // namespace nv::app
