// The menu-bar controller against a fake model: popover toggling, Settings, the microphone
// prompt's delayed request on a manual clock, the wizard window's close rules, the poll cadence,
// and the consent panel.
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include "App/Shell/MenuBarController.h"
#include "App/Shell/PopoverWidget.h"
#include "App/Shell/SettingsToolbar.h"
#include "App/Shell/ShellStyle.h"
#include "App/Shell/TelemetryDisclosure.h"
#include "FakeShellModel.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Log/log.h"
#include "qt_test_support.h"

namespace nv::shell {
namespace {

using namespace std::chrono_literals;
using test::spin;
using test::spinUntil;
using test::str;

struct ControllerFixture : ::testing::Test {
  FakeShellModel model;
  FakeLoginItem login;
  nv::dispatch::ManualClock clock;
  int quits = 0;
  int wizardLaters = 0;
  std::function<void()> onLater;
  std::unique_ptr<MenuBarController> menu;

  void SetUp() override {
    ShellEnvironment env;
    env.loginItem = &login;
    env.clock = &clock;
    env.quit = [this] { ++quits; };
    env.onboarding = [this](ShellModel&, std::function<void()> later, QWidget* parent) {
      onLater = std::move(later);
      auto* button = new QPushButton("Later", parent);
      QObject::connect(button, &QPushButton::clicked, button, [this] { onLater(); });
      return button;
    };
    menu = std::make_unique<MenuBarController>(model, std::move(env));
  }
  void TearDown() override {
    menu.reset();
    spin();
  }
  double lastPoll() const { return model.pollIntervals.empty() ? -1 : model.pollIntervals.back(); }
};

TEST_F(ControllerFixture, CreatingShowsNothingInstallsTheCallbacksAndLeavesTheCadence) {
  EXPECT_EQ(str(menu->trayIcon()->toolTip()), "Nuvro");
  EXPECT_EQ(str(menu->trayIcon()->property("symbol").toString()), "nuvro-menubar");
  EXPECT_FALSE(menu->trayIcon()->icon().isNull());
  EXPECT_FALSE(menu->popover()->isVisible());
  EXPECT_TRUE(model.pollIntervals.empty());
  EXPECT_TRUE(model.onNeedsMicPrompt && model.onNeedsOnboarding && model.onOnboardingFinished);
  // A popup with a tray host; without one (as offscreen) a normal window no click closes.
  EXPECT_EQ(menu->popover()->windowFlags().testFlag(Qt::Popup), menu->hasTray());
  EXPECT_EQ(menu->popover()->windowFlags().testFlag(Qt::FramelessWindowHint), menu->hasTray());
}

TEST_F(ControllerFixture, ToggleRefreshesTheMicrophonesBeforeShowingAndOnlyThen) {
  menu->togglePopover();
  EXPECT_TRUE(menu->popover()->isVisible());
  ASSERT_GE(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[0], "refreshMic");
  EXPECT_EQ(lastPoll(), 0.25);
  model.clearCalls();
  menu->togglePopover();
  EXPECT_FALSE(menu->popover()->isVisible());
  EXPECT_EQ(model.count("refreshMic"), 0u);
  EXPECT_EQ(lastPoll(), 10.0);
}

TEST_F(ControllerFixture, TrayClickTogglesAndQuitCallsTheQuitClosure) {
  Q_EMIT menu->trayIcon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(menu->popover()->isVisible());
  QTest::mouseClick(menu->popoverContent()->parts().quit, Qt::LeftButton);
  EXPECT_EQ(quits, 1);
}

TEST_F(ControllerFixture, SettingsOpensOnItsLastTabAndClosingItResetsThePreview) {
  menu->togglePopover();
  QTest::mouseClick(menu->popoverContent()->parts().settings, Qt::LeftButton);
  ASSERT_NE(menu->settingsWindow(), nullptr);
  EXPECT_FALSE(menu->popover()->isVisible());
  EXPECT_TRUE(menu->settingsWindow()->isVisible());
  EXPECT_EQ(str(menu->settingsWindow()->windowTitle()), "General");
  EXPECT_EQ(lastPoll(), 1.0);

  menu->settingsToolbar().select(SettingsTab::Audio);
  model.clearCalls();
  menu->settingsWindow()->close();
  EXPECT_EQ(model.count("resetABPreview"), 1u);
  EXPECT_EQ(lastPoll(), 10.0);

  QMainWindow* first = menu->settingsWindow();
  menu->openSettings(std::nullopt);
  EXPECT_EQ(menu->settingsWindow(), first);  // built once, kept
  EXPECT_EQ(str(first->windowTitle()), "Audio");
  menu->openSettings(SettingsTab::Advanced);
  EXPECT_EQ(str(first->windowTitle()), "Advanced");
  EXPECT_TRUE(menu->settingsToolbar().item("advanced")->isChecked());
}

TEST_F(ControllerFixture, BannerRemediesOpenSettingsOnTheirTabs) {
  model.state.daemonTrouble = DaemonTrouble::driverNotInstalled;
  model.publish();
  menu->togglePopover();
  QTest::mouseClick(menu->popoverContent()->parts().installDriver, Qt::LeftButton);
  EXPECT_FALSE(menu->popover()->isVisible());
  EXPECT_EQ(str(menu->settingsWindow()->windowTitle()), "Advanced");
  menu->togglePopover();
  QTest::mouseClick(menu->popoverContent()->parts().runDiagnostics, Qt::LeftButton);
  EXPECT_EQ(str(menu->settingsWindow()->windowTitle()), "Audio");
}

TEST_F(ControllerFixture, MicPromptAsksAfterItsDelayAndClosesWhenAnswered) {
  menu->togglePopover();
  model.onNeedsMicPrompt();
  QWidget* prompt = menu->micPromptWindow();
  ASSERT_NE(prompt, nullptr);
  EXPECT_FALSE(menu->popover()->isVisible());
  EXPECT_TRUE(prompt->isVisible());
  EXPECT_EQ(str(prompt->windowTitle()), "Microphone Access");
  EXPECT_FALSE(prompt->windowFlags().testFlag(Qt::WindowCloseButtonHint));
  EXPECT_EQ(prompt->size(), QSize(340, 170));
  EXPECT_EQ(lastPoll(), 1.0);

  clock.advance(349ms);
  spin();
  EXPECT_EQ(model.count("performMicRequest"), 0u);
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return model.count("performMicRequest") == 1; }));
  EXPECT_TRUE(prompt->isVisible());
  // A window manager's close (what close() sends) is refused: only the answer ends the prompt.
  EXPECT_FALSE(prompt->close());
  EXPECT_TRUE(prompt->isVisible());
  EXPECT_EQ(lastPoll(), 1.0);
  model.pendingMicDone();  // the user answered
  EXPECT_FALSE(prompt->isVisible());
  EXPECT_EQ(lastPoll(), 10.0);

  menu->presentMicPrompt();
  EXPECT_EQ(menu->micPromptWindow(), prompt);  // reused
  clock.advance(350ms);
  ASSERT_TRUE(spinUntil([&] { return model.count("performMicRequest") == 2; }));
  model.pendingMicDone();
}

TEST_F(ControllerFixture, MicRequestIsNotMadeOnceTheControllerIsGone) {
  menu->presentMicPrompt();
  menu.reset();
  clock.advance(1s);
  spin(10);
  EXPECT_EQ(model.count("performMicRequest"), 0u);
}

TEST_F(ControllerFixture, WizardClosesSettingsFrontsItselfOnTrayClicksAndFollowsItsCloseRules) {
  menu->openSettings(std::nullopt);
  model.clearCalls();
  nv::log::MemorySink sink(true);
  model.onNeedsOnboarding();
  QWidget* wizard = menu->onboardingWindow();
  ASSERT_NE(wizard, nullptr);
  EXPECT_EQ(str(wizard->windowTitle()), "Set up Nuvro");
  EXPECT_FALSE(menu->settingsWindow()->isVisible());
  EXPECT_EQ(model.count("resetABPreview"), 1u);
  EXPECT_TRUE(sink.contains("nuvro-app: onboarding window presented"));
  EXPECT_EQ(lastPoll(), 1.0);

  // A second presentation reuses the window and logs again.
  model.onNeedsOnboarding();
  EXPECT_EQ(menu->onboardingWindow(), wizard);

  // Tray clicks front the wizard; the popover stays closed and the microphones are not refreshed.
  model.clearCalls();
  menu->togglePopover();
  EXPECT_FALSE(menu->popover()->isVisible());
  EXPECT_EQ(model.count("refreshMic"), 0u);

  // The user's close is refused during an install or while its audio question is up.
  model.state.installing = true;
  EXPECT_FALSE(wizard->close());
  EXPECT_TRUE(wizard->isVisible());
  model.state.installing = false;
  model.state.showInstallAudioActiveDialog = true;
  EXPECT_FALSE(wizard->close());
  EXPECT_TRUE(wizard->isVisible());
  EXPECT_EQ(model.count("dismissOnboardingForNow"), 0u);

  // The model's close goes through regardless and defers the wizard once.
  QPointer<QWidget> watch = wizard;
  model.onOnboardingFinished();
  EXPECT_EQ(menu->onboardingWindow(), nullptr);
  EXPECT_EQ(model.count("dismissOnboardingForNow"), 1u);
  EXPECT_EQ(lastPoll(), 10.0);
  spin();
  EXPECT_TRUE(watch.isNull());  // dropped; the next presentation builds a new one
}

TEST_F(ControllerFixture, WizardLaterDefersThenCloses) {
  model.state.installing = true;  // the Later button closes even during an install
  menu->presentOnboarding();
  ASSERT_TRUE(onLater);
  onLater();
  EXPECT_EQ(menu->onboardingWindow(), nullptr);
  // Once from Later, once from the close.
  EXPECT_EQ(model.count("dismissOnboardingForNow"), 2u);
}

TEST_F(ControllerFixture, CadenceFollowsWhatIsOnScreen) {
  menu->openSettings(std::nullopt);
  menu->togglePopover();
  EXPECT_EQ(lastPoll(), 0.25);
  menu->togglePopover();  // popover closes while Settings is visible
  EXPECT_EQ(lastPoll(), 1.0);
  menu->presentMicPrompt();
  clock.advance(350ms);
  ASSERT_TRUE(spinUntil([&] { return model.count("performMicRequest") == 1; }));
  model.pendingMicDone();  // the prompt closes while Settings is visible
  EXPECT_EQ(lastPoll(), 1.0);
  menu->settingsWindow()->close();
  EXPECT_EQ(lastPoll(), 10.0);
  // Every change re-applies the interval, also when it stays the same.
  const size_t before = model.pollIntervals.size();
  menu->openSettings(std::nullopt);
  menu->openSettings(std::nullopt);
  EXPECT_EQ(model.pollIntervals.size(), before + 2);
}

TEST(TelemetryDisclosure, AskedOnceAndOnlyWhileUndecided) {
  FakeShellModel model;
  model.state.telemetryUndecided = false;
  int dismissed = 0;
  TelemetryDisclosure::presentIfNeeded(model, [&] { ++dismissed; });
  EXPECT_EQ(dismissed, 0);  // on a later turn
  ASSERT_TRUE(spinUntil([&] { return dismissed == 1; }));
  EXPECT_EQ(TelemetryDisclosure::activePanel(), nullptr);

  model.state.telemetryUndecided = true;
  nv::log::MemorySink sink(true);
  int first = 0, second = 0;
  TelemetryDisclosure::presentIfNeeded(model, [&] { ++first; });
  QWidget* panel = TelemetryDisclosure::activePanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_FALSE(panel->isVisible());  // shown on a later turn
  ASSERT_TRUE(spinUntil([&] { return panel->isVisible(); }));
  EXPECT_TRUE(sink.contains("nuvro-app: telemetry disclosure presented"));
  EXPECT_EQ(str(panel->windowTitle()), "Help improve Nuvro");
  EXPECT_FALSE(panel->windowFlags().testFlag(Qt::WindowCloseButtonHint));
  panel->close();  // no close control: a window manager's close does not answer
  EXPECT_TRUE(panel->isVisible());

  TelemetryDisclosure::presentIfNeeded(model, [&] { ++second; });
  ASSERT_TRUE(spinUntil([&] { return second == 1; }));
  EXPECT_EQ(TelemetryDisclosure::activePanel(), panel);  // no second panel

  QPushButton* send = nullptr;
  for (QPushButton* b : panel->findChildren<QPushButton*>()) {
    if (str(b->text()) == "Send diagnostics") send = b;
  }
  ASSERT_NE(send, nullptr);
  EXPECT_TRUE(send->isDefault());
  QTest::mouseClick(send, Qt::LeftButton);
  EXPECT_EQ(model.calls, (std::vector<std::string>{"setTelemetryEnabled true"}));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);  // only the first call's dismissal runs for the panel
  EXPECT_EQ(TelemetryDisclosure::activePanel(), nullptr);
  EXPECT_TRUE(sink.contains("nuvro-app: telemetry disclosure dismissed"));
}

}  // namespace
}  // namespace nv::shell

namespace nv::shell {
namespace {

// The mean lightness of the opaque pixels of the tray icon as the panel would draw it.
int trayIconLightness(QSystemTrayIcon* tray) {
  const QImage image = tray->icon().pixmap(22, 22).toImage();
  long sum = 0, n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() < 200) continue;
      sum += c.lightness();
      ++n;
    }
  }
  return n == 0 ? -1 : int(sum / n);
}

// A template image: the icon takes the panel's foreground of the desktop's scheme and follows a
// change of it.
TEST_F(ControllerFixture, TrayIconIsDrawnInThePanelsForegroundAndFollowsASchemeChange) {
  const QPalette before = QApplication::palette();
  QApplication::setPalette(appPalette(ColorScheme::Dark));
  spin();
  EXPECT_GT(trayIconLightness(menu->trayIcon()), 200) << "light on a dark panel";
  QApplication::setPalette(appPalette(ColorScheme::Light));
  spin();
  const int light = trayIconLightness(menu->trayIcon());
  EXPECT_GE(light, 0);
  EXPECT_LT(light, 60) << "dark on a light panel";
  QApplication::setPalette(before);
  spin();
}

TEST(Appearance, TheDesktopsSchemeDecidesAndBothPalettesKeepTheBrandAndContrast) {
  if (portalColorScheme()) GTEST_SKIP() << "a desktop portal states the scheme here";
  struct Case {
    QColor platformWindow;
    ColorScheme expected;
  };
  for (const Case& c :
       {Case{QColor(239, 239, 239), ColorScheme::Light},
        Case{QColor(255, 255, 255), ColorScheme::Light},
        Case{QColor(53, 53, 53), ColorScheme::Dark}, Case{QColor(20, 22, 30), ColorScheme::Dark}}) {
    QPalette platform;
    platform.setColor(QPalette::Window, c.platformWindow);
    EXPECT_EQ(desktopColorScheme(platform), c.expected) << c.platformWindow.name().toStdString();
  }
  for (ColorScheme scheme : {ColorScheme::Light, ColorScheme::Dark}) {
    const QPalette p = appPalette(scheme);
    EXPECT_EQ(p.color(QPalette::Highlight), toQColor(kNuvroTeal));
    EXPECT_EQ(p.color(QPalette::Link), toQColor(kNuvroTeal));
    for (auto [fg, bg] : {std::pair(QPalette::WindowText, QPalette::Window),
                          std::pair(QPalette::Text, QPalette::Base),
                          std::pair(QPalette::ButtonText, QPalette::Button)}) {
      EXPECT_GT(std::abs(p.color(fg).lightness() - p.color(bg).lightness()), 150)
          << "role " << int(fg) << " in scheme " << int(scheme);
    }
    EXPECT_EQ(p.color(QPalette::Window).lightness() < 128, scheme == ColorScheme::Dark);
  }
}

}  // namespace
}  // namespace nv::shell

namespace nv::shell {
namespace {

// No tray host (as offscreen): the controls are a normal window shown at launch, the log says
// so, and a later launch brings Settings forward, or the wizard when it is up.
TEST(ControllerWithoutTray, ControlsInAWindowAndALaterLaunchOpensSettingsOrTheWizard) {
  if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this platform has a tray";
  FakeShellModel model;
  FakeLoginItem login;
  ShellEnvironment env;
  env.loginItem = &login;
  env.onboarding = [](ShellModel&, std::function<void()>, QWidget* parent) {
    return new QPushButton("Later", parent);
  };
  nv::log::MemorySink sink(true);
  MenuBarController menu(model, std::move(env));
  EXPECT_FALSE(menu.hasTray());
  EXPECT_EQ(menu.popover()->windowType(), Qt::Window) << "not a popup no icon could reopen";
  EXPECT_TRUE(sink.contains("nuvro-app: no system tray here; the controls open in a window"));

  menu.presentControlsWithoutTray();
  EXPECT_TRUE(menu.popover()->isVisible());
  EXPECT_EQ(model.count("refreshMic"), 1u);
  menu.presentControlsWithoutTray();  // already up: stays
  EXPECT_TRUE(menu.popover()->isVisible());

  menu.presentFromAnotherLaunch();
  ASSERT_NE(menu.settingsWindow(), nullptr);
  EXPECT_TRUE(menu.settingsWindow()->isVisible());

  model.onNeedsOnboarding();
  ASSERT_NE(menu.onboardingWindow(), nullptr);
  EXPECT_FALSE(menu.settingsWindow()->isVisible()) << "the wizard closes Settings";
  menu.presentFromAnotherLaunch();
  EXPECT_TRUE(menu.onboardingWindow()->isVisible());
  EXPECT_FALSE(menu.settingsWindow()->isVisible()) << "the wizard, not Settings, comes forward";
  menu.closeOnboarding();
  spin();
}

}  // namespace
}  // namespace nv::shell
