// Every window of the app on a small screen at scale 2 (run under xvfb-run at 1280 x 800 with
// QT_SCALE_FACTOR=2: 640 x 400 logical pixels): the wizard, each Settings tab, the microphone
// prompt and the crash-report question lie on the screen with their buttons, and the wizard's
// tallest page scrolls between its header and footer.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "App/Diagnostics/ABPreviewControls.h"
#include "App/Diagnostics/DiagnosticsView.h"
#include "App/Onboarding/OnboardingView.h"
#include "App/Shell/MenuBarController.h"
#include "App/Shell/TelemetryDisclosure.h"
#include "FakeOnboardingModel.h"
#include "FakePanelModel.h"
#include "FakeShellModel.h"
#include "qt_test_support.h"

namespace nv::app {
namespace {

using shell::test::spin;
using shell::test::spinUntil;
using shell::test::str;

// Logical pixels, so 1280 x 800 at scale 2 gives at most 640 x 400. Space that a panel or dock
// reserves is left out.
QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// The widget's rectangle on the screen, in logical pixels.
QRect onScreen(const QWidget* w) { return {w->mapToGlobal(QPoint(0, 0)), w->size()}; }

::testing::AssertionResult liesOnScreen(const QWidget* w, const std::string& what) {
  // A top-level window is measured with its frame, so a title bar pushed off the screen fails as
  // well. A child widget has no frame and is mapped to global coordinates instead.
  const QRect r = w->isWindow() ? w->frameGeometry() : onScreen(w);
  // Touching the edge counts as inside: with 400 pixels available from y 0, a window 400 high
  // passes at y 0 and fails at y 1.
  if (available().contains(r)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << what << " at " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height()
         << " is not within the screen's " << available().width() << "x" << available().height();
}

// The label must match the whole text. A button on a hidden page is passed over, since isVisible()
// is false when an ancestor is hidden; null means that no visible button has the label.
QPushButton* visibleButton(QWidget* window, const std::string& label) {
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    if (str(b->text()) == label && b->isVisible()) return b;
  }
  return nullptr;
}

// The fakes are declared before the menu because the factories below capture the fixture and hand
// its members to the views by reference. They have to outlive every window the menu opens.
struct SmallScreen : ::testing::Test {
  shell::FakeShellModel shellModel;
  shell::FakeLoginItem login;
  test::FakeOnboardingModel wizard;
  test::FakePanelModel panels;
  std::unique_ptr<shell::MenuBarController> menu;

  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs, with a null menu.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under an X server (xvfb-run)";
    // On a taller screen the windows could fit without proving anything, so the test refuses to
    // run there.
    ASSERT_LE(available().height(), 400) << "run at 1280x800 with QT_SCALE_FACTOR=2";
    shell::ShellEnvironment env;
    // A plain pointer to the fixture's member, which is why the menu is destroyed first.
    env.loginItem = &login;
    env.panels.preview = [this](shell::ShellModel&, QWidget* parent) -> QWidget* {
      return new ABPreviewControls(panels, parent);
    };
    env.panels.diagnostics = [this](shell::ShellModel&, QWidget* parent) -> QWidget* {
      return new DiagnosticsView(panels, parent);
    };
    env.onboarding = [this](shell::ShellModel&, std::function<void()> onLater,
                            QWidget* parent) -> QWidget* {
      // The wizard gets factories, not finished widgets, so each panel is built under the parent
      // the wizard passes in.
      OnboardingPanels p;
      p.diagnostics = [this](QWidget* w) { return new DiagnosticsView(panels, w); };
      p.preview = [this](QWidget* w) { return new ABPreviewControls(panels, w); };
      return new OnboardingView(wizard, std::move(onLater), p, parent);
    };
    menu = std::make_unique<shell::MenuBarController>(shellModel, std::move(env));
  }
  void TearDown() override {
    // The menu goes while the fakes still exist, and the event loop then runs so that work it left
    // queued finishes before they are destroyed.
    menu.reset();
    spin();
  }
};

TEST_F(SmallScreen, TheWizardAndItsFooterLieOnTheScreenAndItsPageScrolls) {
  struct Case {
    OnboardingStep step;
    bool replay;
    std::vector<std::string> footer;
  };
  const Case cases[] = {
      {OnboardingStep::installDriver, false, {"Later"}},
      {OnboardingStep::audioTest, false, {"Later"}},
      {OnboardingStep::ready, false, {"Later", "Finish setup"}},
      {OnboardingStep::microphonePermission, true, {"Later", "Next \u2192"}},
  };
  for (const Case& c : cases) {
    // Names the step in each failure of this round, since all cases share the same assertions.
    SCOPED_TRACE(std::string(rawValue(c.step)));
    OnboardingSnapshot s;
    s.step = c.step;
    s.replay = c.replay;
    s.inputDevices = {DefaultInputDevice::system()};
    // Set before the wizard is presented, because nothing tells the view of a later change in this
    // test.
    wizard.state = s;
    menu->presentOnboarding();
    QWidget* window = menu->onboardingWindow();
    ASSERT_NE(window, nullptr);
    // X maps windows asynchronously, so positions mean little until the window is exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    spin();
    EXPECT_TRUE(liesOnScreen(window, "the wizard"));
    for (const std::string& label : c.footer) {
      QPushButton* b = visibleButton(window, label);
      // Fatal, because the next line would otherwise measure a null button.
      ASSERT_NE(b, nullptr) << label;
      EXPECT_TRUE(liesOnScreen(b, label));
    }
    auto* scroll = window->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(liesOnScreen(scroll, "the page"));
    // A picture of what the user sees on that screen, for people to look at.
    QDir().mkpath(NUVRO_SCREENSHOT_DIR);
    window->grab().save(QString(NUVRO_SCREENSHOT_DIR) + "/small-screen-wizard-" +
                        QString::fromStdString(std::string(rawValue(c.step))) +
                        (c.replay ? "-replay" : "") + "@2x.png");
    // The maximum is the content height beyond the viewport: 500 pixels in a viewport of 300 give
    // 200, and a page that fits gives 0. Only this step is required to overflow.
    if (c.step == OnboardingStep::audioTest) {
      EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the tall page scrolls";
    }
    // Closed in each round so that the next case is presented afresh with its own state.
    menu->closeOnboarding();
    spin();
  }
}

TEST_F(SmallScreen, SettingsTabsThePromptAndTheCrashReportQuestionLieOnTheScreen) {
  for (shell::SettingsTab tab : shell::kSettingsTabs) {
    menu->openSettings(tab);
    QMainWindow* window = menu->settingsWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    spin();
    // The window title tells the tabs apart, both in a failure message and, in lower case, in the
    // picture's file name.
    EXPECT_TRUE(liesOnScreen(window, "Settings " + str(window->windowTitle())));
    window->grab().save(QString(NUVRO_SCREENSHOT_DIR) + "/small-screen-settings-" +
                        window->windowTitle().toLower() + "@2x.png");
  }
  menu->settingsWindow()->close();

  menu->presentMicPrompt();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu->micPromptWindow()));
  EXPECT_TRUE(liesOnScreen(menu->micPromptWindow(), "the microphone prompt"));

  shellModel.state.telemetryUndecided = true;
  // The callback holds a reference to this local, so the test answers the question and waits for
  // the callback before it returns.
  bool dismissed = false;
  shell::TelemetryDisclosure::presentIfNeeded(shellModel, [&] { dismissed = true; });
  // The panel may not exist yet when presentIfNeeded returns, so both its existence and its
  // visibility are polled.
  ASSERT_TRUE(spinUntil([] {
    QWidget* p = shell::TelemetryDisclosure::activePanel();
    return p != nullptr && p->isVisible();
  }));
  QWidget* panel = shell::TelemetryDisclosure::activePanel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
  EXPECT_TRUE(liesOnScreen(panel, "the crash-report question"));
  for (const char* label : {"Don't send", "Send diagnostics"}) {
    QPushButton* b = visibleButton(panel, label);
    ASSERT_NE(b, nullptr) << label;
    EXPECT_TRUE(liesOnScreen(b, label));
  }
  // The loop above has already asserted that this button exists, so the result is used without
  // another check.
  visibleButton(panel, "Don't send")->click();
  EXPECT_TRUE(spinUntil([&] { return dismissed; }));
}

}  // namespace
}  // namespace nv::app
