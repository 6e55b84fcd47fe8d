// The shell bound to the real app model (its collaborators faked as in the model's own tests):
// status replies reach the pill and hint on the next turn, the user's gestures reach the model
// and through it the daemon client, a burst of assignments redraws once, and the uninstall
// request raises the model's flag that opens the Settings dialog.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include "../Model/model_fakes.h"
#include "App/Shell/AppModelShell.h"
#include "App/Shell/PopoverWidget.h"
#include "App/Shell/SettingsToolbar.h"
#include "App/Shell/SettingsView.h"
#include "App/Shell/StatusPill.h"
#include "FakeShellModel.h"
#include "qt_test_support.h"
#include "temp_sysroot.h"

namespace nv::shell {
namespace {

using test::spin;
using test::spinUntil;
using test::str;

class BindingTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override {
    app::AppModelEnvironment env;
    env.defaults = std::make_shared<prefs::Preferences>(app::kAppDefaultsDomain);
    env.client = client;
    env.launchControl = launch;
    env.microphone = std::make_shared<app::test::FakeMicrophone>();
    env.devices = std::make_shared<app::test::FakeDevices>();
    env.activation = std::make_shared<app::ActivationCenter>();
    env.processes = std::make_shared<app::test::FakeProcesses>();
    env.urls = std::make_shared<app::test::FakeUrls>();
    env.updater = std::make_shared<app::BasicUpdateClient>(launch);
    env.helperClient = std::make_shared<app::HelperClient>();
    env.abPlayer = std::make_shared<app::ABPreviewPlayer>();
    env.onboarding = std::make_shared<app::NullOnboardingFlow>();
    env.setCrashReporting = [](bool, const std::string&) {};
    env.plistExists = [] { return true; };
    env.clock = &clock;
    env.uid = 501;
    model = app::AppModel::create(std::move(env));
    shell = std::make_unique<AppModelShell>(model);
  }
  void TearDown() override {
    shell.reset();
    model.reset();
    launch->release();
    spin();
  }

  nv::dispatch::ManualClock clock;
  std::shared_ptr<app::test::FakeDaemonClient> client =
      std::make_shared<app::test::FakeDaemonClient>();
  std::shared_ptr<app::test::FakeLaunchControl> launch =
      std::make_shared<app::test::FakeLaunchControl>();
  std::shared_ptr<app::AppModel> model;
  std::unique_ptr<AppModelShell> shell;
};

TEST_F(BindingTest, StatusRepliesReachThePillOnTheNextTurn) {
  PopoverWidget view(
      *shell, [](auto) {}, [] {});
  model->connectDaemon();
  spin();
  client->onStatus(R"({"attached":true,"external_clients":0,"dsp_mode":"passthrough"})");
  ASSERT_TRUE(spinUntil([&] { return view.parts().pill->view().label == "Ready"; }));
  EXPECT_EQ(str(view.parts().hint->text()),
            "Choose \u201CNuvro Microphone\u201D in your call app to start.");
  client->onStatus(R"({"attached":true,"external_clients":2,"dsp_mode":"active"})");
  ASSERT_TRUE(spinUntil([&] { return view.parts().pill->view().label == "Active"; }));
}

TEST_F(BindingTest, GesturesReachTheModelAndTheDaemonWithoutEcho) {
  PopoverWidget view(
      *shell, [](auto) {}, [] {});
  view.show();
  model->connectDaemon();
  client->onStatus(R"({"attached":true,"external_clients":0,"dsp_mode":"passthrough"})");
  ASSERT_TRUE(spinUntil([&] { return view.parts().pill->view().label == "Ready"; }));
  client->clear();

  view.parts().slider->setFocus();
  for (int i = 0; i < 4; ++i) QTest::keyClick(view.parts().slider, Qt::Key_Left);
  spin();
  size_t strengths = 0;
  for (const std::string& c : client->calls()) strengths += c.rfind("strength ", 0) == 0;
  EXPECT_EQ(strengths, 4u);  // one per step, none echoed back by the redraw
  EXPECT_NEAR(model->strengthDb.get(), 28.8 - 4 * 36.0 / PopoverWidget::kSliderSteps, 1e-9);

  QTest::mouseClick(view.parts().master, Qt::LeftButton);
  EXPECT_FALSE(model->masterEnabled.get());
  EXPECT_EQ(client->count("master 0"), 1u);
  // The pill turns "Off" at once, before the next poll.
  ASSERT_TRUE(spinUntil([&] { return view.parts().pill->view().label == "Off"; }));
  EXPECT_FALSE(view.parts().slider->isEnabled());
  EXPECT_EQ(client->count("master 0"), 1u);
  EXPECT_EQ(client->count("master 1"), 0u);
}

TEST_F(BindingTest, ABurstOfAssignmentsRedrawsOnce) {
  int redraws = 0;
  const uint64_t token = shell->addObserver([&] { ++redraws; });
  model->installing = true;
  model->installMessage = std::optional<std::string>("x");
  model->uninstallMessage = std::optional<std::string>("y");
  EXPECT_EQ(redraws, 0);  // the model announces before it stores: redraw on a later turn
  spin();
  EXPECT_EQ(redraws, 1);
  EXPECT_TRUE(shell->snapshot().installing);
  EXPECT_EQ(shell->snapshot().uninstallMessage, std::optional<std::string>("y"));
  shell->removeObserver(token);
}

TEST_F(BindingTest, UninstallRequestOpensTheModelsDialogAndCancelLowersItsFlag) {
  FakeLoginItem login;
  SettingsToolbarController toolbar(*shell);
  QMainWindow window;
  auto* view = new SettingsView(*shell, toolbar.selection(), login, std::nullopt, {}, &window);
  window.setCentralWidget(view);
  toolbar.attach(&window);
  window.show();
  toolbar.select(SettingsTab::Advanced);
  QTest::mouseClick(view->parts().uninstallButton, Qt::LeftButton);
  EXPECT_TRUE(model->showUninstallConfirm.get());
  ASSERT_TRUE(spinUntil([&] { return view->dialog(ConfirmDialog::Uninstall) != nullptr; }));
  view->dialog(ConfirmDialog::Uninstall)->reject();
  spin();
  EXPECT_FALSE(model->showUninstallConfirm.get());
  EXPECT_EQ(view->dialog(ConfirmDialog::Uninstall), nullptr);
}

TEST_F(BindingTest, ConsentToggleWritesTheModelsConsent) {
  FakeLoginItem login;
  SettingsSelection selection;
  SettingsView view(*shell, selection, login, std::nullopt);
  view.show();
  EXPECT_TRUE(shell->snapshot().telemetryUndecided);
  QTest::mouseClick(view.parts().telemetry, Qt::LeftButton);
  EXPECT_TRUE(model->telemetryEnabled.get());
  EXPECT_FALSE(model->telemetryUndecided());
  EXPECT_EQ(client->count("consent 1"), 1u);
}

}  // namespace
}  // namespace nv::shell
