/*
 * Runs the tray icon and the windows behind it: the controls popover, settings, the microphone
 * prompt and the first-run wizard. A click on the icon toggles the popover, while the model's
 * callbacks present the prompt or the wizard and close the wizard when it is finished. Settings,
 * prompt and wizard each close the popover before they show. The controller filters the events of
 * all four windows, so eventFilter() is where a close can be refused and where hiding or closing
 * adjusts the model's poll interval. Callbacks that might run late test the `alive_` token before
 * they touch the controller.
 */
#include "App/Shell/MenuBarController.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QVBoxLayout>

#include "App/Shell/MicPromptView.h"
#include "App/Shell/PopoverWidget.h"
#include "App/Shell/ScreenFit.h"
#include "App/Shell/SettingsToolbar.h"
#include "App/Shell/ShellRules.h"
#include "App/Shell/ShellStyle.h"
#include "App/Shell/SymbolIcons.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Log/log.h"

namespace nv::shell {
namespace {

// The size of the settings content alone; openSettings() adds the toolbar's height to it for the
// window.
constexpr QSize kSettingsContent{460, 500};
constexpr QSize kSettingsMinimum{360, 200};
constexpr QSize kMicPromptContent{340, 170};
constexpr QSize kOnboardingContent{520, 640};
// A click on the tray icon while the popover is up first closes the popover (an outside click);
// the activation that follows within this time is that same click and must not reopen it.
constexpr qint64 kOutsideClickMs = 250;

// Calls `changed` when the application's palette changes.
class PaletteWatch : public QObject {
 public:
  PaletteWatch(std::function<void()> changed, QObject* parent)
      : QObject(parent), changed_(std::move(changed)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A filter on the application object sees the events of every object in the GUI thread, so
    // without the `watched` test one palette change could fire the callback for other receivers
    // too.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) changed_();
    return false;
  }

 private:
  std::function<void()> changed_;
};

}  // namespace

MenuBarController::MenuBarController(ShellModel& model, ShellEnvironment env)
    : model_(model), env_(std::move(env)) {
  if (!env_.quit) env_.quit = [] { QCoreApplication::quit(); };
  // Made before any settings window, because openSettings() hands its selection to the view it
  // builds.
  toolbar_ = std::make_unique<SettingsToolbarController>(model_);

  tray_ = new QSystemTrayIcon(menuBarIcon(panelForeground()), this);
  // A new palette (the desktop's scheme changed) recolours it.
  qApp->installEventFilter(
      new PaletteWatch([this] { tray_->setIcon(menuBarIcon(panelForeground())); }, this));
  tray_->setToolTip("Nuvro");
  tray_->setProperty("symbol", "nuvro-menubar");
  connect(tray_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Trigger is the plain click; double clicks, middle clicks and context-menu requests
            // do nothing here.
            if (reason == QSystemTrayIcon::Trigger) togglePopover();
          });
  tray_->show();

  // The popover: a transient frameless popup; Qt closes it on a click outside. Without a tray
  // host nothing could open it again once it closed: its controls become a normal window.
  hasTray_ = env_.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  if (hasTray_) {
    popover_ = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
  } else {
    popover_ = new QWidget(nullptr, Qt::Window);
    popover_->setWindowTitle("Nuvro");
    nv::log::nslog("nuvro-app: no system tray here; the controls open in a window");
  }
  popover_->setObjectName("popover");
  popover_->setAttribute(Qt::WA_StyledBackground);
  popover_->setStyleSheet(QString("QWidget#popover { background: palette(window); border: 1px "
                                  "solid %1; border-radius: 0; }")
                              .arg(hairline(60).name(QColor::HexArgb)));
  auto* frame = new QVBoxLayout(popover_);
  frame->setContentsMargins(1, 1, 1, 1);
  // Keeps the popover at its content's size hint, so it grows and shrinks with the controls and
  // the user cannot resize it.
  frame->setSizeConstraint(QLayout::SetFixedSize);
  // The callbacks below capture `this` along with this weak token. Once the destructor has reset
  // `alive_`, lock() gives null and they return without using the controller.
  std::weak_ptr<int> weak = alive_;
  popoverContent_ = new PopoverWidget(
      model_,
      [this, weak](std::optional<SettingsTab> tab) {
        if (weak.lock()) openSettings(tab);
      },
      [this, weak] {
        if (weak.lock()) env_.quit();
      },
      popover_);
  frame->addWidget(popoverContent_);
  popover_->installEventFilter(this);

  model_.setOnNeedsMicPrompt([this, weak] {
    if (weak.lock()) presentMicPrompt();
  });
  model_.setOnNeedsOnboarding([this, weak] {
    if (weak.lock()) presentOnboarding();
  });
  model_.setOnOnboardingFinished([this, weak] {
    if (weak.lock()) closeOnboarding();
  });
}

MenuBarController::~MenuBarController() {
  // Comes first, so that a callback set off while the model or the windows are being taken down
  // finds the token gone. The windows have no parent, so they are deleted by hand; a null pointer
  // is fine for those never built.
  alive_.reset();
  model_.setOnNeedsMicPrompt({});
  model_.setOnNeedsOnboarding({});
  model_.setOnOnboardingFinished({});
  delete popover_;
  delete settingsWindow_.data();
  delete micPromptWindow_.data();
  delete onboardingWindow_.data();
}

bool MenuBarController::isPopoverShown() const { return popover_->isVisible(); }

void MenuBarController::closePopover() {
  // The flag tells the Hide handler that the program closed the popover. It then clears the timer
  // instead of starting it, and the next click on the icon opens the popover at once.
  closingPopover_ = true;
  popover_->close();
  closingPopover_ = false;
}

void MenuBarController::togglePopover() {
  // While the wizard is up, a click on the icon brings it forward instead of opening the controls.
  if (onboardingWindow_ && onboardingWindow_->isVisible()) {
    bringForward(onboardingWindow_);
    return;
  }
  if (isPopoverShown()) {
    closePopover();
    return;
  }
  // With the limit at 250 ms, a click arriving 80 ms after an outside click hid the popover is
  // dropped, and one at 400 ms opens it. The timer is invalid until the first such hide.
  if (popoverHidden_.isValid() && popoverHidden_.elapsed() < kOutsideClickMs) return;
  model_.refreshMic();
  // Rendering comes before placing because placePopover() measures the content: old content would
  // give the wrong size and so the wrong position.
  popoverContent_->render();
  placePopover();
  popover_->show();
}

// A visible wizard goes first, then the popover if there is a tray, else the settings window. The
// popover is tested before toggling, since a toggle would close one that is already open.
void MenuBarController::presentFromAnotherLaunch() {
  if (onboardingWindow_ && onboardingWindow_->isVisible()) {
    bringForward(onboardingWindow_);
  } else if (hasTray_) {
    if (!isPopoverShown()) togglePopover();
  } else {
    openSettings(std::nullopt);
  }
}

void MenuBarController::presentControlsWithoutTray() {
  if (hasTray_ || isPopoverShown()) return;
  if (onboardingWindow_ && onboardingWindow_->isVisible()) return;
  togglePopover();
  bringForward(popover_);
}

void MenuBarController::placePopover() {
  popover_->adjustSize();
  const QSize size = popover_->size();
  const QRect icon = tray_->geometry();
  // screenAt() gives null for a point on no screen, and the primary screen stands in for it. The
  // fixed rectangle below covers having no screen at all.
  QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect avail = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  QPoint pos;
  if (icon.isValid()) {
    // Centred under the icon with a gap of 4. For an icon at x 1800 to 1823, y 0 to 23, and a
    // popover 300 wide, this gives x 1811 - 150 = 1661 and y 27. If the available area ends at x
    // 1919, the clamp below then moves x to 1619.
    pos = {icon.center().x() - size.width() / 2, icon.bottom() + 4};
    if (pos.y() + size.height() > avail.bottom())
      pos.setY(icon.top() - size.height() - 4);  // panel at the bottom
  } else {
    // Without a usable icon position the popover goes to the top right corner of the available
    // area.
    pos = {avail.right() - size.width() - 8, avail.top() + 4};
  }
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow. A popover wider than the screen is thus pinned to the left edge.
  pos.setX(std::clamp(pos.x(), avail.left(), std::max(avail.left(), avail.right() - size.width())));
  popover_->move(pos);
}

void MenuBarController::bringForward(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

void MenuBarController::openSettings(std::optional<SettingsTab> tab) {
  closePopover();
  // The window is built once and then kept: closing it merely hides it, as it lacks the
  // delete-on-close attribute the wizard has.
  if (!settingsWindow_) {
    auto* window = new QMainWindow();
    window->setObjectName("settingsWindow");
    window->setWindowIcon(QIcon(appIconPixmap(64)));
    // `env_.loginItem` is dereferenced here, so it must be set before settings are first opened.
    settingsView_ = new SettingsView(model_, toolbar_->selection(), *env_.loginItem,
                                     env_.shortVersion, env_.panels, window);
    settingsView_->setMinimumSize(kSettingsMinimum);
    window->setCentralWidget(settingsView_);
    window->installEventFilter(this);
    toolbar_->attach(window);
    fitToScreen(window, {kSettingsContent.width(),
                         kSettingsContent.height() + toolbar_->toolbar()->sizeHint().height()});
    settingsWindow_ = window;
  }
  // Without a tab the current selection stays as it is.
  if (tab) toolbar_->select(*tab);
  bringForward(settingsWindow_);
  // Runs after the window is shown, because the cadence is worked out from isVisible().
  updatePollCadence(nullptr);
}

void MenuBarController::presentMicPrompt() {
  closePopover();
  if (!micPromptWindow_) {
    // Titled only: no close, minimise or resize control.
    auto* window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    window->setObjectName("micPromptWindow");
    window->setWindowTitle("Microphone Access");
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new MicPromptView(window), 0, Qt::AlignCenter);
    window->setFixedSize(kMicPromptContent);
    window->installEventFilter(this);
    fitToScreen(window, kMicPromptContent);
    micPromptWindow_ = window;
  }
  bringForward(micPromptWindow_);
  updatePollCadence(nullptr);
  std::weak_ptr<int> weak = alive_;
  // A clock supplied in the environment takes the place of the system clock for the delay.
  nv::dispatch::Clock& clock = env_.clock != nullptr ? *env_.clock : nv::dispatch::systemClock();
  nv::dispatch::Queue::main()->after(
      std::chrono::milliseconds(kMicPromptDelayMs),
      [this, weak] {
        if (!weak.lock()) return;
        // The request starts after the delay, with the prompt already on screen; its completion
        // then closes the prompt.
        model_.performMicRequest([this, weak] {
          if (weak.lock() && micPromptWindow_) {
            closingMicPromptDirectly_ = true;  // the answer is the one way the prompt ends
            micPromptWindow_->close();
            closingMicPromptDirectly_ = false;
          }
        });
      },
      clock);
}

void MenuBarController::presentOnboarding() {
  closePopover();
  // This goes through windowWillClose() like a close by the user, so the A/B preview is reset as
  // well.
  if (settingsWindow_ && settingsWindow_->isVisible()) settingsWindow_->close();
  if (!onboardingWindow_) {
    auto* window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                            Qt::WindowCloseButtonHint);
    window->setObjectName("onboardingWindow");
    window->setWindowTitle("Set up Nuvro");
    window->setAttribute(Qt::WA_DeleteOnClose);  // the next presentation builds a new window
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    std::weak_ptr<int> weak = alive_;
    // Runs from inside the wizard's own widget. That works because delete-on-close defers the
    // deletion to the event loop, so the widget still exists when this returns.
    auto onLater = [this, weak] {
      if (!weak.lock()) return;
      model_.dismissOnboardingForNow();
      closeOnboarding();
    };
    if (env_.onboarding) layout->addWidget(env_.onboarding(model_, onLater, window));
    window->installEventFilter(this);
    fitToScreen(window, kOnboardingContent);
    onboardingWindow_ = window;
  }
  bringForward(onboardingWindow_);
  updatePollCadence(nullptr);
  nv::log::defaultLog().notice("nuvro-app: onboarding window presented");
}

void MenuBarController::closeOnboarding() {
  if (onboardingWindow_) {
    closingOnboardingDirectly_ = true;  // a direct close does not ask whether it may close
    onboardingWindow_->close();
    closingOnboardingDirectly_ = false;
  }
  // An accepted close has already cleared the pointer in windowWillClose(); this covers a window
  // that was hidden, for which that step is skipped.
  onboardingWindow_ = nullptr;
}

void MenuBarController::updatePollCadence(QWidget* closing) {
  bool counts = false;
  for (QWidget* w : {static_cast<QWidget*>(settingsWindow_.data()), onboardingWindow_.data(),
                     micPromptWindow_.data()}) {
    // A close event arrives while its window is still visible, so the closing window is passed in
    // and left out; otherwise it would still count as open.
    if (w != nullptr && w != closing && w->isVisible()) counts = true;
  }
  model_.setPollInterval(pollIntervalFor(isPopoverShown(), counts));
}

// Reached once a close has been accepted, whether the user or the program asked for it.
void MenuBarController::windowWillClose(QWidget* window) {
  if (window == settingsWindow_) {
    model_.resetABPreview();
  } else if (window == onboardingWindow_) {
    model_.dismissOnboardingForNow();
    // The window itself is deleted later. Clearing the pointer now makes a new presentation build
    // a fresh window instead of reusing the one about to go.
    onboardingWindow_ = nullptr;
  }
  updatePollCadence(window);
}

bool MenuBarController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == popover_) {
    if (event->type() == QEvent::Show) {
      model_.setPollInterval(ShellModel::kPollPopover);
    } else if (event->type() == QEvent::Hide) {
      // A hide not made by closePopover() may come from a click on the icon itself, so its time is
      // taken for togglePopover() to compare with.
      if (closingPopover_)
        popoverHidden_.invalidate();
      else
        popoverHidden_.start();
      updatePollCadence(nullptr);
    }
    return false;
  }
  if (event->type() != QEvent::Close) return false;
  auto* window = qobject_cast<QWidget*>(watched);
  // Qt also sends a close event when close() is called on a hidden window; skipping it avoids
  // repeating the closing work.
  if (window == nullptr || !window->isVisible()) return false;
  if (window == onboardingWindow_ && !closingOnboardingDirectly_ &&
      !wizardMayCloseByUser(model_.snapshot())) {
    // Ignoring the event keeps the window open, and returning true keeps it from the window's own
    // handler, which would accept it. windowWillClose() is not reached, so nothing is dismissed.
    event->ignore();  // refused silently while an install runs or its audio question is up
    return true;
  }
  if (window == micPromptWindow_ && !closingMicPromptDirectly_) {
    event->ignore();  // no close control: a window manager's close does not answer the question
    return true;
  }
  // Does the closing work first; returning false then lets Qt go on and close the window.
  windowWillClose(window);
  return false;
}

}  // namespace nv::shell
