// Test modes of nuvro-app, for its system test and its footprint benchmark; off unless named on
// the command line.
//
//   --screenshot DIR   opens the popover and, each time the status pill shows a new label, saves
//                      the popover as DIR/popover-<n>.png and prints "popover <label>".
//   --bench-popover N  once the live status has arrived, opens the popover N times as a tray
//                      click does, printing "open <ms> <label>" with the time from the click to
//                      the popover's first paint; then closes everything and prints "idle".
//   --walk-wizard DIR  a scripted user of the first-run wizard: each time the wizard shows a new
//                      step, saves it as DIR/wizard-<n>-<step>.png and prints "wizard <step>",
//                      then runs the audio test where one is needed and presses Return, as a
//                      user walking through with the keyboard; prints "wizard closed" at the end.
#pragma once

#include <QString>

namespace nv::shell {

class AppModelShell;
class MenuBarController;

void watchPopover(AppModelShell& model, MenuBarController& menu, const QString& dir);
void benchPopover(AppModelShell& model, MenuBarController& menu, int cycles);
void walkWizard(AppModelShell& model, MenuBarController& menu, const QString& dir);

}  // namespace nv::shell
