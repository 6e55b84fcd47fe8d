// The app without its shell, for software updates through the whole system: the real model with
// its real collaborators, the update client on its bundle's own update settings (the user's
// answer is always "install on quit"), the helper client and the system-component flows, and
// the app's launch sequence (launch recovery, which may start the pending system install, else
// the daemon's connection). Commands on standard input; a line on standard output for each
// update state the views would show.
//   commands: check | quit
//   lines:    ready | pending <none|app_only|system> [<version>] | update
//   <idle|checking|available|ready|installing|error> [<text>] |
//             quit <installed|error text>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "App/Model/AppModel.h"
#include "App/System/SystemComponents.h"
#include "App/System/XpcHelperClient.h"
#include "App/Update/UpdateClient.h"
#include "headless_main.h"

namespace {

using namespace nv::app;

using nv::test::say;

std::string describe(const UpdateState& s) {
  switch (s.kind) {
    case UpdateState::Kind::idle:
      return "idle";
    case UpdateState::Kind::checking:
      return "checking";
    case UpdateState::Kind::downloading:
      return "downloading";
    case UpdateState::Kind::available:
      return "available " + s.version;
    case UpdateState::Kind::readyToInstall:
      return "ready " + s.version;
    case UpdateState::Kind::installing:
      return "installing";
    case UpdateState::Kind::error:
      return "error " + s.message;
  }
  return "?";
}

struct Headless {
  std::shared_ptr<SoftwareUpdateClient> updates;
  std::shared_ptr<AppModel> model;
  std::shared_ptr<SystemComponents> flows;
  Subscription state;

  void start() {
    say("ready");
    // …/Nuvro.app/Contents/MacOS/<this program>
    const std::filesystem::path bundle =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    AppModelEnvironment env = AppModelEnvironment::standard();
    env.helperClient = XpcHelperClient::create();
    nv::update::Updater::Options options;
    std::string note;
    options.settings = appUpdaterSettings(bundle, &note);
    options.delegateQueue = nv::dispatch::Queue::main();
    options.userDriver = [](const nv::update::AppcastItem&, nv::update::CheckKind) {
      return nv::update::InstallChoice::installOnQuit;
    };
    updates =
        std::make_shared<SoftwareUpdateClient>(env.defaults, env.launchControl, std::move(options));
    env.updater = updates;
    model = AppModel::create(std::move(env));
    SystemEnvironment system;
    system.launchControl = std::make_shared<DaemonLaunchControl>();
    flows = SystemComponents::create(model, system);
    updates->runPendingSystemInstall =
        [weak = std::weak_ptr<SystemComponents>(flows)](const std::string& version) {
          if (auto f = weak.lock()) f->runPendingSystemInstall(version);
        };
    state =
        model->updateState.subscribe([](const UpdateState& s) { say("update " + describe(s)); });
    const auto pending = updates->pendingUpdate();
    say("pending " +
        (pending ? pendingUpdateKindRaw(pending->kind) + std::string(" ") + pending->version
                 : std::string("none")));
    if (!model->runLaunchRecovery()) model->connectDaemon();
  }
  void handle(const std::string& command) {
    if (command == "check") {
      updates->checkForUpdates();
    } else if (command == "quit") {
      state = {};
      std::string error;
      const bool installed = updates->updater().installStagedUpdateOnQuit(&error);
      flows.reset();
      model.reset();
      updates.reset();
      say(installed ? "quit installed" : "quit " + error);
      nv::dispatch::stopMainLoop();
    }
  }
};

}  // namespace

int main(int argc, char** argv) { return nv::test::runHeadless<Headless>(argc, argv); }
