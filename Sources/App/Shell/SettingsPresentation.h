// The Settings window as data: its tabs, which sections each tab shows, what each section's rows
// read and whether its buttons are enabled, the three confirmation dialogs, and the About
// section's version line. The Settings widgets render these and forward clicks; nothing here
// knows Qt.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Shell/ShellModel.h"

namespace nv::shell {

enum class SettingsTab { General, Audio, Advanced };
inline constexpr std::array<SettingsTab, 3> kSettingsTabs{SettingsTab::General, SettingsTab::Audio,
                                                          SettingsTab::Advanced};

// "general", "audio", "advanced": also the toolbar item identifiers.
std::string_view tabRawValue(SettingsTab tab);
std::optional<SettingsTab> tabFromRawValue(std::string_view raw);
std::string_view tabTitle(SettingsTab tab);
std::string_view tabSymbol(SettingsTab tab);  // the symbol name of its toolbar icon

enum class SettingsSection {
  General,
  Updates,
  About,
  Preview,
  Diagnostics,
  Driver,
  Setup,
  Uninstall
};
std::vector<SettingsSection> sectionsOf(SettingsTab tab);
std::string_view sectionHeader(SettingsSection section);

// Leaving the Audio tab for another one stops the A/B preview.
bool tabChangeResetsPreview(SettingsTab from, SettingsTab to);

// Updates section: the status text right of "Check for updates" (none: no text).
std::optional<std::string> updateStatusText(const UpdateState& state);

struct ActionRowView {
  std::string description;
  std::string button;
  bool enabled = true;
};

struct DriverSectionView {
  std::optional<std::string> banner;  // orange, above the row
  ActionRowView row;
  std::optional<std::string> result;  // secondary, below the row
};
DriverSectionView driverSectionView(const ShellSnapshot& s);
ActionRowView setupSectionView(const ShellSnapshot& s);

struct UninstallSectionView {
  ActionRowView row;
  std::optional<std::string> message;  // orange; absent takes no row
};
UninstallSectionView uninstallSectionView(const ShellSnapshot& s);

enum class ConfirmDialog { Uninstall, UninstallAudioActive, InstallAudioActive };
inline constexpr std::array<ConfirmDialog, 3> kConfirmDialogs{ConfirmDialog::Uninstall,
                                                              ConfirmDialog::UninstallAudioActive,
                                                              ConfirmDialog::InstallAudioActive};

enum class DialogRole { Destructive, Plain, Cancel };
enum class DialogAction { None, Uninstall, UninstallAnyway, InstallAnyway };
struct DialogButton {
  std::string text;
  DialogRole role;
  DialogAction action;
};
struct DialogView {
  std::string title;
  std::string message;
  DialogButton first;
  DialogButton second;
};
DialogView dialogView(ConfirmDialog dialog);
bool dialogFlag(const ShellSnapshot& s, ConfirmDialog dialog);

// About: "Version " + the bundle's short version string, or an em dash when it has none.
std::string versionLine(const std::optional<std::string>& shortVersion);

// Fixed texts of the General and About sections and of the consent panel.
inline constexpr const char* kLoginToggle = "Start Nuvro at login";
inline constexpr const char* kTelemetryToggle = "Send anonymous diagnostics";
inline constexpr const char* kTelemetryHelp =
    "Crash reports only. No audio and no file contents are ever sent.";
inline constexpr const char* kAcknowledgments = "Acknowledgments: libASPL, ONNX Runtime, DPDFNet";
inline constexpr const char* kConsentTitle = "Help improve Nuvro";
inline constexpr const char* kConsentText =
    "Nuvro can send anonymous crash diagnostics so we can fix bugs faster. The diagnostics never "
    "include audio or file contents. You can change this anytime in Settings.";

}  // namespace nv::shell
