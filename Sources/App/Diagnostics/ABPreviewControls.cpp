/*
 * Shows the A/B voice preview as a headline with one of six pages beneath it: idle, recording,
 * processing, ready, update needed or error. The constructor builds all the pages once and stores
 * them by layout number; render() then picks the visible one from the model's snapshot. Control
 * runs in a loop: clicks only call the model, and its observer callback brings the result back
 * through render(). No preview state is kept in the widgets.
 */
#include "App/Diagnostics/ABPreviewControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "App/Diagnostics/DiagnosticsView.h"
#include "App/Shell/ShellStyle.h"
#include "App/Shell/StatusPill.h"

namespace nv::app {

using shell::makeLabel;
using shell::secondaryText;
using shell::TextStyle;
using shell::toQColor;
using L = ABPanelView::Layout;

namespace {

// fromStdString reads the bytes as UTF-8, so the view's strings must be UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Wraps a layout made without a parent in a new widget, which then owns it, so a whole page can be
// shown or hidden with one setVisible call. Margins are zeroed to line the pages up with the
// headline.
QWidget* page(QWidget* parent, QBoxLayout* layout, int spacing) {
  auto* w = new QWidget(parent);
  layout->setParent(nullptr);
  w->setLayout(layout);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return w;
}

}  // namespace

// The model is held by reference and used again in the destructor, so it must outlive this widget.
ABPreviewControls::ABPreviewControls(DiagnosticsPanelModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  parts_.headline = makeLabel(kABHeadline, TextStyle::Headline, shell::primaryText(), this);
  column->addWidget(parts_.headline);

  // idle
  {
    auto* l = new QHBoxLayout();
    QWidget* w = page(this, l, 8);
    parts_.record = new QPushButton("Record my voice", w);
    connect(parts_.record, &QPushButton::clicked, this, [this] { model_.runABPreview(); });
    l->addWidget(parts_.record);
    l->addStretch(1);
    // The enumerator's value is the array index. render() dereferences every entry, so each slot
    // needs a page before the first render.
    parts_.layout[size_t(L::idle)] = w;
  }
  // recording
  {
    auto* l = new QVBoxLayout();
    QWidget* w = page(this, l, 8);
    parts_.speak = makeLabel("Speak naturally \u2014 stop whenever you\u2019re ready.",
                             TextStyle::Caption, shell::primaryText(), w);
    l->addWidget(parts_.speak);
    auto* progressRow = new QHBoxLayout();
    progressRow->setSpacing(8);
    parts_.progress = new QProgressBar(w);
    parts_.progress->setRange(0, kProgressSteps);
    parts_.progress->setTextVisible(false);
    parts_.progress->setFixedHeight(6);
    const QColor teal = toQColor(shell::kNuvroTeal);
    // arg() fills by number, not position: %1 is the teal chunk, %2 the track behind it. HexArgb
    // keeps the track colour's alpha, which plain name() would drop. The 3px radius is half the
    // fixed height of 6, giving fully rounded ends.
    parts_.progress->setStyleSheet(
        QString("QProgressBar { background: %2; border: none; border-radius: 3px; }"
                "QProgressBar::chunk { background: %1; border-radius: 3px; }")
            .arg(teal.name(), shell::tertiaryText().name(QColor::HexArgb)));
    progressRow->addWidget(parts_.progress, 1);
    parts_.clock = makeLabel({}, TextStyle::Caption, secondaryText(), w);
    // The clock stays on one line and the bar, with stretch 1, takes the remaining width. Digits
    // of one width keep the bar from changing length as the time advances.
    parts_.clock->setWordWrap(false);
    QFont digits = shell::fontFor(TextStyle::Caption);
    digits.setFamilies({"DejaVu Sans Mono", "monospace"});  // digits of one width
    parts_.clock->setFont(digits);
    progressRow->addWidget(parts_.clock);
    l->addLayout(progressRow);
    auto* stopRow = new QHBoxLayout();
    stopRow->setSpacing(12);
    parts_.stop = new QPushButton("Stop && hear it", w);  // "&&": a literal ampersand
    styleProminent(parts_.stop);
    connect(parts_.stop, &QPushButton::clicked, this, [this] { model_.stopABPreview(); });
    parts_.cancel = new QPushButton("Cancel", w);
    connect(parts_.cancel, &QPushButton::clicked, this, [this] { model_.cancelABPreview(); });
    stopRow->addWidget(parts_.stop);
    stopRow->addWidget(parts_.cancel);
    stopRow->addStretch(1);
    l->addLayout(stopRow);
    parts_.layout[size_t(L::recording)] = w;
  }
  // processing
  {
    auto* l = new QHBoxLayout();
    QWidget* w = page(this, l, 8);
    parts_.spinner = new QProgressBar(w);
    parts_.spinner->setRange(0, 0);  // indeterminate
    parts_.spinner->setTextVisible(false);
    parts_.spinner->setFixedSize(48, 8);
    parts_.processing = makeLabel("Processing\u2026", TextStyle::Caption, shell::primaryText(), w);
    l->addWidget(parts_.spinner);
    l->addWidget(parts_.processing);
    l->addStretch(1);
    parts_.layout[size_t(L::processing)] = w;
  }
  // ready
  {
    auto* l = new QVBoxLayout();
    QWidget* w = page(this, l, 8);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    // Created without text: render() sets the caption whenever the ready page is shown.
    parts_.play = new QPushButton(w);
    connect(parts_.play, &QPushButton::clicked, this, [this] { model_.toggleABPlayback(); });
    row->addWidget(parts_.play);
    auto* toggle = new QHBoxLayout();
    toggle->setSpacing(6);
    parts_.denoised = new shell::ToggleSwitch(w);
    // A user's flip goes to the model; render() sets the switch and its label from the snapshot.
    parts_.denoised->setOnUserToggle([this](bool on) { model_.setABDenoised(on); });
    parts_.switchLabel = makeLabel({}, TextStyle::Body, shell::primaryText(), w);
    parts_.switchLabel->setWordWrap(false);
    toggle->addWidget(parts_.denoised);
    toggle->addWidget(parts_.switchLabel);
    row->addLayout(toggle);
    row->addStretch(1);
    parts_.runAgain = new QPushButton("Run again", w);
    connect(parts_.runAgain, &QPushButton::clicked, this, [this] { model_.resetABPreview(); });
    row->addWidget(parts_.runAgain);
    l->addLayout(row);
    parts_.flipHint = makeLabel("Flip the switch while it loops to compare raw vs denoised.",
                                TextStyle::Caption, secondaryText(), w);
    l->addWidget(parts_.flipHint);
    parts_.layout[size_t(L::ready)] = w;
  }
  // update needed
  {
    auto* l = new QVBoxLayout();
    QWidget* w = page(this, l, 0);
    parts_.updateNeeded = makeLabel("Update needed \u2014 the daemon is out of date.",
                                    TextStyle::Caption, toQColor(shell::kSystemOrange), w);
    l->addWidget(parts_.updateNeeded);
    parts_.layout[size_t(L::updateNeeded)] = w;
  }
  // error
  {
    auto* l = new QVBoxLayout();
    QWidget* w = page(this, l, 4);
    parts_.error = makeLabel({}, TextStyle::Caption, toQColor(shell::kSystemRed), w);
    l->addWidget(parts_.error);
    auto* row = new QHBoxLayout();
    parts_.tryAgain = new QPushButton("Try again", w);
    connect(parts_.tryAgain, &QPushButton::clicked, this, [this] { model_.resetABPreview(); });
    row->addWidget(parts_.tryAgain);
    row->addStretch(1);
    l->addLayout(row);
    parts_.layout[size_t(L::error)] = w;
  }
  // Hidden widgets take no room in a Qt layout, so the pages can share one column and the visible
  // one sits directly under the headline.
  for (QWidget* w : parts_.layout) column->addWidget(w);

  // Registered only once every part exists, because render() touches them all. The direct call
  // after it shows the current state without waiting for a change.
  observer_ = model_.addObserver([this] { render(); });
  render();
}

// The callback captures this, so it must be gone before the base class destroys the child widgets.
ABPreviewControls::~ABPreviewControls() { model_.removeObserver(observer_); }

void ABPreviewControls::render() {
  // One snapshot serves the whole pass, so the page chosen and the values put into it agree.
  const ABPanelView v = abPanelView(model_.snapshot());
  for (size_t i = 0; i < parts_.layout.size(); ++i)
    parts_.layout[i]->setVisible(i == size_t(v.layout));
  // Only the page being shown is refreshed; hidden ones keep old values until their next turn.
  // With no default case, compilers can warn about an unhandled layout.
  switch (v.layout) {
    case L::recording:
      // Progress is a fraction of the bar's range: 0.5 lands on half of kProgressSteps, rounded to
      // the nearest step. QProgressBar ignores values outside its range.
      parts_.progress->setValue(int(std::lround(v.progress * kProgressSteps)));
      parts_.clock->setText(q(v.clock));
      parts_.stop->setEnabled(v.stopEnabled);
      break;
    case L::ready:
      parts_.play->setText(q(v.playButton));
      parts_.denoised->setChecked(v.denoised);
      parts_.switchLabel->setText(q(v.switchLabel));
      break;
    case L::error:
      parts_.error->setText(q(v.errorText));
      break;
    case L::idle:
    case L::processing:
    case L::updateNeeded:
      break;
  }
}

}  // namespace nv::app
