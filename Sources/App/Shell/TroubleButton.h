// The remedy button for a daemon-trouble action, as the popover and the first-run wizard show it:
// "Install driver" installs or repairs the driver; "Start it" (or a disabled "Starting…") starts
// the service; no remedy shows nothing and takes no room. GUI thread.
#pragma once

#include <QPushButton>

#include "App/Shell/PopoverPresentation.h"
#include "App/Shell/ShellModel.h"

namespace nv::shell {

class TroubleButton : public QPushButton {
 public:
  TroubleButton(ShellModel& model, DaemonTroubleAction action, bool asLink = false,
                QWidget* parent = nullptr);
  ~TroubleButton() override;
  DaemonTroubleAction action() const { return action_; }
  void render();

 private:
  ShellModel& model_;
  const DaemonTroubleAction action_;
  const bool asLink_;
  uint64_t observer_ = 0;
};

}  // namespace nv::shell
