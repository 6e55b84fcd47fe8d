// The platform services the app model calls directly, behind small interfaces so the model runs
// unchanged in the app (real implementations, AppModelEnvironment::standard()) and in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Model/Published.h"

namespace nv::app {

// The platform's audio-capture authorisation status (raw values as the platform's).
enum class MicrophoneAuthorization : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3
};

class MicrophoneAccess {
 public:
  virtual ~MicrophoneAccess() = default;
  // The current status of this application. Any thread; may read a file.
  virtual MicrophoneAuthorization status() = 0;
  // Asks the user once; `done` runs once with the answer, on a thread of the implementation's.
  virtual void request(std::function<void(bool granted)> done) = 0;
};

// The application's did-become-active notification. The shell posts it (from the GUI toolkit's
// activation change); the model observes it. Main thread.
class ActivationCenter {
 public:
  Subscription addDidBecomeActiveObserver(std::function<void()> observer) {
    return observers_.subscribe([o = std::move(observer)] { o(); });
  }
  void postDidBecomeActive() { observers_.notify(); }

 private:
  ObserverList<> observers_;
};

// Starts programs for the model (the daemon restart after a microphone grant). Blocking.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Runs argv[0] with the other elements as arguments (no shell), standard streams inherited;
  // waits for it. Its termination status, or none with `error` filled when it cannot start.
  virtual std::optional<int> run(const std::vector<std::string>& argv, std::string* error) = 0;
};

// Opens an address with the desktop (the microphone privacy pane).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url) = 0;
};

}  // namespace nv::app
