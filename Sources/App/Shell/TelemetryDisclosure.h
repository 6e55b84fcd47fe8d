// The crash-report consent panel, asked once: while no consent is stored, a titled panel (no
// close control) "Help improve Nuvro" with "Don't send" and "Send diagnostics" (the default
// button). Either answer writes the model's consent and closes the panel, then runs the dismissal
// of the call that showed it. GUI thread; the panel's presentation and a dismissal without a
// panel run on a later turn of the main queue.
#pragma once

#include <QWidget>
#include <functional>

#include "App/Shell/ShellModel.h"

namespace nv::shell {

class TelemetryDisclosure {
 public:
  static void presentIfNeeded(ShellModel& model, std::function<void()> onDismiss);
  // The panel while it is on screen, else null (tests, screenshots).
  static QWidget* activePanel();
};

}  // namespace nv::shell
