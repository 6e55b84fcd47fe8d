/*
 * Asks the question in a modal box and turns the clicked button into an install choice. exec()
 * blocks the caller but runs a nested event loop, so other GUI work can run before it returns.
 */
#include "App/Shell/UpdatePrompt.h"

#include <QMessageBox>
#include <QPushButton>

#include "App/Update/UpdateGate.h"

namespace nv::shell {

update::InstallChoice askHowToInstallUpdate(const update::AppcastItem& item, update::CheckKind) {
  QMessageBox box;
  box.setWindowTitle("Software Update");
  box.setIcon(QMessageBox::Information);
  box.setText(QString::fromStdString("Nuvro " + item.displayVersion + " is available."));
  if (app::isSystemUpdate(item))
    box.setInformativeText(
        "It also updates the audio driver, which may ask for administrator approval.");
  QPushButton* now = box.addButton("Install and Relaunch", QMessageBox::AcceptRole);
  QPushButton* onQuit = box.addButton("Install on Quit", QMessageBox::ActionRole);
  QPushButton* later = box.addButton("Not Now", QMessageBox::RejectRole);
  box.setDefaultButton(now);
  // Escape or closing the window counts as "Not Now", which matches neither test below and so
  // returns cancel.
  box.setEscapeButton(later);
  box.exec();
  if (box.clickedButton() == now) return update::InstallChoice::installNow;
  if (box.clickedButton() == onQuit) return update::InstallChoice::installOnQuit;
  return update::InstallChoice::cancel;
}

}  // namespace nv::shell
