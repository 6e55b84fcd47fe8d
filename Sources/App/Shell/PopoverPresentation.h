// The popover as data: what each of its rows shows for one snapshot of the model. The popover
// widget renders this and nothing else, so every rule of the popover (hint, dimming, strength
// percentage, trouble banner and remedy, update notices) is tested here as a table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "App/Shell/ShellModel.h"

namespace nv::shell {

// Brand and warning colours as 0-255 components.
struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kNuvroTeal{24, 183, 166};
inline constexpr Rgb kSystemOrange{255, 149, 0};
inline constexpr Rgb kSystemRed{255, 59, 48};
inline constexpr Rgb kSecondaryGrey{142, 142, 147};

Rgb statusColor(StatusDot dot);

struct PillView {
  std::string label;           // verbatim
  std::string accessibleName;  // "Status: " + label
  Rgb color;                   // the dot; the capsule is the same colour at kCapsuleAlpha
  static constexpr double kCapsuleAlpha = 0.14;
  static constexpr int kDotPoints = 7;
};
PillView pillView(const DisplayStatus& status);

// "80%": the slider position of the stored strength times 100, rounded half away from zero.
std::string strengthPercent(double db);

// TroubleButton: the remedy button for an action, shared with the first-run wizard.
struct TroubleButtonView {
  bool present = false;  // noRemedy draws nothing and takes no room
  std::string caption;
  bool enabled = true;
  bool asLink = false;
};
TroubleButtonView troubleButtonView(DaemonTroubleAction action, bool startingService, bool asLink);

// What the banner's remedy slot holds in the popover.
enum class RemedyKind {
  OpenAdvancedSettings,  // "Install driver": navigates only
  TroubleButton,         // a TroubleButton (start the service, or nothing for noRemedy)
};

struct TroubleBannerView {
  std::string message;
  std::string reassurance;
  RemedyKind remedy = RemedyKind::TroubleButton;
  TroubleButtonView button;  // the remedy's caption and state
  std::string diagnosticsCaption = "Run diagnostics";
};
TroubleBannerView troubleBannerView(DaemonTrouble trouble, bool startingService);

struct NoticeRowView {
  std::string icon;  // symbol name
  std::string text;
  std::optional<std::string> detail;
  bool viewLink = false;  // the "View" link at the trailing edge
  bool operator==(const NoticeRowView&) const = default;
};
std::optional<NoticeRowView> updateNotice(const UpdateState& state);

struct PopoverView {
  PillView pill;
  std::optional<std::string> hint;
  std::optional<TroubleBannerView> banner;
  double controlsOpacity = 1.0;
  bool masterOn = true;
  double sliderPosition = 0;
  bool sliderEnabled = true;
  double sliderOpacity = 1.0;
  std::string percent;
  bool pinnedWarning = false;
  std::optional<NoticeRowView> notice;
  std::optional<std::string> systemLine;
};
PopoverView popoverView(const ShellSnapshot& s);

// Fixed captions of the popover.
inline constexpr const char* kPinnedWarning =
    "Not connected \u2014 using the system default instead.";
inline constexpr const char* kReassurance =
    "Your microphone still works \u2014 it just isn\u2019t being cleaned.";

}  // namespace nv::shell
