/*
 * Builds the panel's widgets once in the constructor, then fills them from the model's snapshot in
 * render, which runs at the end of construction and on each model notification. Clicks go to the
 * model, except for copying, which uses the text kept by the last render. The check rows are the
 * one part that is torn down and rebuilt; the other widgets are shown, hidden or given new text.
 * The remedy button acts on the card kept by the last render, so what it does matches what is on
 * screen.
 */
#include "App/Diagnostics/DiagnosticsView.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/Shell/ShellStyle.h"
#include "App/Shell/SymbolIcons.h"

namespace nv::app {

using shell::fontFor;
using shell::makeLabel;
using shell::secondaryText;
using shell::TextStyle;
using shell::toQColor;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

constexpr int kSymbolPx = 16;

}  // namespace

// Replaces the button's whole style sheet. The disabled state needs its own rule, since the fixed
// teal would otherwise make a disabled button look active.
void styleProminent(QPushButton* button) {
  const QColor teal = toQColor(shell::kNuvroTeal);
  button->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; "
                                "border-radius: 5px; padding: 4px 12px; }"
                                "QPushButton:disabled { background: %2; color: #f4f4f4; }")
                            .arg(teal.name(), toQColor(shell::kSecondaryGrey).lighter(130).name()));
}

DiagnosticsView::DiagnosticsView(DiagnosticsPanelModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  auto* header = new QHBoxLayout();
  parts_.run = new QPushButton(this);
  connect(parts_.run, &QPushButton::clicked, this, [this] { model_.runDiagnostics(); });
  header->addWidget(parts_.run);
  header->addStretch(1);
  parts_.verdict = new QLabel(this);
  parts_.verdict->setFont(fontFor(TextStyle::Caption));
  header->addWidget(parts_.verdict);
  column->addLayout(header);

  parts_.intro = makeLabel(kDiagnosticsIntro, TextStyle::Caption, secondaryText(), this);
  column->addWidget(parts_.intro);

  parts_.list = new QWidget(this);
  listLayout_ = new QVBoxLayout(parts_.list);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(10);
  column->addWidget(parts_.list);

  parts_.remedy = new QFrame(this);
  parts_.remedy->setObjectName("remedyCard");
  const QColor orange = toQColor(shell::kSystemOrange);
  // The object name limits the rule to the card. A plain QFrame selector would also match the
  // message label inside it, because QLabel derives from QFrame. Each of the three numbered places
  // is used twice, for the fill and for the border.
  parts_.remedy->setStyleSheet(
      QString("QFrame#remedyCard { background: rgba(%1,%2,%3,0.1); border: 1px solid "
              "rgba(%1,%2,%3,0.28); border-radius: 8px; }")
          .arg(orange.red())
          .arg(orange.green())
          .arg(orange.blue()));
  auto* card = new QHBoxLayout(parts_.remedy);
  card->setContentsMargins(10, 10, 10, 10);
  card->setSpacing(12);
  parts_.remedyMessage = makeLabel({}, TextStyle::Caption, secondaryText(), parts_.remedy);
  parts_.remedyMessage->setStyleSheet(parts_.remedyMessage->styleSheet() +
                                      "background: transparent; border: none;");
  card->addWidget(parts_.remedyMessage, 1, Qt::AlignVCenter);
  card->addSpacing(8);
  parts_.remedyButton = new QPushButton(parts_.remedy);
  styleProminent(parts_.remedyButton);
  // Connected once for the life of the panel; the action is looked up at click time because the
  // card can change between renders.
  connect(parts_.remedyButton, &QPushButton::clicked, this, [this] {
    if (!remedyView_) return;
    if (remedyView_->action == RemedyCardView::Action::repairDriver)
      model_.installOrRepairDriver(false);
    else
      model_.openMicrophonePrivacySettings();
  });
  card->addWidget(parts_.remedyButton, 0, Qt::AlignVCenter);
  column->addWidget(parts_.remedy);

  parts_.divider = new QFrame(this);
  parts_.divider->setFrameShape(QFrame::HLine);
  parts_.divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(parts_.divider);

  parts_.copy = new QPushButton("Copy report", this);
  connect(parts_.copy, &QPushButton::clicked, this, [this] {
    // setText replaces whatever the clipboard held with this one plain-text item.
    QGuiApplication::clipboard()->setText(q(copyText_));
  });
  auto* copyRow = new QHBoxLayout();
  copyRow->addWidget(parts_.copy);
  copyRow->addStretch(1);
  column->addLayout(copyRow);

  // Registered after the widgets exist, because render uses them without null checks. The explicit
  // call below draws the first state without waiting for a change.
  observer_ = model_.addObserver([this] { render(); });
  render();
}

// The observer captures this, so it has to be removed before the widget goes away.
DiagnosticsView::~DiagnosticsView() { model_.removeObserver(observer_); }

void DiagnosticsView::render() {
  const DiagnosticsPanelView v = diagnosticsPanelView(model_.snapshot());
  parts_.run->setText(q(v.runButton));
  parts_.run->setEnabled(v.runEnabled);
  parts_.verdict->setVisible(v.verdict.has_value());
  if (v.verdict) {
    parts_.verdict->setText(q(*v.verdict));
    shell::setLabelColor(parts_.verdict, toQColor(v.verdictColor));
  }
  parts_.intro->setVisible(v.intro);
  // The list, the divider and the copy button appear together, exactly when the intro text is
  // hidden.
  parts_.list->setVisible(!v.intro);
  parts_.divider->setVisible(!v.intro);
  parts_.copy->setVisible(!v.intro);
  copyText_ = v.copyText;

  // Comparing with the rows last drawn keeps the existing labels when only something else changed,
  // such as the run button's text. On the first render both lists are empty if there is no report,
  // and nothing is built.
  if (v.rows != shownRows_) {
    // The rows follow the report: rebuilt only when it changed.
    while (QLayoutItem* item = listLayout_->takeAt(0)) {
      // takeAt hands over the layout item but not the widget in it, so both are released here. The
      // widget is deleted later, from the event loop, and its labels go with it as children.
      if (QWidget* w = item->widget()) w->deleteLater();
      delete item;
    }
    // These entries point at the labels just scheduled for deletion, so they must go before the
    // new rows are added.
    parts_.rows.clear();
    for (const CheckRowView& r : v.rows) {
      auto* rowWidget = new QWidget(parts_.list);
      auto* row = new QHBoxLayout(rowWidget);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(8);
      row->setAlignment(Qt::AlignTop);
      auto* icon = new QLabel(rowWidget);
      icon->setPixmap(shell::symbolPixmap(r.icon, toQColor(r.color), kSymbolPx));
      icon->setFixedSize(kSymbolPx, kSymbolPx);
      // Records the symbol's name, which cannot be read back from the pixmap.
      icon->setProperty("symbol", q(r.icon));
      row->addWidget(icon, 0, Qt::AlignTop);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(1);
      auto* label = makeLabel(q(r.label), TextStyle::Body, shell::primaryText(), rowWidget);
      // The text comes from the daemon's report. A QLabel left on automatic format could take tags
      // in it for markup, so the label and the detail are both fixed to plain text.
      label->setTextFormat(Qt::PlainText);
      auto* detail = makeLabel(q(r.detail), TextStyle::Caption, secondaryText(), rowWidget);
      detail->setTextFormat(Qt::PlainText);
      texts->addWidget(label);
      texts->addWidget(detail);
      row->addLayout(texts, 1);
      listLayout_->addWidget(rowWidget);
      parts_.rows.push_back({icon, label, detail});
    }
    shownRows_ = v.rows;
  }

  // Stored even when empty, so the click handler has no old action left to run once the card is
  // hidden.
  remedyView_ = v.remedy;
  parts_.remedy->setVisible(v.remedy.has_value());
  if (v.remedy) {
    parts_.remedyMessage->setText(q(v.remedy->message));
    parts_.remedyButton->setText(q(v.remedy->button));
    parts_.remedyButton->setEnabled(v.remedy->enabled);
  }
}

}  // namespace nv::app
