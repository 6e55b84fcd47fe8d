// The wizard window as data: its header, the current step's content and its footer for one
// snapshot. The widgets render these and forward clicks; every rule of the window and its steps
// (titles, counters, which buttons show, which one Return presses) is tested here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "App/Onboarding/OnboardingViewModel.h"

namespace nv::app {

inline constexpr const char* kInstallAudioDialogTitle = "Audio is currently in use on this Mac.";
inline constexpr const char* kInstallAudioDialogMessage =
    "Installing or repairing the driver will briefly cut audio for any app that's using it "
    "(Zoom, Slack, music, system sounds). You can quit those apps first and try again, or proceed "
    "now.";
inline constexpr const char* kInstallAudioDialogConfirm = "Install now anyway";
inline constexpr const char* kInstallAudioDialogCancel = "Cancel";

enum class OnboardingAction {
  installDriver,
  requestMicrophoneAccess,
  checkAgain,
  openPrivacySettings,
  continueFromMicrophone,
  continueFromAudioTest,
  finish,
  next,
};

struct OnboardingButton {
  enum class Style { prominent, standard };
  std::string label;
  Style style = Style::standard;
  bool isDefault = false;  // Return presses it
  OnboardingAction action = OnboardingAction::next;
  bool operator==(const OnboardingButton&) const = default;
};

// One element of a step's stack, top to bottom.
struct OnboardingItem {
  enum class Kind {
    button,       // buttons[0]
    buttonRow,    // buttons, side by side
    troubleCard,  // text: an orange warning card without a button
    message,      // text: small secondary explanation
    successRow,   // text: green tick and text
    progressRow,  // text: a small spinner and text
    microphone,   // "Microphone" caption and the device pop-up
    strength,     // text: the strength label; value: the slider position (0 … 1)
    diagnostics,  // the diagnostics panel
    divider,
    abPreview,       // the A/B preview controls
    completionCard,  // rows: the three numbered how-to lines (symbol, text)
  };
  Kind kind = Kind::message;
  std::string text;
  std::vector<OnboardingButton> buttons;
  double value = 0;
  std::vector<std::pair<std::string, std::string>> rows;
  bool operator==(const OnboardingItem&) const = default;
};

struct OnboardingStepView {
  std::string icon;  // empty: no symbol
  int iconSize = 36;
  std::string title;
  std::string detail;  // empty: no detail
  std::vector<OnboardingItem> items;
  // The audio test stands in a frame of its own (16 apart, the symbol in its heading) instead of
  // the common step layout (18 apart).
  bool ownFrame = false;
  bool operator==(const OnboardingStepView&) const = default;
};

struct OnboardingHeaderView {
  std::string title;              // "Set up Nuvro" or "Repair Nuvro"
  std::optional<int> stepNumber;  // counter and bar, out of kOnboardingNumberedSteps
  std::string counter;            // "Step N of 5" when numbered
  bool operator==(const OnboardingHeaderView&) const = default;
};

struct OnboardingFooterView {
  bool laterEnabled = true;
  std::optional<OnboardingButton> forward;  // "Finish setup" or "Next →"
  bool operator==(const OnboardingFooterView&) const = default;
};

struct OnboardingWindowView {
  OnboardingHeaderView header;
  std::optional<OnboardingStepView> step;  // none on done
  OnboardingFooterView footer;
  // The one button Return presses now, if any.
  std::optional<OnboardingButton> defaultButton() const;
};

// The strength as a whole percentage of the slider (halves away from zero), 0 … 100; a strength
// that is not a number reads as 0.
int strengthPercent(double db);
std::string strengthLabel(double db);

OnboardingWindowView onboardingWindowView(const OnboardingSnapshot& s);

}  // namespace nv::app
