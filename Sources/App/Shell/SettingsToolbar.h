// The Settings window's tabs as toolbar items. SettingsSelection is the observable current tab
// that the settings view follows; SettingsToolbarController builds one checkable item per tab
// (icon above label, not customisable), keeps the window title and the highlighted item in step
// with the selection, and stops the A/B preview when the user leaves the Audio tab. Lives for the
// whole run; the selection is not saved between runs. GUI thread.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QToolBar>
#include <functional>
#include <map>
#include <string_view>

#include "App/Shell/SettingsPresentation.h"
#include "App/Shell/ShellModel.h"

class QAction;
class QActionGroup;

namespace nv::shell {

class SettingsSelection {
 public:
  SettingsTab tab() const { return tab_; }
  // Notifies every observer, also when the tab does not change.
  void setTab(SettingsTab tab);
  uint64_t addObserver(std::function<void()> changed);
  void removeObserver(uint64_t token);

 private:
  SettingsTab tab_ = SettingsTab::General;
  std::map<uint64_t, std::function<void()>> observers_;
  uint64_t next_ = 1;
};

class SettingsToolbarController {
 public:
  explicit SettingsToolbarController(ShellModel& model);
  ~SettingsToolbarController();

  // Once, right after the Settings window is built: installs the toolbar and sets the title.
  void attach(QMainWindow* window);
  // Selects a tab: title, highlighted item, and the A/B preview reset when leaving Audio.
  void select(SettingsTab tab);
  // A toolbar item's action, by its identifier; an identifier naming no tab is ignored.
  void selectPane(std::string_view identifier);
  // The item for an identifier, or null when it names no tab (or before attach).
  QAction* item(std::string_view identifier) const;

  SettingsSelection& selection() { return selection_; }
  QToolBar* toolbar() const { return toolbar_; }

  static constexpr const char* kToolbarIdentifier = "com.nuvro.settings.toolbar";

 private:
  ShellModel& model_;
  SettingsSelection selection_;
  QPointer<QMainWindow> window_;
  QPointer<QToolBar> toolbar_;
  QActionGroup* group_ = nullptr;
};

}  // namespace nv::shell
