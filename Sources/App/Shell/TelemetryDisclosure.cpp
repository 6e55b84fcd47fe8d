/*
 * Keeps at most one consent panel, tracked in a slot that all calls share. presentIfNeeded either
 * queues the caller's callback, when nothing needs asking or a panel already exists, or creates a
 * panel and queues its showing. A button click stores the answer in the model, then runs the
 * dismissal closure, which closes the panel, clears the slot and calls back. The model is held by
 * reference, so it must outlive the panel.
 */
#include "App/Shell/TelemetryDisclosure.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "App/Shell/ScreenFit.h"
#include "App/Shell/SettingsPresentation.h"
#include "App/Shell/ShellStyle.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Log/log.h"

namespace nv::shell {
namespace {

// Holds only a ConsentPanel, which the dismissal's static_cast relies on; QPointer turns null if
// the panel is destroyed elsewhere.
QPointer<QWidget>& panelSlot() {
  static QPointer<QWidget> panel;
  return panel;
}

// A titled panel without a close control: only its two buttons end it.
class ConsentPanel : public QWidget {
 public:
  ConsentPanel(ShellModel& model, std::function<void()> dismiss)
      : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
        dismiss_(std::move(dismiss)) {
    setWindowTitle(kConsentTitle);
    setObjectName("consentPanel");
    setFixedWidth(380);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto* title = new QLabel(kConsentTitle, this);
    title->setFont(fontFor(TextStyle::Headline));
    column->addWidget(title);
    column->addWidget(
        makeLabel(kConsentText, TextStyle::Body, palette().color(QPalette::WindowText), this));
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* dontSend = new QPushButton("Don't send", this);
    auto* send = new QPushButton("Send diagnostics", this);
    send->setDefault(true);  // Return answers "Send diagnostics"
    send->setAutoDefault(true);
    dontSend->setAutoDefault(false);
    buttons->addWidget(dontSend);
    buttons->addWidget(send);
    column->addLayout(buttons);
    QObject::connect(dontSend, &QPushButton::clicked, this,
                     [this, &model] { answer(model, false); });
    QObject::connect(send, &QPushButton::clicked, this, [this, &model] { answer(model, true); });
  }

  // Must precede close(), or closeEvent ignores it and the panel stays up.
  void allowClose() { closing_ = true; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (!closing_) {
      event->ignore();  // no close control; a window manager's close does not answer the question
      return;
    }
    QWidget::closeEvent(event);
  }

 private:
  void answer(ShellModel& model, bool send) {
    model.setTelemetryEnabled(send);
    // The local copy keeps the callable alive even if the panel, and dismiss_ with it, is
    // destroyed during the call.
    auto dismiss = dismiss_;
    dismiss();
  }
  std::function<void()> dismiss_;
  bool closing_ = false;
};

}  // namespace

QWidget* TelemetryDisclosure::activePanel() { return panelSlot().data(); }

void TelemetryDisclosure::presentIfNeeded(ShellModel& model, std::function<void()> onDismiss) {
  // The slot is filled before the panel is shown, so of two calls in a row the second lands here
  // and its callback runs without waiting for an answer.
  if (!model.snapshot().telemetryUndecided || panelSlot()) {
    nv::dispatch::Queue::main()->async([onDismiss] {
      if (onDismiss) onDismiss();
    });
    return;
  }
  auto* panel = new ConsentPanel(model, [onDismiss] {
    nv::log::nslog("nuvro-app: telemetry disclosure dismissed");
    if (auto* p = static_cast<ConsentPanel*>(panelSlot().data())) {
      p->allowClose();
      p->close();
      p->deleteLater();
    }
    // deleteLater leaves the object alive for now, so the slot is cleared by hand; an onDismiss
    // that presents again then finds it empty.
    panelSlot() = nullptr;
    if (onDismiss) onDismiss();
  });
  panelSlot() = panel;
  nv::dispatch::Queue::main()->async([] {
    QWidget* p = panelSlot().data();
    if (p == nullptr) return;
    p->adjustSize();
    fitToScreen(p, p->size());
    p->show();
    p->raise();
    p->activateWindow();
    nv::log::nslog("nuvro-app: telemetry disclosure presented");
  });
}

}  // namespace nv::shell
