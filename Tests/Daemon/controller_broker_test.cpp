// The controller's broker attach through the engine's real client against a broker that accepts
// the connection and never answers: the attach gives up ("timeout" is neither refusal), the
// controller stays unattached and unrefused, and shutdown is not held up behind it for good.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Daemon/DaemonController.h"
#include "Daemon/engine_ports.h"
#include "Platform/Log/log.h"
#include "Platform/Xpc/xpc_connection.h"
#include "Platform/Xpc/xpc_listener.h"
#include "controller_fakes.h"
#include "temp_sysroot.h"

namespace nv::daemon {
namespace {

constexpr const char* kSilentBroker = "com.nuvro.test.silent-broker";

class SilentBrokerTest : public ::nv::test::SysRootTest {
 protected:
  void SetUp() override {
    setenv("NUVRO_BROKER_SERVICE", kSilentBroker, 1);
    std::string error;
    listener_ = xpc::Listener::createMachService(kSilentBroker, nullptr, std::nullopt, &error);
    ASSERT_TRUE(listener_) << error;
    listener_->setConnectionHandler([this](std::shared_ptr<xpc::Connection> connection) {
      connection->setEventHandler([this](const xpc::Object& event) {
        if (event.isDictionary()) requests_.fetch_add(1);  // heard, never answered
      });
      connection->resume();
      std::lock_guard lock(mutex_);
      connections_.push_back(std::move(connection));
    });
    listener_->resume();
  }
  void TearDown() override {
    if (listener_) listener_->cancel();
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) c->cancel();
    unsetenv("NUVRO_BROKER_SERVICE");
  }

  log::MemorySink sink{true};
  std::shared_ptr<xpc::Listener> listener_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<xpc::Connection>> connections_;  // guarded by mutex_
  std::atomic<int> requests_{0};
};

TEST_F(SilentBrokerTest, AnUnansweredAttachGivesUpAndShutdownFollows) {
  dispatch::ManualClock clock;
  test::FakeAudioPath fakes;
  EngineBroker broker;
  ControllerPorts ports = fakes.ports(clock);
  ports.broker = &broker;
  auto controller = DaemonController::create(ports);
  controller->setConsoleActive(true);
  controller->start();
  controller->shutdown();  // behind both attach tries; returns because each one is bounded
  const auto o = controller->observe();
  EXPECT_GE(requests_.load(), 1);
  EXPECT_FALSE(o.attached);
  EXPECT_FALSE(o.refusedByBroker);
  EXPECT_TRUE(o.consoleActive);
  EXPECT_EQ(o.state, NV_DAEMON_IDLE_UNATTACHED);
  EXPECT_EQ(fakes.engine.liveProducers + fakes.engine.liveDsps, 0);
}

}  // namespace
}  // namespace nv::daemon
