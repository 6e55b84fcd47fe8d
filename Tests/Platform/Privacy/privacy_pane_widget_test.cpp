// The privacy pane offscreen against the permission service in this process (root, so it sets
// the console user's decisions): a switch writes through the service and shows what the store
// then holds; with the service gone the switch goes back and the pane says so.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>

#include "Platform/Privacy/PermissionService.h"
#include "Platform/Privacy/PrivacyPane.h"
#include "Platform/Privacy/permission_client.h"
#include "broker_fixture.h"
#include "in_process_service.h"

namespace nv::privacy {
namespace {

using namespace std::chrono_literals;

class PrivacyPaneWidgetTest : public nv::test::BrokerSysRoot {
 protected:
  void SetUp() override {
    BrokerSysRoot::SetUp();
    if (HasFatalFailure()) return;
    listener_ = test::servePermissionsInProcess();
    ASSERT_TRUE(listener_);
    ASSERT_TRUE(setMicrophoneStatus("com.nuvro.app", user_, MicrophoneStatus::denied));
    ASSERT_TRUE(setMicrophoneStatus("org.zoom.client", user_, MicrophoneStatus::authorized));
    ASSERT_TRUE(setMicrophoneStatus("com.undecided", user_, MicrophoneStatus::notDetermined));
  }
  void TearDown() override {
    if (listener_) listener_->invalidate();
  }
  static DecisionSetter serviceSetter() {
    return [](const std::string& appId, MicrophoneStatus status, std::function<void(bool)> done) {
      setMicrophoneDecision(appId, status, std::move(done));
    };
  }
  // Waits for `done` while the pane's queued work runs.
  static bool settle(const std::function<bool()>& done) {
    return nv::test::eventually(
        [&] {
          QApplication::processEvents();
          return done();
        },
        10s);
  }

  const uid_t user_ = nv::test::consoleTestAccount().uid;
  std::shared_ptr<xpc::ObjectListener> listener_;
};

TEST_F(PrivacyPaneWidgetTest, ListsDecidedApplicationsAndASwitchWritesThroughTheService) {
  // Listed through the service, as an ordinary user's pane must: the store is root's alone.
  PrivacyPane pane(user_, serviceSetter(), [] { return currentMicrophoneDecisions(); });
  pane.show();
  ASSERT_TRUE(pane.switchFor("com.nuvro.app"));
  ASSERT_TRUE(pane.switchFor("org.zoom.client"));
  EXPECT_FALSE(pane.switchFor("com.undecided")) << "nothing to switch before the app has asked";
  EXPECT_FALSE(pane.switchFor("com.nuvro.app")->isChecked());
  EXPECT_TRUE(pane.switchFor("org.zoom.client")->isChecked());

  pane.switchFor("com.nuvro.app")->click();
  ASSERT_TRUE(settle(
      [&] { return microphoneStatus("com.nuvro.app", user_) == MicrophoneStatus::authorized; }));
  pane.switchFor("org.zoom.client")->click();
  ASSERT_TRUE(settle(
      [&] { return microphoneStatus("org.zoom.client", user_) == MicrophoneStatus::denied; }));
  ASSERT_TRUE(settle([&] {
    QCheckBox* zoom = pane.switchFor("org.zoom.client");
    return zoom && !zoom->isChecked();
  }));
  EXPECT_TRUE(pane.switchFor("com.nuvro.app")->isChecked());
}

TEST_F(PrivacyPaneWidgetTest, SwitchGoesBackWhenTheServiceCannotTakeIt) {
  listener_->invalidate();
  listener_.reset();
  PrivacyPane pane(user_, serviceSetter());
  pane.show();
  pane.switchFor("com.nuvro.app")->click();
  ASSERT_TRUE(settle([&] {
    QCheckBox* nuvro = pane.switchFor("com.nuvro.app");
    return nuvro && !nuvro->isChecked();
  }));
  EXPECT_EQ(microphoneStatus("com.nuvro.app", user_), MicrophoneStatus::denied);
  bool said = false;
  for (QLabel* label : pane.findChildren<QLabel*>())
    said = said || (label->isVisible() && label->text().contains("could not be changed"));
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace nv::privacy

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
