/*
 * Shows decisions as a list of switches and sends changes out through a callback. The constructor
 * builds the fixed widgets once and ends in reload(), which replaces every row with what the
 * lister, or else the store, returns. A flipped switch goes through toggled() to setter_, whose
 * completion is queued back to the GUI thread and reloads the list, so a box shows the last read
 * rather than being the record of a decision.
 */
#include "Platform/Privacy/PrivacyPane.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace nv::privacy {

PrivacyPane::PrivacyPane(uid_t user, DecisionSetter setter, DecisionLister lister,
                         QWidget* parent)
    : QWidget(parent), user_(user), setter_(std::move(setter)), lister_(std::move(lister)) {
  setWindowTitle("Privacy & Security — Microphone");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 18, 20, 18);
  layout->setSpacing(10);
  auto* title = new QLabel("Microphone", this);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setBold(true);
  title->setFont(titleFont);
  layout->addWidget(title);
  auto* intro = new QLabel(
      "Allow the applications below to access the microphone. An application that is switched "
      "off hears nothing.",
      this);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  auto* list = new QFrame(this);
  list->setFrameShape(QFrame::StyledPanel);
  list->setAutoFillBackground(true);
  list->setBackgroundRole(QPalette::Base);
  rows_ = new QVBoxLayout(list);
  rows_->setContentsMargins(12, 8, 12, 8);
  rows_->setSpacing(6);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(list);
  layout->addWidget(scroll, 1);

  message_ = new QLabel(this);
  message_->setWordWrap(true);
  message_->hide();
  layout->addWidget(message_);
  resize(460, 300);
  reload();
}

void PrivacyPane::reload() {
  // takeAt() hands over the layout item but not its widget, so both are deleted. The stretch at
  // the end has no widget, and deleting null does nothing.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const std::map<std::string, MicrophoneStatus> decisions =
      lister_ ? lister_() : microphoneDecisions(user_);
  for (const auto& [appId, status] : decisions) {
    // A switch has two positions, so notDetermined and restricted get no row.
    if (status != MicrophoneStatus::authorized && status != MicrophoneStatus::denied) continue;
    auto* box = new QCheckBox(QString::fromStdString(appId));
    box->setObjectName(QString::fromStdString(appId));
    // Set before the connect below; otherwise filling the list would fire toggled() and send each
    // authorized decision back through setter_.
    box->setChecked(status == MicrophoneStatus::authorized);
    box->setAccessibleName(QString::fromStdString(appId) + " microphone access");
    const std::string id = appId;
    connect(box, &QCheckBox::toggled, this, [this, id](bool on) { toggled(id, on); });
    rows_->addWidget(box);
  }
  // Tested before the stretch is added, since the stretch counts as an item too.
  if (rows_->count() == 0) {
    rows_->addWidget(new QLabel("No application has asked to use the microphone."));
  }
  rows_->addStretch(1);
}

QCheckBox* PrivacyPane::switchFor(const std::string& appId) const {
  return findChild<QCheckBox*>(QString::fromStdString(appId));
}

void PrivacyPane::toggled(const std::string& appId, bool allow) {
  message_->hide();
  // Turns null if the pane is destroyed while the request is pending; it is tested only in the
  // queued call.
  QPointer<PrivacyPane> self(this);
  setter_(appId, allow ? MicrophoneStatus::authorized : MicrophoneStatus::denied,
          [self, appId](bool stored) {
            // Queued even if the completion already runs on the GUI thread: reload() deletes the
            // very box whose toggled signal may still be on the stack.
            QMetaObject::invokeMethod(
                qApp,
                [self, appId, stored] {
                  if (!self) return;
                  // The store says what holds now, whether or not the change was taken.
                  self->reload();
                  if (!stored) {
                    self->message_->setText(QString("The setting for %1 could not be changed.")
                                                .arg(QString::fromStdString(appId)));
                    self->message_->show();
                  }
                },
                Qt::QueuedConnection);
          });
}

}  // namespace nv::privacy
