/*
 * Maps tab, section and dialog enum values, and the model's snapshot, to the texts, section lists
 * and enabled flags that the Settings widgets show. The functions keep no state and change nothing
 * in the model, so the view can call them again on each render. Dialog buttons carry an action
 * value that the view later turns into a model call. The switches over enums have no default case;
 * the return after each one covers a value outside the enum.
 */
#include "App/Shell/SettingsPresentation.h"

namespace nv::shell {

// The view returned points at a string literal, so it stays valid for the whole run.
// tabFromRawValue searches these same strings, so both directions stay in step when one is edited.
std::string_view tabRawValue(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::General:
      return "general";
    case SettingsTab::Audio:
      return "audio";
    case SettingsTab::Advanced:
      return "advanced";
  }
  return {};
}

// Tries each tab's raw value in turn and needs an exact match: "audio" fails on General and then
// matches Audio, while "Audio" matches nothing and gives nullopt.
std::optional<SettingsTab> tabFromRawValue(std::string_view raw) {
  for (SettingsTab tab : kSettingsTabs) {
    if (tabRawValue(tab) == raw) return tab;
  }
  return std::nullopt;
}

std::string_view tabTitle(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::General:
      return "General";
    case SettingsTab::Audio:
      return "Audio";
    case SettingsTab::Advanced:
      return "Advanced";
  }
  return {};
}

std::string_view tabSymbol(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::General:
      return "gearshape";
    case SettingsTab::Audio:
      return "waveform";
    case SettingsTab::Advanced:
      return "wrench.and.screwdriver";
  }
  return {};
}

// The order here is the order on the page. SettingsView::render() uses the widgets of the General,
// Updates, Driver, Setup and Uninstall sections without null checks, so each of these must stay
// listed under some tab.
std::vector<SettingsSection> sectionsOf(SettingsTab tab) {
  using S = SettingsSection;
  switch (tab) {
    case SettingsTab::General:
      return {S::General, S::Updates, S::About};
    case SettingsTab::Audio:
      return {S::Preview, S::Diagnostics};
    case SettingsTab::Advanced:
      return {S::Driver, S::Setup, S::Uninstall};
  }
  return {};
}

std::string_view sectionHeader(SettingsSection section) {
  switch (section) {
    case SettingsSection::General:
      return "General";
    case SettingsSection::Updates:
      return "Updates";
    case SettingsSection::About:
      return "About";
    case SettingsSection::Preview:
      return "Preview";
    case SettingsSection::Diagnostics:
      return "Diagnostics";
    case SettingsSection::Driver:
      return "Audio driver";
    case SettingsSection::Setup:
      return "Setup";
    case SettingsSection::Uninstall:
      return "Uninstall";
  }
  return {};
}

// Audio to Advanced gives true; Audio to Audio and General to Audio give false, so choosing the
// current tab again leaves a preview running.
bool tabChangeResetsPreview(SettingsTab from, SettingsTab to) {
  return from != to && from == SettingsTab::Audio;
}

// state.text is only a prefix for Available and ReadyToInstall ("1.2" would give "1.2 available")
// but the whole message for Error. Downloading shows no text, just like Idle.
std::optional<std::string> updateStatusText(const UpdateState& state) {
  using K = UpdateState::Kind;
  switch (state.kind) {
    case K::Idle:
    case K::Downloading:
      return std::nullopt;
    case K::Checking:
      return "Checking\u2026";
    case K::Available:
      return state.text + " available";
    case K::ReadyToInstall:
      return state.text + " ready \u2014 installs on quit";
    case K::Installing:
      return "Installing\u2026";
    case K::Error:
      return state.text;
  }
  return std::nullopt;
}

DriverSectionView driverSectionView(const ShellSnapshot& s) {
  DriverSectionView v;
  v.banner = s.updateSystemBanner;
  v.row.description =
      "Reinstalls the driver and background services. Audio cuts out briefly for any app using it.";
  v.row.button = s.installing ? "Installing\u2026" : "Install / Repair driver";
  // Either operation disables the button, so a repair can't be started from here during an
  // uninstall, although the label changes only for an install.
  v.row.enabled = !s.installing && !s.uninstalling;
  v.result = s.installMessage;
  return v;
}

ActionRowView setupSectionView(const ShellSnapshot& s) {
  return {"Walk through the first-run steps again. Nothing is reset.", "Re-run setup\u2026",
          !s.installing && !s.uninstalling};
}

UninstallSectionView uninstallSectionView(const ShellSnapshot& s) {
  UninstallSectionView v;
  v.row.description = "Removes the audio driver, background services, and the app.";
  v.row.button = s.uninstalling ? "Uninstalling\u2026" : "Uninstall Nuvro\u2026";
  v.row.enabled = !s.installing && !s.uninstalling;
  v.message = s.uninstallMessage;
  return v;
}

// The first button acts and the second cancels. SettingsView::openDialog() relies on this order
// when it makes the second one the default and escape button.
DialogView dialogView(ConfirmDialog dialog) {
  switch (dialog) {
    case ConfirmDialog::Uninstall:
      return {"Uninstall Nuvro?",
              "This removes Nuvro's audio driver, background services, and app.",
              {"Uninstall", DialogRole::Destructive, DialogAction::Uninstall},
              {"Cancel", DialogRole::Cancel, DialogAction::None}};
    case ConfirmDialog::UninstallAudioActive:
      return {
          "Audio is currently in use on this Mac.",
          "Uninstalling will briefly cut audio for any app that's using it (Zoom, Slack, music, "
          "system sounds). You can quit those apps first and try again, or proceed now.",
          {"Uninstall now anyway", DialogRole::Destructive, DialogAction::UninstallAnyway},
          {"Cancel uninstall", DialogRole::Cancel, DialogAction::None}};
    case ConfirmDialog::InstallAudioActive:
      return {
          "Audio is currently in use on this Mac.",
          "Installing or repairing the driver will briefly cut audio for any app that's using it "
          "(Zoom, Slack, music, system sounds). You can quit those apps first and try again, or "
          "proceed now.",
          {"Install now anyway", DialogRole::Plain, DialogAction::InstallAnyway},
          {"Cancel", DialogRole::Cancel, DialogAction::None}};
  }
  return {};
}

bool dialogFlag(const ShellSnapshot& s, ConfirmDialog dialog) {
  switch (dialog) {
    case ConfirmDialog::Uninstall:
      return s.showUninstallConfirm;
    case ConfirmDialog::UninstallAudioActive:
      return s.showAudioActiveDialog;
    case ConfirmDialog::InstallAudioActive:
      return s.showInstallAudioActiveDialog;
  }
  return false;
}

// Only an absent value becomes the dash; a string that is present is appended as it is.
std::string versionLine(const std::optional<std::string>& shortVersion) {
  return "Version " + shortVersion.value_or("\u2014");
}

}  // namespace nv::shell
