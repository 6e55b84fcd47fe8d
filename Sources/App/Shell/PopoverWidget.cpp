/*
 * Creates each row of the popover once in build(), including those that start out unused, and
 * afterwards changes only their content, visibility and opacity. State flows one way: the model
 * notifies the observer, render() turns the snapshot into a PopoverView and copies it onto the
 * parts. Gestures flow the other way, through the connected lambdas into the model or the two
 * callbacks. render() dereferences the parts without checks, so build() has to run before it.
 */
#include "App/Shell/PopoverWidget.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

#include "App/Model/StrengthMapping.h"
#include "App/Shell/InputDevicePicker.h"
#include "App/Shell/ShellStyle.h"
#include "App/Shell/StatusPill.h"
#include "App/Shell/StrengthSlider.h"
#include "App/Shell/SymbolIcons.h"
#include "App/Shell/TroubleButton.h"

namespace nv::shell {
namespace {

QLabel* symbolLabel(std::string_view name, QColor color, int px, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(symbolPixmap(name, color, px));
  l->setFixedSize(px, px);
  // A string_view need not end in a null character, so the length is passed explicitly.
  l->setProperty("symbol", QString::fromUtf8(name.data(), static_cast<int>(name.size())));
  return l;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  // HexArgb keeps the colour's alpha, which the default form of name() would drop.
  line->setStyleSheet("color: " + hairline(30).name(QColor::HexArgb) + ";");
  return line;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Both callbacks are called without a check when their buttons are clicked, and an empty
// std::function would throw there, so callers must pass real ones.
PopoverWidget::PopoverWidget(ShellModel& model, OnSettings onSettings, std::function<void()> onQuit,
                             QWidget* parent)
    : QWidget(parent),
      model_(model),
      onSettings_(std::move(onSettings)),
      onQuit_(std::move(onQuit)) {
  build();
  // Registered after build(), so a notification finds the parts in place. The explicit render()
  // that follows shows the current snapshot without waiting for the next change.
  observer_ = model_.addObserver([this] { render(); });
  render();
}

// The observer captures this, so it has to be removed before the widget goes. The model is held by
// reference and must therefore outlive the widget.
PopoverWidget::~PopoverWidget() { model_.removeObserver(observer_); }

void PopoverWidget::build() {
  setFixedWidth(320);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);

  // 1. Header.
  auto* header = new QVBoxLayout();
  header->setSpacing(5);
  auto* top = new QHBoxLayout();
  top->setSpacing(8);
  auto* icon = new QLabel(this);
  icon->setPixmap(appIconPixmap(18));
  icon->setFixedSize(18, 18);
  top->addWidget(icon);
  auto* title = new QLabel("Nuvro", this);
  title->setFont(fontFor(TextStyle::Headline));
  top->addWidget(title);
  top->addStretch(1);
  parts_.pill = new StatusPill(this);
  top->addWidget(parts_.pill);
  header->addLayout(top);
  parts_.hint = makeLabel({}, TextStyle::Caption, secondaryText(), this);
  header->addWidget(parts_.hint);
  column->addLayout(header);

  // 2. Trouble banner.
  auto* banner = new QFrame(this);
  // The name limits the style rule to this frame. QLabel derives from QFrame and style sheets
  // reach child widgets, so a plain QFrame rule would also draw a border around each label in the
  // banner.
  banner->setObjectName("troubleBanner");
  banner->setStyleSheet(
      "QFrame#troubleBanner { background: rgba(255,149,0,31); border: 1px solid rgba(255,149,0,77);"
      " border-radius: 10px; }");
  parts_.banner = banner;
  auto* bannerColumn = new QVBoxLayout(banner);
  bannerColumn->setContentsMargins(10, 10, 10, 10);
  bannerColumn->setSpacing(8);
  auto* first = new QHBoxLayout();
  first->setSpacing(8);
  first->addWidget(
      symbolLabel("exclamationmark.triangle.fill", toQColor(kSystemOrange), 14, banner), 0,
      Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  parts_.bannerMessage =
      makeLabel({}, TextStyle::Subheadline, palette().color(QPalette::WindowText), banner);
  parts_.bannerMessage->setFont(fontFor(TextStyle::Subheadline, true));
  texts->addWidget(parts_.bannerMessage);
  // This text is set once from the constant; render() does not read the reassurance held in the
  // view.
  texts->addWidget(makeLabel(kReassurance, TextStyle::Caption, secondaryText(), banner));
  first->addLayout(texts, 1);
  bannerColumn->addLayout(first);
  auto* second = new QHBoxLayout();
  second->setSpacing(12);
  // Shares its place in the row with startSlot_. render() shows at most one of the two, because
  // the remedy has a single value.
  parts_.installDriver = new QPushButton("Install driver", banner);
  connect(parts_.installDriver, &QPushButton::clicked, this,
          [this] { onSettings_(SettingsTab::Advanced); });
  second->addWidget(parts_.installDriver);
  // The start button keeps its own caption and state; the slot around it says whether it shows.
  startSlot_ = new QWidget(banner);
  auto* slot = new QHBoxLayout(startSlot_);
  slot->setContentsMargins(0, 0, 0, 0);
  parts_.startService =
      new TroubleButton(model_, DaemonTroubleAction::startService, false, startSlot_);
  slot->addWidget(parts_.startService);
  second->addWidget(startSlot_);
  parts_.runDiagnostics = new QPushButton("Run diagnostics", banner);
  styleAsLink(parts_.runDiagnostics);
  parts_.runDiagnostics->setFont(fontFor(TextStyle::Caption));
  connect(parts_.runDiagnostics, &QPushButton::clicked, this,
          [this] { onSettings_(SettingsTab::Audio); });
  second->addWidget(parts_.runDiagnostics);
  second->addStretch(1);
  bannerColumn->addLayout(second);
  column->addWidget(banner);

  // 3.
  column->addWidget(divider(this));

  // 4. Controls: dimmed, never disabled, during daemon trouble. Qt draws nested opacity effects
  // badly, so each block carries its own effect and the slider's combines both factors.
  parts_.controls = new QWidget(this);
  auto* controls = new QVBoxLayout(parts_.controls);
  controls->setContentsMargins(0, 0, 0, 0);
  controls->setSpacing(16);
  // Each call makes a new effect, since Qt lets an effect serve one widget at a time: installing
  // it on a second widget removes it from the first. The widget owns its effect, so the pointers
  // kept in blockFades_ and sliderFade_ stay valid only while that widget lives and keeps the
  // effect.
  auto fade = [this](QWidget* w) {
    auto* effect = new QGraphicsOpacityEffect(w);
    w->setGraphicsEffect(effect);
    return effect;
  };

  auto* masterBlock = new QWidget(parts_.controls);
  auto* masterRow = new QHBoxLayout(masterBlock);
  masterRow->setContentsMargins(0, 0, 0, 0);
  auto* masterLabel = new QLabel("Noise Removal", masterBlock);
  masterLabel->setFont(fontFor(TextStyle::Headline));
  masterRow->addWidget(masterLabel);
  masterRow->addStretch(1);
  parts_.master = new ToggleSwitch(masterBlock);
  parts_.master->setAccessibleName("Noise Removal");
  parts_.master->setOnUserToggle([this](bool on) { model_.setMaster(on); });
  masterRow->addWidget(parts_.master);
  blockFades_.push_back(fade(masterBlock));
  controls->addWidget(masterBlock);

  auto* strength = new QVBoxLayout();
  strength->setSpacing(6);
  auto* strengthHeader = new QWidget(parts_.controls);
  auto* strengthRow = new QHBoxLayout(strengthHeader);
  strengthRow->setContentsMargins(0, 0, 0, 0);
  strengthRow->addWidget(
      makeLabel("Strength", TextStyle::Caption, secondaryText(), strengthHeader));
  strengthRow->addStretch(1);
  parts_.percent = makeLabel({}, TextStyle::Caption, secondaryText(), strengthHeader);
  parts_.percent->setWordWrap(false);
  // Digits of equal width keep the number from shifting while the slider moves. The style hint
  // lets Qt choose another monospaced font if the named family is missing.
  QFont digits = fontFor(TextStyle::Caption);
  digits.setStyleHint(QFont::Monospace);
  digits.setFamily("DejaVu Sans Mono");
  parts_.percent->setFont(digits);
  strengthRow->addWidget(parts_.percent);
  blockFades_.push_back(fade(strengthHeader));
  strength->addWidget(strengthHeader);
  parts_.slider = makeStrengthSlider(parts_.controls);
  // Kept out of blockFades_, because render() gives the slider a product of two opacities and the
  // other blocks just one.
  sliderFade_ = fade(parts_.slider);
  // valueChanged fires for keyboard and wheel steps as well as drags, and also for setValue() in
  // code, which is why render() blocks it. The cast matters: integer division would turn each
  // position below the last step into 0.
  connect(parts_.slider, &QSlider::valueChanged, this, [this](int value) {
    model_.setStrength(
        app::StrengthMapping::dbForSlider(static_cast<double>(value) / kSliderSteps));
  });
  strength->addWidget(parts_.slider);
  controls->addLayout(strength);

  auto* micBlock = new QWidget(parts_.controls);
  auto* mic = new QVBoxLayout(micBlock);
  mic->setContentsMargins(0, 0, 0, 0);
  mic->setSpacing(6);
  mic->addWidget(makeLabel("Microphone", TextStyle::Caption, secondaryText(), micBlock));
  parts_.picker = new InputDevicePicker(micBlock);
  mic->addWidget(parts_.picker);
  // Sits inside micBlock, so it fades with the microphone controls and needs no effect of its own.
  parts_.pinnedWarning = new QWidget(micBlock);
  auto* warning = new QHBoxLayout(parts_.pinnedWarning);
  warning->setContentsMargins(0, 0, 0, 0);
  warning->setSpacing(5);
  warning->addWidget(symbolLabel("exclamationmark.triangle.fill", toQColor(kSystemOrange), 10,
                                 parts_.pinnedWarning),
                     0, Qt::AlignTop);
  warning->addWidget(
      makeLabel(kPinnedWarning, TextStyle::Caption, secondaryText(), parts_.pinnedWarning), 1);
  mic->addWidget(parts_.pinnedWarning);
  blockFades_.push_back(fade(micBlock));
  controls->addWidget(micBlock);
  column->addWidget(parts_.controls);

  // 5. Update notices.
  parts_.noticeRow = new QWidget(this);
  auto* row = new QHBoxLayout(parts_.noticeRow);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(7);
  parts_.noticeIcon = new QLabel(parts_.noticeRow);
  parts_.noticeIcon->setFixedSize(12, 12);
  row->addWidget(parts_.noticeIcon, 0, Qt::AlignTop);
  auto* noticeTexts = new QVBoxLayout();
  noticeTexts->setSpacing(2);
  parts_.noticeText = makeLabel({}, TextStyle::Caption, secondaryText(), parts_.noticeRow);
  parts_.noticeDetail = makeLabel({}, TextStyle::Caption, tertiaryText(), parts_.noticeRow);
  noticeTexts->addWidget(parts_.noticeText);
  noticeTexts->addWidget(parts_.noticeDetail);
  row->addLayout(noticeTexts, 1);
  row->addSpacing(6);
  parts_.viewLink = new QPushButton("View", parts_.noticeRow);
  styleAsLink(parts_.viewLink);
  parts_.viewLink->setFont(fontFor(TextStyle::Caption));
  // The link opens nothing itself; it asks the model to check for updates, and any resulting
  // change comes back through render().
  connect(parts_.viewLink, &QPushButton::clicked, this, [this] { model_.checkForUpdates(); });
  row->addWidget(parts_.viewLink, 0, Qt::AlignTop);
  column->addWidget(parts_.noticeRow);
  parts_.systemLine = makeLabel({}, TextStyle::Caption, toQColor(kSystemOrange), this);
  column->addWidget(parts_.systemLine);

  // 6., 7.
  column->addWidget(divider(this));
  auto* footer = new QHBoxLayout();
  parts_.settings = new QPushButton("Settings\u2026", this);
  // nullopt means that no particular tab is requested, unlike the two banner buttons, which name
  // theirs.
  connect(parts_.settings, &QPushButton::clicked, this, [this] { onSettings_(std::nullopt); });
  footer->addWidget(parts_.settings);
  footer->addStretch(1);
  parts_.quit = new QPushButton("Quit", this);
  connect(parts_.quit, &QPushButton::clicked, this, [this] { onQuit_(); });
  footer->addWidget(parts_.quit);
  column->addLayout(footer);
}

// Rewrites the visible state from the snapshot without comparing it to what was shown before, so
// calling it again with the same snapshot is harmless.
void PopoverWidget::render() {
  const ShellSnapshot& s = model_.snapshot();
  const PopoverView v = popoverView(s);

  parts_.pill->render(v.pill);
  // An absent hint clears the text as well as hiding the label, so no old wording stays behind in
  // it.
  parts_.hint->setText(q(v.hint.value_or("")));
  parts_.hint->setVisible(v.hint.has_value());

  parts_.banner->setVisible(v.banner.has_value());
  // With no trouble the banner's parts keep their last content; the frame around them is hidden,
  // and they are refilled before it shows again.
  if (v.banner) {
    parts_.bannerMessage->setText(q(v.banner->message));
    parts_.installDriver->setVisible(v.banner->remedy == RemedyKind::OpenAdvancedSettings);
    // Both conditions are needed: noRemedy also arrives as TroubleButton, and only the present
    // flag tells it from a button to show. Hiding the slot leaves the button's own state alone.
    startSlot_->setVisible(v.banner->remedy == RemedyKind::TroubleButton &&
                           v.banner->button.present);
  }

  controlsOpacity_ = v.controlsOpacity;
  sliderOpacity_ = v.sliderOpacity;
  for (QGraphicsOpacityEffect* f : blockFades_) f->setOpacity(v.controlsOpacity);
  parts_.master->setChecked(v.masterOn);
  {
    // Without the blocker, setValue() would run the valueChanged handler and write the position
    // back to the model. A stored strength lying between two steps would then be replaced by the
    // rounded one. The inner scope lets signals through again straight after.
    const QSignalBlocker quiet(parts_.slider);
    parts_.slider->setValue(static_cast<int>(std::lround(v.sliderPosition * kSliderSteps)));
  }
  parts_.slider->setEnabled(v.sliderEnabled);
  // Combines both reasons for dimming: with daemon trouble and noise removal off this is 0.6 * 0.4
  // = 0.24, and with noise removal on it is 0.6.
  sliderFade_->setOpacity(v.controlsOpacity * v.sliderOpacity);
  parts_.percent->setText(q(v.percent));
  parts_.picker->update(s.inputDevices, s.selectedInputUID,
                        [this](const std::string& uid) { model_.selectInput(uid); });
  parts_.pinnedWarning->setVisible(v.pinnedWarning);

  parts_.noticeRow->setVisible(v.notice.has_value());
  if (v.notice) {
    // Drawn at 12 pixels to match the fixed size build() gave the label.
    parts_.noticeIcon->setPixmap(symbolPixmap(v.notice->icon, secondaryText(), 12));
    parts_.noticeIcon->setProperty("symbol", q(v.notice->icon));
    parts_.noticeText->setText(q(v.notice->text));
    parts_.noticeDetail->setText(q(v.notice->detail.value_or("")));
    parts_.noticeDetail->setVisible(v.notice->detail.has_value());
    parts_.viewLink->setVisible(v.notice->viewLink);
  }
  parts_.systemLine->setText(q(v.systemLine.value_or("")));
  parts_.systemLine->setVisible(v.systemLine.has_value());

  // Rows that appear or vanish change the needed height, so a surrounding window with a layout is
  // resized to its content, followed by this widget. For a widget without a parent, window()
  // returns the widget itself, and the second call merely repeats the first.
  if (window() != nullptr && window()->layout() != nullptr) window()->adjustSize();
  adjustSize();
}

// The opacity in effect, with both factors multiplied in; sliderOpacity() returns the slider's own
// factor, for example 0.4 where this gives 0.24.
double PopoverWidget::drawnSliderOpacity() const { return sliderFade_->opacity(); }

// In the order build() added them: the switch row, the strength header, the microphone block. The
// slider is not among them.
std::vector<double> PopoverWidget::drawnBlockOpacities() const {
  std::vector<double> out;
  for (const QGraphicsOpacityEffect* f : blockFades_) out.push_back(f->opacity());
  return out;
}

}  // namespace nv::shell
