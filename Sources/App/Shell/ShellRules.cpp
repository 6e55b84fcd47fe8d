/*
 * Turns model state into plain answers with no side effects. The popover outranks any window for
 * the poll rate, the wizard test reads two snapshot flags, and the picker helpers compare device
 * lists and look up a uid.
 */
#include "App/Shell/ShellRules.h"

namespace nv::shell {

double pollIntervalFor(bool popoverShown, bool aWindowCounts) {
  if (popoverShown) return ShellModel::kPollPopover;
  if (aWindowCounts) return ShellModel::kPollWindow;
  return ShellModel::kPollIdle;
}

bool wizardMayCloseByUser(const ShellSnapshot& s) {
  return !s.installing && !s.showInstallAudioActiveDialog;
}

bool deviceMenuDiffers(const std::vector<InputDevice>& shown,
                       const std::vector<InputDevice>& next) {
  return shown != next;
}

int pickerIndexFor(const std::vector<InputDevice>& devices, const std::string& uid) {
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].uid == uid) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace nv::shell
