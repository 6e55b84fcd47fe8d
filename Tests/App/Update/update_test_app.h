// The app as the update tests run it: the real app model with the update client under test,
// its other collaborators faked as in the model's own tests, and the main queue (this thread)
// run until an update cycle has ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>

#include "App/Update/UpdateClient.h"
#include "model_fakes.h"

namespace nv::app {

// Update states as the test failures show them.
inline void PrintTo(const UpdateState& s, std::ostream* os) {
  *os << "{kind " << static_cast<int>(s.kind) << " version \"" << s.version << "\" system "
      << s.system << " message \"" << s.message << "\"}";
}

}  // namespace nv::app

namespace nv::test {

inline std::shared_ptr<app::AppModel> makeUpdateTestModel(
    std::shared_ptr<prefs::Preferences> defaults, std::shared_ptr<app::UpdateClient> updater,
    std::shared_ptr<app::DaemonLaunchControlling> launch, std::function<bool()> plistExists,
    dispatch::Clock* clock) {
  app::AppModelEnvironment env = app::test::fakeEnvironment(
      std::make_shared<app::test::FakeDaemonClient>(), std::move(launch), clock);
  env.defaults = std::move(defaults);
  env.updater = std::move(updater);
  env.plistExists = std::move(plistExists);
  return app::AppModel::create(std::move(env));
}

// Runs the main queue until the client has been told the end of the cycle under way (120 s at
// most, only so that a fault ends: a loaded machine may take long over an install's steps). The
// cycle's callbacks run on the main queue, so none can have ended it before this is called.
inline void runUpdateCycle(app::SoftwareUpdateClient& client) {
  using namespace std::chrono_literals;
  const uint64_t before = client.updater().finishedCycles();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (client.updater().finishedCycles() == before &&
         std::chrono::steady_clock::now() < deadline) {
    dispatch::drainMainQueue();
    std::this_thread::sleep_for(1ms);
  }
  dispatch::drainMainQueue();
}

}  // namespace nv::test
