// The wizard window as widgets, offscreen: Return and Escape, the audio-in-use confirmation,
// leaving the audio test resets the A/B preview, the slider and the pop-up write through at once
// without the step being rebuilt under them, and a picture of every step in
// <build>/screenshots/onboarding-*.png.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <map>

#include "App/Diagnostics/ABPreviewControls.h"
#include "App/Diagnostics/DiagnosticsView.h"
#include "App/Onboarding/OnboardingView.h"
#include "App/Shell/InputDevicePicker.h"
#include "FakeOnboardingModel.h"
#include "FakePanelModel.h"
#include "picture_contents.h"
#include "qt_test_support.h"

#ifndef NUVRO_SCREENSHOT_DIR
#error "NUVRO_SCREENSHOT_DIR names the folder for the pictures"
#endif

namespace nv::app {
namespace {

using S = OnboardingStep;
using shell::test::spin;
using shell::test::str;
using test::FakeOnboardingModel;

// Every check is a pass, because the report picture is recognised by the text "All checks passed".
// One check with another status would change that summary.
DiagnosticsReport sampleReport() {
  DiagnosticsReport r{"nuvro.diagnostics/1", "2026-12-18T02:30:00Z", "pass", {}, {}};
  r.checks = {
      {"mic_live", "Microphone", "pass", "Peak level -23 dBFS over 2 s from Built-in Microphone."},
      {"driver", "Nuvro driver", "pass", "Nuvro Microphone is present."},
      {"broker", "Audio broker", "pass", "The rings are attached."},
      {"models", "Models", "pass", "Nuvro Wiener (built-in) loads and runs."},
      {"preset_ready", "Selected preset", "pass", "wiener is ready."},
  };
  r.system = {"12", "Debian GNU/Linux 12", "wiener", "0.1.0"};
  return r;
}

// The wizard as the shell hosts it: 520 x 640, the panels on the fake panel model.
struct Wizard {
  // The view and its panels refer to both models, so the models are declared before it: members
  // are destroyed in reverse order, and the view has to go first.
  FakeOnboardingModel model;
  test::FakePanelModel panels;
  // Counts calls of the Later callback, which is how a test sees that a key did not defer the
  // wizard.
  int laters = 0;
  std::unique_ptr<OnboardingView> view;

  explicit Wizard(const OnboardingSnapshot& s) {
    // Set before the view is built, so the first drawing already shows the wanted state and no
    // step change happens on the way.
    model.state = s;
    OnboardingPanels p;
    // The factories capture this, so a Wizard has to stay where it was constructed. The panels
    // come from a plain new because the Qt parent passed in deletes them.
    p.diagnostics = [this](QWidget* parent) { return new DiagnosticsView(panels, parent); };
    p.preview = [this](QWidget* parent) { return new ABPreviewControls(panels, parent); };
    view = std::make_unique<OnboardingView>(
        model, [this] { ++laters; }, p);
    view->resize(520, 640);
    view->show();
    spin();
  }
  // Searches the whole widget tree and skips buttons hidden inside the window. Returns nullptr
  // when no label matches, so a caller that dereferences the result relies on the button being
  // shown.
  QPushButton* button(const std::string& label) const {
    for (QPushButton* b : view->findChildren<QPushButton*>()) {
      if (str(b->text()) == label && b->isVisibleTo(view.get())) return b;
    }
    return nullptr;
  }
};

// Two devices, so that the picker has something to switch to: index 0 is the system default, index
// 1 the headset with the id "usb-1".
OnboardingSnapshot at(S step) {
  OnboardingSnapshot s;
  s.step = step;
  s.inputDevices = {DefaultInputDevice::system(), {"usb-1", "USB Headset"}};
  return s;
}

TEST(OnboardingViewWidget, ReturnPressesTheStepsButtonInSetupAndNextInReplay) {
  struct Case {
    S step;
    bool replay;
    // What the fake model logs, in order. The number after "install" tells the two ways of
    // installing apart: 0 from the step's button, 1 after "Install now anyway".
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {S::installDriver, false, {"install 0"}},
      {S::installDriver, true, {"next"}},
      {S::microphonePermission, false, {"request"}},
      {S::microphonePermission, true, {"next"}},
      {S::microphoneAndStrength, false, {"continueMic"}},
      {S::ready, false, {"finish"}},
      {S::ready, true, {"finish"}},
  };
  for (const Case& c : cases) {
    OnboardingSnapshot s = at(c.step);
    s.replay = c.replay;
    Wizard w(s);
    // From a focused child, the key travels up to the window.
    QWidget* target = w.view->findChild<QSlider*>();
    // Only the microphone step has a slider; on the other steps the key goes straight to the
    // window.
    QTest::keyClick(target ? target : w.view.get(), Qt::Key_Return);
    // Sent after Return to the same window. The expected list holds a single entry, so anything
    // Escape triggered would show up as an extra one.
    QTest::keyClick(w.view.get(), Qt::Key_Escape);
    EXPECT_EQ(w.model.actions, c.actions) << rawValue(c.step) << " replay=" << c.replay;
    EXPECT_EQ(w.laters, 0) << "Escape neither defers nor closes";
    EXPECT_TRUE(w.view->isVisible());
  }
}

TEST(OnboardingViewWidget, AudioInUseConfirmationCancelEscapeAndConfirm) {
  OnboardingSnapshot s = at(S::installDriver);
  Wizard w(s);
  // Raises the flag on the shared snapshot and hands back the open dialog. Answering the dialog
  // changes the model's own state, so s is read back from the model before the next call.
  auto raise = [&] {
    s.showInstallAudioActiveDialog = true;
    w.model.set(s);
    spin();
    EXPECT_FALSE(w.button("Later")->isEnabled()) << "Later is off while asking";
    QMessageBox* box = w.view->installAudioDialog();
    // Not fatal, because gtest's ASSERT macros need a function returning void and this lambda
    // returns the box. The callers assert on the result instead.
    EXPECT_NE(box, nullptr);
    if (box) {
      EXPECT_EQ(str(box->text()), kInstallAudioDialogTitle);
      EXPECT_EQ(str(box->informativeText()), kInstallAudioDialogMessage);
    }
    return box;
  };
  // The return type is spelled out because the body returns both a button pointer and nullptr,
  // from which no single type can be deduced.
  auto buttonOf = [](QMessageBox* box, const char* label) -> QAbstractButton* {
    for (QAbstractButton* b : box->buttons()) {
      if (str(b->text()) == label) return b;
    }
    return nullptr;
  };

  QMessageBox* box = raise();
  ASSERT_NE(box, nullptr);
  buttonOf(box, "Cancel")->click();
  spin();
  // "dialog 0" is the flag being lowered. With no "install" entry after it, Cancel has only closed
  // the question.
  EXPECT_EQ(w.model.actions, std::vector<std::string>{"dialog 0"}) << "Cancel installs nothing";
  EXPECT_EQ(w.view->installAudioDialog(), nullptr);
  EXPECT_TRUE(w.button("Later")->isEnabled());

  s = w.model.state;
  box = raise();
  ASSERT_NE(box, nullptr);
  QTest::keyClick(box, Qt::Key_Escape);
  spin();
  // Escape logs the same entry as Cancel, so the list grows by one "dialog 0" and nothing else.
  EXPECT_EQ(w.model.actions, (std::vector<std::string>{"dialog 0", "dialog 0"}));

  // Return takes the safe choice: nothing is installed.
  s = w.model.state;
  box = raise();
  ASSERT_NE(box, nullptr);
  // Checks the marked default as well as the key press below, so the button drawn as the default
  // and the one Return presses cannot drift apart.
  EXPECT_EQ(box->defaultButton(), buttonOf(box, "Cancel"));
  QTest::keyClick(box, Qt::Key_Return);
  spin();
  EXPECT_EQ(w.model.actions, (std::vector<std::string>{"dialog 0", "dialog 0", "dialog 0"}));

  s = w.model.state;
  box = raise();
  ASSERT_NE(box, nullptr);
  buttonOf(box, "Install now anyway")->click();
  spin();
  // Confirming lowers the flag first and installs second, and the order of the last two entries
  // pins that.
  EXPECT_EQ(w.model.actions, (std::vector<std::string>{"dialog 0", "dialog 0", "dialog 0",
                                                       "dialog 0", "install 1"}));

  // The flag lowered elsewhere closes the dialog without any action.
  s = w.model.state;
  box = raise();
  s.showInstallAudioActiveDialog = false;
  w.model.set(s);
  spin();
  EXPECT_EQ(w.view->installAudioDialog(), nullptr);
  // Still the five entries from before. If closing the dialog from outside counted as Cancel, a
  // sixth "dialog 0" would appear.
  EXPECT_EQ(w.model.actions.size(), 5u);
}

// The reset belongs to the change away from the audio test. Entering the step, or a report
// arriving while it is shown, must not trigger it, or a redraw would cut off a preview in use.
TEST(OnboardingViewWidget, LeavingTheAudioTestResetsThePreview) {
  OnboardingSnapshot s = at(S::installDriver);
  Wizard w(s);
  s.step = S::microphonePermission;
  w.model.set(s);
  EXPECT_TRUE(w.model.actions.empty()) << "other steps reset nothing";
  s.step = S::audioTest;
  w.model.set(s);
  s.hasDiagnostics = true;
  w.model.set(s);
  EXPECT_TRUE(w.model.actions.empty()) << "a redraw of the same step resets nothing";
  s.step = S::ready;
  w.model.set(s);
  EXPECT_EQ(w.model.actions, std::vector<std::string>{"resetAB"});

  // Closing the window on the audio test does the same.
  s.step = S::audioTest;
  w.model.set(s);
  // No step change happens here; hiding the window is the only cause of the second "resetAB".
  w.view->hide();
  EXPECT_EQ(w.model.actions, (std::vector<std::string>{"resetAB", "resetAB"}));
}

TEST(OnboardingViewWidget, SliderAndPickerWriteThroughAndRedrawsKeepTheStep) {
  OnboardingSnapshot s = at(S::microphoneAndStrength);
  Wizard w(s);
  auto* slider = w.view->findChild<QSlider*>();
  auto* label = w.view->findChild<QLabel*>("strengthLabel");
  ASSERT_TRUE(slider && label);
  EXPECT_EQ(str(label->text()), "Noise-removal strength \u2014 80%");
  // Placing the slider at the stored value while building the step must not count as a move by the
  // user.
  EXPECT_TRUE(w.model.actions.empty()) << "showing the stored strength writes nothing";

  slider->setValue(slider->maximum());
  slider->setValue(slider->minimum());
  // The ends of the slider are 36 and 0 dB, and each change reaches the model at once, with no
  // release or confirmation needed.
  EXPECT_EQ(w.model.actions, (std::vector<std::string>{"strength 36.000000", "strength 0.000000"}));
  // 1 % of the range per arrow key, 10 % per page key.
  w.model.actions.clear();
  slider->setFocus();
  QTest::keyClick(slider, Qt::Key_Right);
  QTest::keyClick(slider, Qt::Key_PageUp);
  // The steps add up from the minimum: 1 % of 36 dB is 0.36, then the page key brings it to 11 %,
  // which is 3.96.
  EXPECT_EQ(w.model.actions, (std::vector<std::string>{"strength 0.360000", "strength 3.960000"}));
  w.model.actions.clear();

  s.strengthDb = 4.5;
  w.model.set(s);
  // Same pointer, so the widget survived. Rebuilding the step on every strength change would
  // destroy the slider while it is being dragged.
  EXPECT_EQ(w.view->findChild<QSlider*>(), slider) << "a new strength redraws in place";
  // 4.5 of 36 dB is 12.5 %, shown rounded up to 13%.
  EXPECT_EQ(str(label->text()), "Noise-removal strength \u2014 13%");

  w.model.actions.clear();
  auto* picker = w.view->findChild<shell::InputDevicePicker*>();
  ASSERT_NE(picker, nullptr);
  picker->setCurrentIndex(1);
  // A combo box emits activated for a user's choice, not for setCurrentIndex, so the test sends
  // the signal itself.
  Q_EMIT picker->activated(1);
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(w.model.actions.empty());
  EXPECT_EQ(w.model.actions.back(), "input usb-1");
}

using shell::test::PictureContents;

// Saves the picture; returns what it shows.
PictureContents save(QWidget* w, const std::string& name) {
  // Creates missing parent folders too and succeeds when the folder already exists, so the tests
  // can run in any order.
  QDir().mkpath(NUVRO_SCREENSHOT_DIR);
  const QString path = QString(NUVRO_SCREENSHOT_DIR) + "/" +
                       shell::test::screenshotFile("onboarding-" + QString::fromStdString(name));
  spin();
  // Not fatal: if the file cannot be written, the contents are still read and compared.
  EXPECT_TRUE(w->grab().save(path, "PNG")) << path.toStdString();
  // Read from the live widget, not from the saved file.
  return PictureContents(w);
}

// What the window should show for a snapshot: its header, the step's texts and buttons, and
// the footer (the embedded panels have pictures of their own).
shell::test::Expected windowTexts(const OnboardingSnapshot& s) {
  // Uses the same view function the presentation tests check as data, so a mismatch here points at
  // the widgets rather than at the rules.
  const OnboardingWindowView v = onboardingWindowView(s);
  shell::test::Expected e;
  e.shows.push_back(v.header.title);
  // Without a step number the counter is empty, and an empty text is nothing to look for.
  if (v.header.stepNumber) e.shows.push_back(v.header.counter);
  if (v.step) {
    e.shows.push_back(v.step->title);
    if (!v.step->detail.empty()) e.shows.push_back(v.step->detail);
    for (const OnboardingItem& item : v.step->items) {
      using Kind = OnboardingItem::Kind;
      // Lists every kind without a default label, so a compiler that warns about unhandled enum
      // values will point here when a kind is added.
      switch (item.kind) {
        case Kind::button:
        case Kind::buttonRow:
          for (const OnboardingButton& b : item.buttons) e.controls.push_back({b.label, true});
          break;
        case Kind::troubleCard:
        case Kind::message:
        case Kind::successRow:
        case Kind::progressRow:
        case Kind::strength:
          e.shows.push_back(item.text);
          break;
        case Kind::completionCard:
          // Only the sentence is text on screen; the first half of the pair names a symbol.
          for (const auto& row : item.rows) e.shows.push_back(row.second);
          break;
        case Kind::microphone:
        case Kind::diagnostics:
        case Kind::divider:
        case Kind::abPreview:
          break;
      }
    }
  }
  e.controls.push_back({"Later", v.footer.laterEnabled});
  if (v.footer.forward) e.controls.push_back({v.footer.forward->label, true});
  return e;
}

TEST(OnboardingScreenshots, EveryStepAndMode) {
  struct Shot {
    const char* name;
    OnboardingSnapshot s;
    const char* about;  // the text that tells this state from the others
  };
  // Starts from the plain step and changes one field, so a state's picture differs from the step's
  // basic one for that reason alone.
  auto with = [](S step, auto change) {
    OnboardingSnapshot s = at(step);
    change(s);
    return s;
  };
  const Shot shots[] = {
      {"1-install", at(S::installDriver), "Step 1 of 5"},
      {"1-installing", with(S::installDriver, [](auto& s) { s.installing = true; }),
       "Installing driver\u2026"},
      {"1-install-failed", with(S::installDriver,
                                [](auto& s) {
                                  s.installMessage =
                                      "Install failed. See /var/log/nuvro-install.log for details.";
                                }),
       "Retry installation"},
      {"1-installed", with(S::installDriver, [](auto& s) { s.driverInstalled = true; }),
       "Driver installed"},
      {"1-repair", with(S::installDriver, [](auto& s) { s.repairOnly = true; }), "Repair Nuvro"},
      {"1-replay", with(S::installDriver, [](auto& s) { s.replay = true; }), "Next \u2192"},
      {"1-audio-in-use",
       with(S::installDriver, [](auto& s) { s.showInstallAudioActiveDialog = true; }),
       kInstallAudioDialogTitle},
      {"2-permission", at(S::microphonePermission), "Allow microphone access"},
      {"2-permission-denied",
       with(S::microphonePermission, [](auto& s) { s.microphoneAuthorization = 2; }),
       "Open Privacy Settings"},
      {"2-permission-restricted",
       with(S::microphonePermission, [](auto& s) { s.microphoneAuthorization = 1; }),
       "Microphone access is restricted on this Mac. Ask your administrator to allow Nuvro, then "
       "try again."},
      {"2-permission-allowed",
       with(S::microphonePermission, [](auto& s) { s.microphoneAuthorization = 3; }),
       "Microphone access allowed"},
      {"3-microphone", at(S::microphoneAndStrength), "Noise-removal strength \u2014 80%"},
      {"4-audio-test", at(S::audioTest),
       "Run diagnostics to check your microphone, driver, broker, and models."},
      {"4-audio-test-report", with(S::audioTest, [](auto& s) { s.hasDiagnostics = true; }),
       "All checks passed"},
      {"5-ready", at(S::ready), "Finish setup"},
  };
  // All expectations are built before any window opens, because each picture is checked against
  // its own entry with the whole set at hand.
  std::vector<shell::test::Expected> expected;
  for (const Shot& shot : shots) expected.push_back(windowTexts(shot.s));
  std::vector<const shell::test::Expected*> set;
  // The pointers lead into expected, so it must be complete by now: another push_back could move
  // its elements and leave them dangling.
  for (const auto& e : expected) set.push_back(&e);
  for (size_t i = 0; i < std::size(shots); ++i) {
    const Shot& shot = shots[i];
    SCOPED_TRACE(shot.name);
    Wizard w(shot.s);
    // hasDiagnostics only makes the wizard lay out the step as if a report existed. The report
    // itself comes from the panel model and has to be supplied separately, or "All checks passed"
    // would not appear.
    if (shot.s.hasDiagnostics) {
      DiagnosticsPanelSnapshot p;
      p.diagnostics = sampleReport();
      w.panels.set(p);
    }
    spin();
    const PictureContents picture = save(w.view.get(), shot.name);
    shell::test::expectPicture(picture, expected[i], set);
    EXPECT_TRUE(picture.shows(shot.about));
    QMessageBox* box = w.view->installAudioDialog();
    // Checked for every shot, so a dialog opening where the flag is off fails as well.
    EXPECT_EQ(box != nullptr, shot.s.showInstallAudioActiveDialog);
    if (box) {
      // The dialog is a window of its own and is not part of the wizard's grab, so it gets a
      // second picture with "-dialog" in its name.
      const PictureContents dialog = save(box, std::string(shot.name) + "-dialog");
      EXPECT_TRUE(dialog.shows(kInstallAudioDialogTitle));
      EXPECT_TRUE(dialog.shows(kInstallAudioDialogMessage));
      EXPECT_TRUE(dialog.control(kInstallAudioDialogConfirm, true));
      EXPECT_TRUE(dialog.control(kInstallAudioDialogCancel, true));
    }
  }
}

}  // namespace
}  // namespace nv::app
