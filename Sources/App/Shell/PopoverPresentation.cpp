/*
 * Computes what the popover shows from one ShellSnapshot, keeping no state and touching no widget.
 * popoverView() gathers the result, and the smaller functions turn the status, the daemon trouble
 * and the update state into texts, colours and flags for it. Daemon trouble suppresses the hint,
 * brings up the banner and dims the controls, but does not disable them.
 */
#include "App/Shell/PopoverPresentation.h"

#include <algorithm>
#include <cmath>

#include "App/Model/StrengthMapping.h"

namespace nv::shell {

Rgb statusColor(StatusDot dot) {
  switch (dot) {
    case StatusDot::green:
      return kNuvroTeal;
    case StatusDot::grey:
      return kSecondaryGrey;
    case StatusDot::amber:
      return kSystemOrange;
    case StatusDot::red:
      return kSystemRed;
  }
  // Reached when the value matches none of the cases above; it then shows as red.
  return kSystemRed;
}

PillView pillView(const DisplayStatus& status) {
  return {status.label, "Status: " + status.label, statusColor(status.dot)};
}

std::string strengthPercent(double db) {
  // lround rounds halves away from zero.
  const long p = std::lround(app::StrengthMapping::sliderForDb(db) * 100.0);
  return std::to_string(p) + "%";
}

TroubleButtonView troubleButtonView(DaemonTroubleAction action, bool startingService, bool asLink) {
  switch (action) {
    case DaemonTroubleAction::installDriver:
      return {true, "Install driver", true, asLink};
    case DaemonTroubleAction::startService:
      // While the service is starting, the button stays in place but is disabled, so it cannot be
      // clicked a second time.
      return {true, startingService ? "Starting\u2026" : "Start it", !startingService, asLink};
    case DaemonTroubleAction::noRemedy:
      // The default view has present false, so its other fields do not matter.
      return {};
  }
  return {};
}

TroubleBannerView troubleBannerView(DaemonTrouble trouble, bool startingService) {
  TroubleBannerView v;
  v.message = app::nuvroDaemonTroubleMessage(trouble);
  v.reassurance = kReassurance;
  const DaemonTroubleAction action = app::nuvroDaemonTroubleAction(trouble);
  if (action == DaemonTroubleAction::installDriver) {
    v.remedy = RemedyKind::OpenAdvancedSettings;
    // Same values as troubleButtonView() gives for this action without the link style;
    // startingService plays no part here.
    v.button = {true, "Install driver", true, false};
  } else {
    v.remedy = RemedyKind::TroubleButton;
    // noRemedy lands here too: the remedy kind is still TroubleButton but the button has present
    // false, so a caller must check both.
    v.button = troubleButtonView(action, startingService, false);
  }
  return v;
}

std::optional<NoticeRowView> updateNotice(const UpdateState& state) {
  using K = UpdateState::Kind;
  switch (state.kind) {
    case K::Available:
      if (state.system) {
        return NoticeRowView{"arrow.down.circle",
                             "Update " + state.text + " available (includes driver)",
                             "May ask for admin approval.", true};
      }
      return NoticeRowView{"arrow.down.circle", "Update " + state.text + " available", std::nullopt,
                           true};
    case K::ReadyToInstall:
      return NoticeRowView{"arrow.down.circle",
                           "Update " + state.text + " ready \u2014 installs when you quit Nuvro.",
                           std::nullopt, false};
    case K::Error:
      // Here the state's text is the entire message, whereas the cases above set it inside a
      // sentence of their own.
      return NoticeRowView{"exclamationmark.circle", state.text, std::nullopt, false};
    case K::Idle:
    case K::Checking:
    case K::Downloading:
    case K::Installing:
      // These kinds are listed by name instead of under a default, so a compiler that warns about
      // unhandled enumerators points here when a kind is added.
      return std::nullopt;
  }
  return std::nullopt;
}

PopoverView popoverView(const ShellSnapshot& s) {
  PopoverView v;
  const bool interrupted = s.daemonTrouble.has_value();
  v.pill = pillView(s.status);
  if (!interrupted) {
    // The hint depends on the exact label text, so these two literals must change together with
    // the labels in the model's status.
    if (s.status.label == "Ready") {
      v.hint = "Choose \u201CNuvro Microphone\u201D in your call app to start.";
    } else if (s.status.label == "Off") {
      v.hint = "Your microphone passes through untouched.";
    }
  }
  if (interrupted) v.banner = troubleBannerView(*s.daemonTrouble, s.startingService);
  v.controlsOpacity = interrupted ? 0.6 : 1.0;
  v.masterOn = s.masterEnabled;
  v.sliderPosition = app::StrengthMapping::sliderForDb(s.strengthDb);
  // The master switch alone decides whether the slider accepts input; trouble affects its opacity
  // through controlsOpacity.
  v.sliderEnabled = s.masterEnabled;
  v.sliderOpacity = s.masterEnabled ? 1.0 : 0.4;
  v.percent = strengthPercent(s.strengthDb);
  v.pinnedWarning = s.inputPinnedUnavailable;
  v.notice = updateNotice(s.updateState);
  v.systemLine = s.updateSystemBanner;
  return v;
}

}  // namespace nv::shell
