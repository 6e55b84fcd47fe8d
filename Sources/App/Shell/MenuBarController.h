// The app's visible shell: the tray icon (monochrome "nuvro-menubar", tooltip "Nuvro") whose click
// toggles the popover, the popover as a transient frameless popup under the icon, and the app's
// three windows: Settings (built on first use, kept), the microphone-access prompt (kept) and the
// first-run wizard's host (dropped when it closes). It routes the model's presentation requests,
// decides which windows the user may close, and sets the status-poll cadence from what is on
// screen: 0.25 s with the popover shown, 1 s with a window visible, 10 s otherwise.
//
// GUI thread only. Closures handed to the model, the views and the main queue hold the controller
// weakly and do nothing once it is gone.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Shell/LoginItem.h"
#include "App/Shell/SettingsPresentation.h"
#include "App/Shell/SettingsView.h"
#include "App/Shell/ShellModel.h"
#include "Platform/Dispatch/Clock.h"

class QSystemTrayIcon;
class QWidget;

namespace nv::shell {

class PopoverWidget;
class SettingsToolbarController;

// What the shell needs besides the model, wired in main().
struct ShellEnvironment {
  LoginItemService* loginItem = nullptr;    // required
  std::optional<std::string> shortVersion;  // the bundle's short version string, if any
  SettingsPanels panels;                    // the Audio tab's panels
  // The wizard's content for the model and its Later callback; empty: an empty window.
  std::function<QWidget*(ShellModel&, std::function<void()> onLater, QWidget* parent)> onboarding;
  std::function<void()> quit;  // default: QCoreApplication::quit
  // Whether a tray host shows the icon; default: what the platform says.
  std::optional<bool> trayAvailable;
  nv::dispatch::Clock* clock = nullptr;  // for the prompt's delay; default: the system clock
};

class MenuBarController : public QObject {
 public:
  MenuBarController(ShellModel& model, ShellEnvironment env);
  ~MenuBarController() override;

  void togglePopover();
  void openSettings(std::optional<SettingsTab> tab);
  void presentMicPrompt();
  void presentOnboarding();
  void closeOnboarding();

  // Read access for tests, screenshots and the benchmark.
  QSystemTrayIcon* trayIcon() const { return tray_; }
  // Whether a tray host shows the icon; without one the popover's controls are a normal window.
  bool hasTray() const { return hasTray_; }
  // A later launch handed over: the wizard when it is up, else the popover, or Settings when
  // there is no tray.
  void presentFromAnotherLaunch();
  // At launch without a tray host: the controls in their window (nothing else would show).
  void presentControlsWithoutTray();
  QWidget* popover() const { return popover_; }
  PopoverWidget* popoverContent() const { return popoverContent_; }
  QMainWindow* settingsWindow() const { return settingsWindow_; }
  SettingsView* settingsView() const { return settingsView_; }
  QWidget* micPromptWindow() const { return micPromptWindow_; }
  QWidget* onboardingWindow() const { return onboardingWindow_; }
  SettingsToolbarController& settingsToolbar() { return *toolbar_; }

  static constexpr int kMicPromptDelayMs = 350;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool isPopoverShown() const;
  void closePopover();
  void updatePollCadence(QWidget* closing);
  void windowWillClose(QWidget* window);
  void placePopover();
  void bringForward(QWidget* window);

  ShellModel& model_;
  ShellEnvironment env_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // weak handles see the controller go
  QSystemTrayIcon* tray_ = nullptr;
  bool hasTray_ = false;
  QWidget* popover_ = nullptr;
  PopoverWidget* popoverContent_ = nullptr;
  std::unique_ptr<SettingsToolbarController> toolbar_;
  QPointer<QMainWindow> settingsWindow_;
  QPointer<SettingsView> settingsView_;
  QPointer<QWidget> micPromptWindow_;
  QPointer<QWidget> onboardingWindow_;
  bool closingOnboardingDirectly_ = false;
  bool closingMicPromptDirectly_ = false;
  bool closingPopover_ = false;
  QElapsedTimer popoverHidden_;  // runs after a close the shell did not make (an outside click)
};

}  // namespace nv::shell
