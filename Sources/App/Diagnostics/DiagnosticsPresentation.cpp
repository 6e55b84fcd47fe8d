/*
 * Maps a snapshot to what the two panels show, without touching the model or a widget.
 * diagnosticsPanelView takes its verdict, rows, remedy card and copy text from one report, so they
 * agree with each other. abPanelView picks one layout from the preview state and fills only the
 * fields that layout uses.
 */
#include "App/Diagnostics/DiagnosticsPresentation.h"

namespace nv::app {

std::string checkIcon(const std::string& status) {
  if (status == "pass") return "checkmark.circle.fill";
  if (status == "fail") return "xmark.circle.fill";
  // Any status other than "pass" or "fail" gets the neutral icon, and checkColor() falls back to
  // grey in the same way.
  return "minus.circle.fill";
}

Rgb checkColor(const std::string& status) {
  if (status == "pass") return shell::kNuvroTeal;
  if (status == "fail") return shell::kSystemRed;
  return shell::kSecondaryGrey;
}

std::optional<RemedyCardView> remedyCard(DiagnosticsRemedy remedy, bool installing,
                                         bool uninstalling) {
  using A = RemedyCardView::Action;
  switch (remedy) {
    case DiagnosticsRemedy::repairDriver:
      // The label follows installing alone, but either job disables the button: during an
      // uninstall it reads "Repair driver" and cannot be clicked.
      return RemedyCardView{
          "The driver or its background services are missing. Repairing reinstalls both.",
          installing ? "Installing\u2026" : "Repair driver", !(installing || uninstalling),
          A::repairDriver};
    case DiagnosticsRemedy::microphonePermission:
      return RemedyCardView{
          "macOS hasn\u2019t granted Nuvro access to your microphone. That is a "
          "permission macOS holds, not something Nuvro can grant itself.",
          "Open Privacy Settings", true, A::openPrivacySettings};
    case DiagnosticsRemedy::microphoneSilent:
      return RemedyCardView{
          "Nuvro didn\u2019t hear anything. Check that your microphone isn\u2019t muted, that the "
          "right input is selected, and that Nuvro still has microphone access \u2014 then speak "
          "while the test runs.",
          "Open Privacy Settings", true, A::openPrivacySettings};
    case DiagnosticsRemedy::none:
      break;
  }
  return std::nullopt;
}

DiagnosticsPanelView diagnosticsPanelView(const DiagnosticsPanelSnapshot& s) {
  DiagnosticsPanelView v;
  v.runButton = s.diagnosticsRunning ? "Running\u2026" : "Run diagnostics";
  v.runEnabled = !s.diagnosticsRunning;
  // Before the first report only the run button is set, and the other fields keep their defaults.
  if (!s.diagnostics) return v;
  const DiagnosticsReport& report = *s.diagnostics;
  const DiagnosticsVerdict verdict = resolveVerdict(report);
  v.verdict = verdictLabel(verdict);
  v.verdictColor = verdictIsGood(verdict) ? shell::kNuvroTeal : shell::kSystemOrange;
  v.intro = false;
  for (const DiagnosticsCheck& c : report.checks)
    v.rows.push_back({c.id, c.label, c.detail, checkIcon(c.status), checkColor(c.status)});
  // The two job flags affect only the repair card; the microphone cards stay enabled during an
  // install.
  v.remedy = remedyCard(resolveRemedy(report), s.installing, s.uninstalling);
  v.copyText = DiagnosticsMapper::encode(report);
  return v;
}

ABPanelView abPanelView(const DiagnosticsPanelSnapshot& s) {
  using K = ABPreviewState::Kind;
  using L = ABPanelView::Layout;
  ABPanelView v;
  switch (s.abState.kind) {
    case K::idle:
      v.layout = L::idle;
      break;
    case K::recording:
      v.layout = L::recording;
      // At 7.5 seconds progress is 0.5 and the clock reads "0:07 / 0:15".
      v.progress = ABPreviewTiming::progress(s.abElapsed);
      v.clock = ABPreviewTiming::label(s.abElapsed);
      v.stopEnabled = s.abCanStop;
      break;
    case K::processing:
      v.layout = L::processing;
      break;
    case K::ready:
      v.layout = L::ready;
      // The button names what a click will do, while the switch label below names the version now
      // selected.
      v.playButton = s.abPlaying ? "Stop" : "Play";
      v.denoised = s.abDenoised;
      v.switchLabel = s.abDenoised ? "Denoised" : "Raw";
      break;
    case K::updateNeeded:
      v.layout = L::updateNeeded;
      break;
    case K::error:
      v.layout = L::error;
      // Only the error state carries a code, so the text is looked up here alone.
      v.errorText = ABPreviewState::message(s.abState.code);
      break;
  }
  return v;
}

}  // namespace nv::app
