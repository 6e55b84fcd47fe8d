// The microphone pop-up: one item per device (title the name, data the uid), reporting the
// user's choice by uid. Shared by the popover and the first-run wizard. GUI thread.
//
// update() brings menu and selection up to date without reporting anything; only a choice the
// user makes in the pop-up calls the pick callback, also when the item was already selected.
#pragma once

#include <QComboBox>
#include <functional>
#include <string>
#include <vector>

#include "App/Shell/ShellModel.h"

namespace nv::shell {

class InputDevicePicker : public QComboBox {
 public:
  explicit InputDevicePicker(QWidget* parent = nullptr);

  // Rebuilds the menu only when `devices` differs from the one shown; replaces the pick callback;
  // selects the first item whose uid is `selection`, or none.
  void update(const std::vector<InputDevice>& devices, const std::string& selection,
              std::function<void(const std::string&)> onPick);

  // How many times the menu was rebuilt (a test reads it to see that equal lists keep the menu).
  int menuBuilds() const { return builds_; }

 private:
  std::vector<InputDevice> shown_;
  std::function<void(const std::string&)> onPick_;
  int builds_ = 0;
};

}  // namespace nv::shell
