// The app's launch sequence once the GUI toolkit has finished launching: create the model,
// recover or connect the daemon, build the shell, ask for crash-report consent before offering
// the first-run wizard, and make sure the privileged helper is registered.
//
// The shell's pieces (the menu-bar controller and the consent panel) come in as hooks, so the
// sequence stays free of the toolkit. Main thread.
#pragma once

#include <functional>
#include <memory>

#include "App/Model/AppModel.h"

namespace nv::app {

struct AppLaunchHooks {
  // Builds the menu-bar shell for the model (it installs the model's presentation callbacks); the
  // delegate keeps what it returns for the life of the process.
  std::function<std::shared_ptr<void>(const std::shared_ptr<AppModel>&)> makeShell;
  // Shows the consent panel when consent is undecided; runs onDismiss once the question is
  // settled for this launch (on a later turn of the main queue when nothing is asked).
  std::function<void(const std::shared_ptr<AppModel>&, std::function<void()> onDismiss)>
      presentConsent;
};

class AppDelegate {
 public:
  AppDelegate(AppLaunchHooks hooks,
              std::function<AppModelEnvironment()> environment = &AppModelEnvironment::standard);

  // The launch sequence; logs "nuvro-app: launched" at its end. Main thread, once.
  void applicationDidFinishLaunching();

  const std::shared_ptr<AppModel>& model() const { return model_; }
  const std::shared_ptr<void>& menu() const { return menu_; }

 private:
  void registerHelper();

  AppLaunchHooks hooks_;
  std::function<AppModelEnvironment()> environment_;
  std::shared_ptr<AppModel> model_;
  std::shared_ptr<void> menu_;
};

}  // namespace nv::app
