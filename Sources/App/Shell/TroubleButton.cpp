/*
 * A button whose look follows the model: the constructor registers render() as an observer and
 * draws once, and each notification draws again from the current snapshot. A click only calls the
 * model. The model must outlive the button, whose destructor unregisters through it.
 */
#include "App/Shell/TroubleButton.h"

#include "App/Shell/ShellStyle.h"

namespace nv::shell {

TroubleButton::TroubleButton(ShellModel& model, DaemonTroubleAction action, bool asLink,
                             QWidget* parent)
    : QPushButton(parent), model_(model), action_(action), asLink_(asLink) {
  if (asLink_) styleAsLink(this);
  connect(this, &QPushButton::clicked, this, [this] {
    switch (action_) {
      case DaemonTroubleAction::installDriver:
        model_.installOrRepairDriver(false);
        break;
      case DaemonTroubleAction::startService:
        model_.startService();
        break;
      case DaemonTroubleAction::noRemedy:
        break;
    }
  });
  observer_ = model_.addObserver([this] { render(); });
  render();
}

TroubleButton::~TroubleButton() { model_.removeObserver(observer_); }

void TroubleButton::render() {
  // Without a parent, render() can hide the button but leaves showing it to the caller.
  const TroubleButtonView v =
      troubleButtonView(action_, model_.snapshot().startingService, asLink_);
  // A parentless widget would become a window of its own when shown.
  if (parentWidget() != nullptr || !v.present) setVisible(v.present);
  setText(QString::fromStdString(v.caption));
  setEnabled(v.enabled);
}

}  // namespace nv::shell
