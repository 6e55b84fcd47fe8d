// Test modes of nuvro-app, for its system test and its footprint benchmark; off unless named on
// the command line.
//
//   --screenshot DIR   opens the popover and, each time the status pill shows a new label, saves
//                      the popover as DIR/popover-<n>.png and prints "popover <label>".
//   --bench-popover N  once the live status has arrived, opens the popover N times as a tray
//                      click does, printing "open <ms> <label>" with the time from the click to
//                      the popover's first paint; then closes everything and prints "idle".
//   --walk-wizard DIR  a scripted user of the first-run wizard: answers the crash-report
//                      question ("Don't send"); each time the wizard shows a new step, saves it
//                      as DIR/wizard-<n>-<step>.png and prints "wizard <step>", then acts as a
//                      user walking through with the keyboard: on the microphone step picks the
//                      microphone named by --wizard-microphone NAME and sets the strength to
//                      --wizard-strength PERCENT (each when given), runs the audio test, records
//                      an A/B take and plays it, and presses Return; prints "wizard closed" at
//                      the end, then watches the popover as --screenshot DIR does.
#pragma once

#include <QString>
#include <optional>

namespace nv::shell {

class AppModelShell;
class MenuBarController;

void watchPopover(AppModelShell& model, MenuBarController& menu, const QString& dir);
void benchPopover(AppModelShell& model, MenuBarController& menu, int cycles);
struct WizardWalk {
  QString dir;
  QString microphone;           // the input to pick by its name; empty: keep the selection
  std::optional<int> strength;  // percent of the strength slider
};
void walkWizard(AppModelShell& model, MenuBarController& menu, const WizardWalk& walk);

}  // namespace nv::shell
