// The app without its shell, for the system-component flows: the real model with its real
// collaborators, the app's helper client and the install and uninstall flows, driven by commands
// on standard input; one line on standard output per change a view would show.
//   commands: install | install-accept | uninstall | uninstall-accept | connect | onboard |
//             progress | quit
//   lines:    ready | installing <0|1> | installMessage <text|none> | uninstalling <0|1> |
//             uninstallMessage <text|none> | audioDialog | terminated |
//             onboardingStep <raw value> | onboardingShown | progress <raw value|none>
#include <cstdio>
#include <iostream>
#include <string>

#include "App/Model/AppModel.h"
#include "App/Onboarding/OnboardingProgressStore.h"
#include "App/System/SystemComponents.h"
#include "App/System/XpcHelperClient.h"
#include "headless_main.h"

namespace {

using namespace nv::app;
using nv::test::say;

std::string text(const std::optional<std::string>& value) { return value.value_or("none"); }

struct Headless {
  std::shared_ptr<AppModel> model;
  std::shared_ptr<SystemComponents> flows;
  std::vector<Subscription> subscriptions;

  void start() {
    AppModelEnvironment env = AppModelEnvironment::standard();
    env.helperClient = XpcHelperClient::create();
    model = AppModel::create(std::move(env));
    SystemEnvironment system;
    system.launchControl = std::make_shared<DaemonLaunchControl>();
    system.terminate = [] {
      say("terminated");
      nv::dispatch::stopMainLoop();
    };
    flows = SystemComponents::create(model, system);
    subscriptions.push_back(model->installing.subscribe(
        [](bool on) { say(std::string("installing ") + (on ? "1" : "0")); }));
    subscriptions.push_back(model->uninstalling.subscribe(
        [](bool on) { say(std::string("uninstalling ") + (on ? "1" : "0")); }));
    subscriptions.push_back(model->installMessage.subscribe(
        [](const std::optional<std::string>& m) { say("installMessage " + text(m)); }));
    subscriptions.push_back(model->uninstallMessage.subscribe(
        [](const std::optional<std::string>& m) { say("uninstallMessage " + text(m)); }));
    subscriptions.push_back(model->showAudioActiveDialog.subscribe([](bool on) {
      if (on) say("audioDialog");
    }));
    subscriptions.push_back(model->onboardingStep.subscribe(
        [](OnboardingStep step) { say("onboardingStep " + std::string(rawValue(step))); }));
    model->onNeedsOnboarding = [] { say("onboardingShown"); };
    say("ready");
  }
  void handle(const std::string& command) {
    if (command == "install") {
      flows->installOrRepairDriver(false);
    } else if (command == "install-accept") {
      flows->installOrRepairDriver(true);
    } else if (command == "uninstall") {
      flows->performUninstall(false);
    } else if (command == "uninstall-accept") {
      flows->performUninstall(true);
    } else if (command == "connect") {
      model->connectDaemon();
    } else if (command == "onboard") {
      model->presentOnboardingIfNeeded();
    } else if (command == "progress") {
      const std::optional<OnboardingStep> step = OnboardingProgressStore::load(*model->defaults());
      say("progress " + (step ? std::string(rawValue(*step)) : std::string("none")));
    } else if (command == "quit") {
      subscriptions.clear();
      flows.reset();
      model.reset();
      nv::dispatch::stopMainLoop();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The app may terminate itself while the reader still waits on standard input.
  return nv::test::runHeadless<Headless>(argc, argv, nv::test::InputReaderAtExit::detach);
}
