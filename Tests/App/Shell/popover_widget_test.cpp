// The popover's widgets against a fake model: what the user's clicks, drags and picks send, that
// model updates send nothing back, and what shows for the model's states.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTest>

#include "App/Shell/InputDevicePicker.h"
#include "App/Shell/PopoverWidget.h"
#include "App/Shell/StatusPill.h"
#include "App/Shell/TroubleButton.h"
#include "FakeShellModel.h"
#include "qt_test_support.h"

namespace nv::shell {
namespace {

using test::shown;
using test::str;

// The view is declared last, so it is destroyed first, while the model it was given and the
// members its closures write to still exist.
struct PopoverFixture : ::testing::Test {
  FakeShellModel model;
  // One entry for each request to open Settings; nullopt means that no tab was named.
  std::vector<std::optional<SettingsTab>> settingsCalls;
  int quits = 0;
  std::unique_ptr<PopoverWidget> view;

  void SetUp() override {
    // The state is filled in before the view is built, so the view starts from it without a
    // publish. "Ready" is a label with a hint, which the tests on the hint rely on.
    model.state.status = {StatusDot::green, "Ready", true};
    model.state.inputDevices = {{"", "System default"}, {"usb-1", "USB Mic"}, {"bt-2", "Headset"}};
    view = std::make_unique<PopoverWidget>(
        model, [this](std::optional<SettingsTab> tab) { settingsCalls.push_back(tab); },
        [this] { ++quits; });
    view->show();
    // Lets the show and layout events run, so that the clicks and geometry reads in the tests meet
    // a laid-out widget.
    QApplication::processEvents();
  }
  const PopoverWidget::Parts& p() const { return view->parts(); }
};

TEST_F(PopoverFixture, FlippingTheSwitchSendsOneCallAndAModelUpdateSendsNone) {
  ASSERT_TRUE(p().master->isChecked());
  QTest::mouseClick(p().master, Qt::LeftButton);
  // Comparing the whole list also catches an extra call, not just a missing one.
  EXPECT_EQ(model.calls, (std::vector<std::string>{"setMaster false"}));

  // The model answers with its new state: the switch, slider and hint follow, no call goes back.
  model.clearCalls();
  model.state.masterEnabled = false;
  model.state.status = {StatusDot::grey, "Off", true};
  model.publish();
  // The message is evaluated only when the check fails, that is when the list has an entry, so
  // front() is never called on an empty one.
  EXPECT_TRUE(model.calls.empty()) << model.calls.front();
  EXPECT_FALSE(p().master->isChecked());
  EXPECT_EQ(str(p().hint->text()), "Your microphone passes through untouched.");
  EXPECT_FALSE(p().slider->isEnabled());
  // With the switch off and no trouble, the slider alone is dimmed to 0.4; the value asked for and
  // the value drawn must agree.
  EXPECT_DOUBLE_EQ(view->sliderOpacity(), 0.4);
  EXPECT_DOUBLE_EQ(view->drawnSliderOpacity(), 0.4);
  EXPECT_EQ(str(p().percent->text()), "80%");
  EXPECT_EQ(p().pill->view().label, "Off");
}

TEST_F(PopoverFixture, EachStepOfASliderDragIsOneStrengthCall) {
  // Drag the knob from the left end to the right end in small steps with the mouse held.
  QStyleOptionSlider opt;
  // initFrom() copies only what any widget has, such as its rectangle and state. The range and
  // position must be set by hand, or the style would compute the knob's place for another value
  // and the press could miss it.
  opt.initFrom(p().slider);
  opt.orientation = Qt::Horizontal;
  opt.minimum = p().slider->minimum();
  opt.maximum = p().slider->maximum();
  opt.sliderPosition = opt.sliderValue = p().slider->value();
  const QRect handle = p().slider->style()->subControlRect(QStyle::CC_Slider, &opt,
                                                           QStyle::SC_SliderHandle, p().slider);
  QPoint at = handle.center();
  QTest::mousePress(p().slider, Qt::LeftButton, {}, at);
  int moves = 0;
  // The pointer first goes left to the zero end, then the next loop crosses the full width in
  // steps of 5 pixels. With a width of 243 the last move is at 240 and the release at 243.
  for (int x = at.x(); x >= 0; x -= 5, ++moves) QTest::mouseMove(p().slider, QPoint(x, at.y()));
  for (int x = 0; x <= p().slider->width(); x += 5, ++moves)
    QTest::mouseMove(p().slider, QPoint(x, at.y()));
  QTest::mouseRelease(p().slider, Qt::LeftButton, {}, QPoint(p().slider->width(), at.y()));

  // Besides asking for fine steps, this stops the test before min_element() and back() are used on
  // an empty list.
  ASSERT_GE(model.strengths.size(), 20u);
  // The two counts are equal only if the drag sent nothing but strength calls.
  EXPECT_EQ(model.count("setStrength"), model.calls.size());
  // Every call is one distinct position: no two equal neighbours, nothing coalesced or repeated.
  for (size_t i = 1; i < model.strengths.size(); ++i)
    EXPECT_NE(model.strengths[i], model.strengths[i - 1]);
  // The smallest value proves that the left end was reached; the last one proves that the drag
  // finished at the right end.
  EXPECT_DOUBLE_EQ(*std::min_element(model.strengths.begin(), model.strengths.end()), 0.0);
  EXPECT_DOUBLE_EQ(model.strengths.back(), 36.0);
  for (double db : model.strengths) {
    EXPECT_GE(db, 0.0);
    EXPECT_LE(db, 36.0);
  }
}

TEST_F(PopoverFixture, KeyboardStepsAreStrengthCallsAndTheStoredValueRedrawsWithoutEcho) {
  // Starting from zero makes each expected value below a plain sum of the steps taken.
  model.state.strengthDb = 0.0;
  model.publish();
  ASSERT_TRUE(model.calls.empty());
  p().slider->setFocus();
  // 1 % of the range per arrow key, 10 % per page key.
  for (int i = 0; i < 3; ++i) QTest::keyClick(p().slider, Qt::Key_Right);
  ASSERT_EQ(model.strengths.size(), 3u);
  // Three steps of 1 % on a 36 dB range: 0.03 * 36 = 1.08 dB. The test publishes nothing between
  // the keys, so the steps add up in the slider itself.
  EXPECT_NEAR(model.strengths[2], 3 * 0.01 * 36.0, 1e-9);
  QTest::keyClick(p().slider, Qt::Key_PageUp);
  ASSERT_EQ(model.strengths.size(), 4u);
  // The page key adds 10 % to the 3 % already there: 0.13 * 36 = 4.68 dB. The left arrow then
  // takes one step back, to 4.32 dB.
  EXPECT_NEAR(model.strengths[3], 0.13 * 36.0, 1e-9);
  QTest::keyClick(p().slider, Qt::Key_Left);
  EXPECT_NEAR(model.strengths.back(), 0.12 * 36.0, 1e-9);
  model.clearCalls();
  // 28.8 has to stay last, because the checks after the loop read what it leaves: 28.8 / 36 = 0.8,
  // shown as 80 %. That is slider value 800, so one unit is a tenth of a percent.
  for (double db : {50.0, -5.0, 36.0, 0.0, 28.8}) {  // out-of-range stored values clamp to the ends
    model.state.strengthDb = db;
    model.publish();
  }
  EXPECT_TRUE(model.calls.empty());
  EXPECT_EQ(str(p().percent->text()), "80%");
  EXPECT_EQ(p().slider->value(), 800);
}

TEST_F(PopoverFixture, PickingAMicrophoneSendsItsUidAndAnUnpluggedSelectionSelectsNothing) {
  EXPECT_EQ(p().picker->currentIndex(), 0);  // empty uid: "System default"
  EXPECT_EQ(str(p().picker->itemText(0)), "System default");
  p().picker->setFocus();
  QTest::keyClick(p().picker, Qt::Key_Down);
  // One step down from row 0 lands on "USB Mic"; the model is sent the uid, not the name shown.
  EXPECT_EQ(model.calls, (std::vector<std::string>{"selectInput usb-1"}));

  model.clearCalls();
  model.state.selectedInputUID = "gone";
  model.publish();
  // An unknown uid clears the selection instead of falling back to "System default", and sends
  // nothing, so the user's stored choice is not overwritten.
  EXPECT_EQ(p().picker->currentIndex(), -1);
  EXPECT_TRUE(model.calls.empty());
}

TEST_F(PopoverFixture, TroubleDimsTheControlsButLeavesThemWorkingAndShowsTheRightRemedy) {
  struct Row {
    DaemonTrouble trouble;
    bool install, start;
  };
  // A service that doesn't respond gets neither remedy button; diagnostics is offered in all three
  // cases.
  for (const Row& r : std::vector<Row>{{DaemonTrouble::driverNotInstalled, true, false},
                                       {DaemonTrouble::serviceNotRunning, false, true},
                                       {DaemonTrouble::serviceNotResponding, false, false}}) {
    model.state.daemonTrouble = r.trouble;
    model.publish();
    EXPECT_TRUE(shown(p().banner));
    EXPECT_EQ(shown(p().installDriver), r.install);
    EXPECT_EQ(shown(p().startService), r.start);
    EXPECT_TRUE(shown(p().runDiagnostics));
    // The label is still "Ready", which shows a hint when there is no trouble, so it is the
    // trouble that hides it here.
    EXPECT_FALSE(shown(p().hint));  // no hint whatever the label
    EXPECT_DOUBLE_EQ(view->controlsOpacity(), 0.6);
    for (double drawn : view->drawnBlockOpacities()) EXPECT_DOUBLE_EQ(drawn, 0.6);
    // The master switch is on, so the slider has no dimming of its own and is drawn at the block's
    // 0.6.
    EXPECT_DOUBLE_EQ(view->drawnSliderOpacity(), 0.6);
    EXPECT_TRUE(p().controls->isEnabled());
  }
  model.clearCalls();
  // The last row's trouble is still in force, so this click goes to dimmed controls.
  QTest::mouseClick(p().master, Qt::LeftButton);  // still responds
  EXPECT_EQ(model.calls, (std::vector<std::string>{"setMaster false"}));

  model.state.daemonTrouble.reset();
  model.publish();
  EXPECT_FALSE(shown(p().banner));
  EXPECT_DOUBLE_EQ(view->controlsOpacity(), 1.0);
}

TEST_F(PopoverFixture, BannerButtonsNavigateOrStartTheService) {
  model.state.daemonTrouble = DaemonTrouble::driverNotInstalled;
  model.publish();
  QTest::mouseClick(p().installDriver, Qt::LeftButton);
  QTest::mouseClick(p().runDiagnostics, Qt::LeftButton);
  // The order follows the clicks: the driver button leads to Advanced, diagnostics to Audio.
  EXPECT_EQ(settingsCalls,
            (std::vector<std::optional<SettingsTab>>{SettingsTab::Advanced, SettingsTab::Audio}));
  EXPECT_TRUE(model.calls.empty());  // "Install driver" in the popover only navigates

  model.state.daemonTrouble = DaemonTrouble::serviceNotRunning;
  model.publish();
  QTest::mouseClick(p().startService, Qt::LeftButton);
  EXPECT_EQ(model.calls, (std::vector<std::string>{"startService"}));
  model.state.startingService = true;
  model.publish();
  EXPECT_EQ(str(p().startService->text()), "Starting\u2026");
  EXPECT_FALSE(p().startService->isEnabled());
  // The button is disabled now, so Qt drops the click and the count stays at the one call made
  // before.
  QTest::mouseClick(p().startService, Qt::LeftButton);
  EXPECT_EQ(model.count("startService"), 1u);
}

TEST_F(PopoverFixture, FooterButtonsCallTheirClosuresOnly) {
  QTest::mouseClick(p().settings, Qt::LeftButton);
  QTest::mouseClick(p().quit, Qt::LeftButton);
  // Must stop the test on failure, since the next line indexes the first entry.
  ASSERT_EQ(settingsCalls.size(), 1u);
  EXPECT_FALSE(settingsCalls[0].has_value());  // never a tab
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(model.calls.empty());
}

TEST_F(PopoverFixture, HiddenRowsTakeNoRoom) {
  // "Active" has no hint, so the base height is measured with none of the optional rows showing.
  model.state.status = {StatusDot::green, "Active", true};
  model.publish();
  test::spin();
  const int base = view->sizeHint().height();
  struct Row {
    const char* what;
    std::function<void(ShellSnapshot&)> set;
  };
  const std::vector<Row> rows = {
      {"pinned warning", [](ShellSnapshot& s) { s.inputPinnedUnavailable = true; }},
      {"update row",
       [](ShellSnapshot& s) { s.updateState = UpdateState::available("1.4", false); }},
      {"system line",
       [](ShellSnapshot& s) { s.updateSystemBanner = "Update package not trusted"; }},
      {"banner", [](ShellSnapshot& s) { s.daemonTrouble = DaemonTrouble::serviceNotRunning; }},
      {"hint",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::green, "Ready", true};
       }},
  };
  for (const Row& r : rows) {
    // The copy is put back after each row, so that only one row differs from the base at a time.
    const ShellSnapshot saved = model.state;
    r.set(model.state);
    model.publish();
    // Layout changes are handled through posted events; the size hint is read only after those
    // have run.
    test::spin();
    // With a base of 300 pixels, a row must bring the height above 308, and hiding it must bring
    // back exactly 300.
    EXPECT_GT(view->sizeHint().height(), base + 8) << r.what;
    model.state = saved;
    model.publish();
    test::spin();
    EXPECT_EQ(view->sizeHint().height(), base) << r.what << " left room behind";
  }
}

TEST_F(PopoverFixture, NoticesShowTheirRowAndTheViewLinkChecksForUpdates) {
  model.state.updateState = UpdateState::available("1.4.0", true);
  model.state.updateSystemBanner =
      "A newer version (1.5) is already installed. Use Settings \u2192 Install / Repair driver.";
  model.publish();
  EXPECT_EQ(str(p().noticeText->text()), "Update 1.4.0 available (includes driver)");
  EXPECT_EQ(str(p().noticeDetail->text()), "May ask for admin approval.");
  EXPECT_EQ(str(p().noticeIcon->property("symbol").toString()), "arrow.down.circle");
  EXPECT_TRUE(shown(p().viewLink));
  // The system line shows together with the update notice; neither replaces the other.
  EXPECT_TRUE(shown(p().systemLine));
  QTest::mouseClick(p().viewLink, Qt::LeftButton);
  // The link only starts a check for updates; it installs nothing itself.
  EXPECT_EQ(model.calls, (std::vector<std::string>{"checkForUpdates"}));

  // An update error reuses the notice row with another icon, without the link and the detail line,
  // as there is no update to view.
  model.state.updateState = UpdateState::error("Update package not trusted");
  model.publish();
  EXPECT_FALSE(shown(p().viewLink));
  EXPECT_FALSE(shown(p().noticeDetail));
  EXPECT_EQ(str(p().noticeIcon->property("symbol").toString()), "exclamationmark.circle");
}

TEST_F(PopoverFixture, PillShowsTheStatusAndItsAccessibleName) {
  model.state.status = {StatusDot::amber, "Passthrough", true};
  model.publish();
  EXPECT_EQ(str(p().pill->accessibleName()), "Status: Passthrough");
  EXPECT_EQ(p().pill->view().color, kSystemOrange);
  // The hint depends on the label: "Ready" and "Off" have one, "Passthrough" and "Active" do not.
  EXPECT_FALSE(shown(p().hint));
}

TEST(InputDevicePicker, EqualListsKeepTheMenuAndEveryChoiceReportsItsUid) {
  InputDevicePicker picker;
  std::vector<std::string> picks;
  auto onPick = [&](const std::string& uid) { picks.push_back(uid); };
  picker.update({}, "", onPick);
  EXPECT_EQ(picker.menuBuilds(), 0);  // an empty list equals the empty menu
  EXPECT_EQ(picker.currentIndex(), -1);

  // Two devices share the name "Mic", so only the uid can tell which one is selected or picked.
  std::vector<InputDevice> devices{{"", "System default"}, {"a", "Mic"}, {"b", "Mic"}};
  picker.update(devices, "", onPick);
  // Only the selection changes here, which moves the current index to 2 without building the menu
  // again.
  picker.update(devices, "b", onPick);
  EXPECT_EQ(picker.menuBuilds(), 1);
  EXPECT_EQ(picker.currentIndex(), 2);
  // The uids stay the same, but a changed name makes the lists unequal, so the menu is built a
  // second time.
  devices[1].name = "Mic (USB)";
  picker.update(devices, "b", onPick);
  EXPECT_EQ(picker.menuBuilds(), 2);
  EXPECT_TRUE(picks.empty());  // updates never report

  // The user picks the selected item again, then the other "Mic": each reports its own uid.
  picker.activated(2);
  // setCurrentIndex() doesn't emit activated(), which Qt keeps for the user's choices, so the test
  // emits it itself on the next line.
  picker.setCurrentIndex(1);
  picker.activated(1);
  EXPECT_EQ(picks, (std::vector<std::string>{"b", "a"}));
  // The latest update's callback is the one that receives a pick.
  std::vector<std::string> later;
  // The selection and callback change while the list stays equal; the new callback must take over
  // even when the menu is kept.
  picker.update(devices, "a", [&](const std::string& uid) { later.push_back(uid); });
  picker.activated(0);
  EXPECT_EQ(later, (std::vector<std::string>{""}));
  EXPECT_EQ(picks.size(), 2u);
}

TEST(TroubleButton, InstallDriverInstallsDirectlyAndNoRemedyDrawsNothing) {
  FakeShellModel model;
  // The host is declared before its two children, so they are destroyed first and leave its child
  // list. In the reverse order the host would try to delete these stack objects.
  QWidget host;
  TroubleButton install(model, DaemonTroubleAction::installDriver, true, &host);
  TroubleButton none(model, DaemonTroubleAction::noRemedy, false, &host);
  model.state.installing = true;
  model.publish();
  EXPECT_TRUE(install.isEnabled());  // the model ignores it during an install
  QTest::mouseClick(&install, Qt::LeftButton);
  // This button asks the model to install at once, whereas the popover's "Install driver" only
  // opens Settings.
  EXPECT_EQ(model.calls, (std::vector<std::string>{"installOrRepairDriver false"}));
  EXPECT_FALSE(shown(&none));
}

}  // namespace
}  // namespace nv::shell
