// The shell bound to the real app model (its collaborators faked as in the model's own tests):
// status replies reach the pill and hint on the next turn, the user's gestures reach the model
// and through it the daemon client, a burst of assignments redraws once, and the uninstall
// request raises the model's flag that opens the Settings dialog; the model's update state reaches
// the popover's notices and the Settings row, whose buttons run the real update client.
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
#include "release_server.h"
#include "temp_sysroot.h"
#include "update_fixtures.h"
#include "update_test_app.h"

namespace nv::shell {
namespace {

using test::shown;
using test::spin;
using test::spinUntil;
using test::str;

class BindingTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override {
    model = app::AppModel::create(app::test::fakeEnvironment(client, launch, &clock));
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
  EXPECT_NEAR(model->strengthDb.get(), 28.8 - 4 * 0.01 * 36.0, 1e-9);  // 1 % per arrow key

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

// What the popover's update row and the Settings updates row show for each of the model's update
// states, read from the widgets after the model's assignment.
TEST_F(BindingTest, UpdateStatesReachThePopoverNoticeAndTheSettingsRow) {
  using S = app::UpdateState;
  struct Case {
    S state;
    std::optional<std::string> notice;  // the popover row's text; none: no row
    std::optional<std::string> detail;
    bool viewLink;
    std::optional<std::string> status;  // the Settings row's status text
  };
  const std::string malformed = "Malformed update metadata (nuvro:security-release=maybe).";
  const std::vector<Case> cases = {
      {S::available("2.0", true), "Update 2.0 available (includes driver)",
       "May ask for admin approval.", true, "2.0 available"},
      {S::idle(), std::nullopt, std::nullopt, false, std::nullopt},
      {S::available("2.1", false), "Update 2.1 available", std::nullopt, true, "2.1 available"},
      {S::checking(), std::nullopt, std::nullopt, false, "Checking\u2026"},
      {S::readyToInstall("2.0"), "Update 2.0 ready \u2014 installs when you quit Nuvro.",
       std::nullopt, false, "2.0 ready \u2014 installs on quit"},
      {S::downloading(), std::nullopt, std::nullopt, false, std::nullopt},
      {S::error(malformed), malformed, std::nullopt, false, malformed},
      {S::installing(), std::nullopt, std::nullopt, false, "Installing\u2026"},
  };
  PopoverWidget popover(
      *shell, [](auto) {}, [] {});
  popover.show();
  FakeLoginItem login;
  SettingsSelection selection;
  SettingsView settings(*shell, selection, login, std::nullopt);
  settings.show();
  const auto& p = popover.parts();
  for (const auto& c : cases) {
    const std::string what = c.notice.value_or(c.status.value_or("(nothing)"));
    model->updateState = c.state;
    spin();
    EXPECT_EQ(shown(p.noticeRow), c.notice.has_value()) << what;
    if (c.notice) {
      EXPECT_EQ(str(p.noticeText->text()), *c.notice);
      EXPECT_EQ(shown(p.noticeDetail), c.detail.has_value()) << what;
      if (c.detail) {
        EXPECT_EQ(str(p.noticeDetail->text()), *c.detail);
      }
      EXPECT_EQ(shown(p.viewLink), c.viewLink) << what;
    }
    EXPECT_EQ(shown(settings.parts().updateStatus), c.status.has_value()) << what;
    if (c.status) {
      EXPECT_EQ(str(settings.parts().updateStatus->text()), *c.status);
    }
  }
}

// "Check for updates" and the popover's "View" reach the real update client through the seam the
// app fills: a release served on 127.0.0.1 shows as available while the framework asks the user,
// then as ready to install on quit.
TEST_F(BindingTest, UpdateButtonsRunTheRealClientAndItsStatesShow) {
  namespace fs = std::filesystem;
  fs::create_directories(sys.root() / "Applications");
  const fs::path installed =
      nv::test::makeAppBundle(sys.root() / "Applications", "100", "old", "com.nuvro.app", "1.0");
  nv::test::ReleaseServer server{sys.base()};
  server.publish({"200", "2.0", ""});
  auto choice = update::InstallChoice::cancel;
  std::vector<fs::path> relaunched;
  auto options = server.options(installed, &choice, &relaunched);
  // The framework's window asks while the found update shows; what the views show then is kept.
  std::vector<std::string> whileAsked;
  std::unique_ptr<PopoverWidget> popover;
  std::unique_ptr<SettingsView> settings;
  options.userDriver = [&](const update::AppcastItem&, update::CheckKind) {
    whileAsked.push_back(str(popover->parts().noticeText->text()) + " | " +
                         str(settings->parts().updateStatus->text()));
    return choice;
  };
  auto defaults = std::make_shared<prefs::Preferences>(app::kAppDefaultsDomain);
  auto updates = std::make_shared<app::SoftwareUpdateClient>(defaults, launch, std::move(options));
  auto updateModel = nv::test::makeUpdateTestModel(
      defaults, updates, launch, [] { return true; }, &clock);
  ShellSeams seams;
  seams.checkForUpdates = [updates] { updates->checkForUpdates(); };
  AppModelShell updateShell(updateModel, std::move(seams));
  popover = std::make_unique<PopoverWidget>(
      updateShell, [](auto) {}, [] {});
  popover->show();
  FakeLoginItem login;
  SettingsSelection selection;
  settings = std::make_unique<SettingsView>(updateShell, selection, login, std::nullopt);
  settings->show();

  // Declined: back to idle, the row gone.
  QTest::mouseClick(settings->parts().checkForUpdates, Qt::LeftButton);
  EXPECT_EQ(updateModel->updateState.get(), app::UpdateState::checking());
  ASSERT_TRUE(spinUntil([&] { return !updates->updater().cycleRunning() && !whileAsked.empty(); }));
  spin();
  EXPECT_EQ(whileAsked, std::vector<std::string>{"Update 2.0 available | 2.0 available"});
  EXPECT_FALSE(shown(popover->parts().noticeRow));
  EXPECT_FALSE(shown(settings->parts().updateStatus));

  // As a scheduled cycle leaves it: offered, with the popover's link, which checks again.
  updateModel->updateState = app::UpdateState::available("2.0", false);
  ASSERT_TRUE(spinUntil([&] { return shown(popover->parts().viewLink); }));
  choice = update::InstallChoice::installOnQuit;
  QTest::mouseClick(popover->parts().viewLink, Qt::LeftButton);
  EXPECT_EQ(updateModel->updateState.get(), app::UpdateState::checking());
  ASSERT_TRUE(spinUntil([&] {
    return !updates->updater().cycleRunning() &&
           str(settings->parts().updateStatus->text()) == "2.0 ready \u2014 installs on quit";
  }));
  EXPECT_EQ(str(popover->parts().noticeText->text()),
            "Update 2.0 ready \u2014 installs when you quit Nuvro.");
  EXPECT_FALSE(shown(popover->parts().viewLink));
  EXPECT_EQ(whileAsked.size(), 2u);
  EXPECT_TRUE(server.archiveRequested());
  EXPECT_TRUE(relaunched.empty());

  settings.reset();
  popover.reset();
}

}  // namespace
}  // namespace nv::shell
