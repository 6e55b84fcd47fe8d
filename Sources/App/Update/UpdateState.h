// The one value the app shows for everything about updates (AppModel::updateState): the status
// popover's update notice and the Updates section of the settings read it. A value type; equal
// when the case and its payloads are equal. Never saved: every launch starts at idle.
#pragma once

#include <string>

namespace nv::app {

struct UpdateState {
  enum class Kind {
    idle,            // nothing to report
    checking,        // a check the user started is under way
    downloading,     // declared for the views; nothing sets it
    available,       // an update was found and is offered (version, system)
    readyToInstall,  // it installs when the app quits (version)
    installing,      // an app update installing now, or the pending system install
    error,           // the last cycle or system install failed (message)
  };

  Kind kind = Kind::idle;
  std::string version;  // available, readyToInstall: the item's display version
  bool system = false;  // available: the update also carries a new system package
  std::string message;  // error: a complete sentence for the user

  static UpdateState idle() { return {}; }
  static UpdateState checking() { return {Kind::checking, {}, false, {}}; }
  static UpdateState downloading() { return {Kind::downloading, {}, false, {}}; }
  static UpdateState available(std::string v, bool sys) {
    return {Kind::available, std::move(v), sys, {}};
  }
  static UpdateState readyToInstall(std::string v) {
    return {Kind::readyToInstall, std::move(v), false, {}};
  }
  static UpdateState installing() { return {Kind::installing, {}, false, {}}; }
  static UpdateState error(std::string text) { return {Kind::error, {}, false, std::move(text)}; }

  bool operator==(const UpdateState&) const = default;
};

}  // namespace nv::app
