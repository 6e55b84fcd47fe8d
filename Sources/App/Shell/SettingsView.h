// The Settings window's content: one grouped form per tab (General: general, updates, about;
// Audio: preview, diagnostics; Advanced: audio driver, setup, uninstall), following the shared
// SettingsSelection, and the three confirmation dialogs, presented window-modal over the Settings
// window (whichever tab shows) while their model flags are up, opened without blocking. Renders
// the model's snapshot on every change; forwards only clicks and user toggles. GUI thread.
#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "App/Shell/LoginItem.h"
#include "App/Shell/SettingsPresentation.h"
#include "App/Shell/SettingsToolbar.h"
#include "App/Shell/ShellModel.h"

class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;

namespace nv::shell {

class ToggleSwitch;

// The self-contained panels of other parts of the app that the Audio tab hosts. Each makes its
// panel for the model, parented to `parent`; an empty function leaves the section empty.
struct SettingsPanels {
  std::function<QWidget*(ShellModel&, QWidget* parent)> preview;
  std::function<QWidget*(ShellModel&, QWidget* parent)> diagnostics;
};

class SettingsView : public QWidget {
 public:
  SettingsView(ShellModel& model, SettingsSelection& selection, LoginItemService& loginItem,
               std::optional<std::string> shortVersion, SettingsPanels panels = {},
               QWidget* parent = nullptr);
  ~SettingsView() override;

  void render();
  // Re-reads the login item's status (on showing, and when the app becomes active).
  void refreshLoginItem();

  struct Parts {
    QStackedWidget* pages;
    std::array<QWidget*, 3> page;                   // by tab
    std::array<std::vector<QWidget*>, 3> sections;  // by tab, top to bottom
    ToggleSwitch* loginItem;
    ToggleSwitch* telemetry;
    QPushButton* checkForUpdates;
    QLabel* updateStatus;
    QLabel* version;
    QLabel* driverBanner;
    QPushButton* driverButton;
    QLabel* driverResult;
    QPushButton* setupButton;
    QPushButton* uninstallButton;
    QLabel* uninstallMessage;
  };
  const Parts& parts() const { return parts_; }
  // The dialog on screen for a flag, or null.
  QMessageBox* dialog(ConfirmDialog which) const { return dialogs_[static_cast<size_t>(which)]; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildPage(SettingsTab tab);
  QWidget* buildSection(SettingsSection section, QWidget* parent);
  void presentDialogs();
  void openDialog(ConfirmDialog which);

  ShellModel& model_;
  SettingsSelection& selection_;
  LoginItemService& loginItem_;
  std::optional<std::string> shortVersion_;
  SettingsPanels panels_;
  Parts parts_{};
  std::array<QMessageBox*, 3> dialogs_{};
  bool loginItemEnabled_ = false;
  uint64_t observer_ = 0;
  uint64_t selectionObserver_ = 0;
};

}  // namespace nv::shell
