// The menu-bar shell's decisions, free of Qt: the status-poll cadence for what is on screen, when
// the user may close the wizard window, and the microphone picker's menu and selection rules.
#pragma once

#include <string>
#include <vector>

#include "App/Shell/ShellModel.h"

namespace nv::shell {

// The poll interval for what the user can see: the popover wins, then any visible window.
double pollIntervalFor(bool popoverShown, bool aWindowCounts);

// A user's close of the wizard window is refused while an install runs or its audio-in-use
// question is up. Programmatic closes never ask.
bool wizardMayCloseByUser(const ShellSnapshot& s);

// The picker rebuilds its menu only when the list differs (length, or any uid or name).
bool deviceMenuDiffers(const std::vector<InputDevice>& shown, const std::vector<InputDevice>& next);

// Index of the first device with that uid, or -1 (no item selected) when none has it.
int pickerIndexFor(const std::vector<InputDevice>& devices, const std::string& uid);

}  // namespace nv::shell
