/*
 * Draws the wizard from model snapshots and turns clicks and keys into calls on the model. A model
 * change runs render, which derives view_, updates the header and footer, swaps the page if its
 * shape differs, fills in the live values and then shows or drops the install dialog. Step
 * buttons, the forward button and Return all go through perform, while the slider and picker call
 * the model directly. Between renders, view_ supplies the current actions, shape_ tells whether
 * the built page still fits, and shownStep_ tells which step is being left.
 */
#include "App/Onboarding/OnboardingView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "App/Diagnostics/DiagnosticsView.h"
#include "App/Model/StrengthMapping.h"
#include "App/Shell/FocusRing.h"
#include "App/Shell/InputDevicePicker.h"
#include "App/Shell/ShellStyle.h"
#include "App/Shell/StrengthSlider.h"
#include "App/Shell/SymbolIcons.h"

namespace nv::app {
namespace {

using shell::fontFor;
using shell::makeLabel;
using shell::secondaryText;
using shell::TextStyle;
using shell::toQColor;
using Kind = OnboardingItem::Kind;

constexpr int kSliderSteps = shell::kStrengthSliderSteps;
constexpr shell::Rgb kSystemGreen{52, 199, 89};

QString q(const std::string& s) { return QString::fromStdString(s); }

QLabel* symbolLabel(const std::string& name, shell::Rgb color, int px, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(shell::symbolPixmap(name, toQColor(color), px));
  label->setFixedSize(px, px);
  return label;
}

// A label of a symbol before a text, in one colour.
QWidget* symbolRow(const std::string& symbol, const std::string& text, shell::Rgb color,
                   TextStyle style, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(6);
  h->addWidget(symbolLabel(symbol, color, 16, row), 0, Qt::AlignTop);
  h->addWidget(makeLabel(q(text), style, toQColor(color), row), 1);
  return row;
}

QFrame* card(const QString& name, shell::Rgb fill, double fillAlpha,
             std::optional<std::pair<shell::Rgb, double>> stroke, int margin, QWidget* parent) {
  auto* frame = new QFrame(parent);
  // The style sheet selects by this name, so the fill and border stay on the card and do not
  // spread to the labels inside, which are QFrames too.
  frame->setObjectName(name);
  QString sheet = QString("QFrame#%1 { background: rgba(%2,%3,%4,%5); border-radius: 10px; ")
                      .arg(name)
                      .arg(fill.r)
                      .arg(fill.g)
                      .arg(fill.b)
                      .arg(fillAlpha);
  if (stroke) {
    sheet += QString("border: 1px solid rgba(%1,%2,%3,%4); ")
                 .arg(stroke->first.r)
                 .arg(stroke->first.g)
                 .arg(stroke->first.b)
                 .arg(stroke->second);
  } else {
    sheet += "border: none; ";
  }
  frame->setStyleSheet(sheet + "}");
  // The padding sits on the frame itself, which is why the layouts placed inside a card set their
  // own margins to zero.
  frame->setContentsMargins(margin, margin, margin, margin);
  return frame;
}

// The step with its live values (strength text and position) cleared: what decides a rebuild.
OnboardingStepView shapeOf(OnboardingStepView step) {
  // The step was passed by value, so clearing touches a copy and view_ keeps its real values. Two
  // steps that differ only in strength then compare equal and the page is kept.
  for (OnboardingItem& i : step.items) {
    if (i.kind == Kind::strength) {
      i.text.clear();
      i.value = 0;
    }
  }
  return step;
}

}  // namespace

OnboardingView::OnboardingView(OnboardingViewModel& model, std::function<void()> onLater,
                               OnboardingPanels panels, QWidget* parent)
    : QWidget(parent), model_(model), onLater_(std::move(onLater)), panels_(std::move(panels)) {
  setObjectName("onboardingView");
  setFocusPolicy(Qt::StrongFocus);
  shell::FocusRing::exclude(this);  // holds focus only to hear Return when no control has it
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(this);
  auto* headerColumn = new QVBoxLayout(header);
  headerColumn->setContentsMargins(16, 16, 16, 16);
  headerColumn->setSpacing(8);
  auto* titleRow = new QHBoxLayout();
  auto* icon = new QLabel(header);
  icon->setPixmap(shell::appIconPixmap(20));
  icon->setFixedSize(20, 20);
  titleRow->addWidget(icon);
  title_ = new QLabel(header);
  title_->setFont(fontFor(TextStyle::Headline));
  titleRow->addWidget(title_);
  titleRow->addStretch(1);
  counter_ = new QLabel(header);
  counter_->setFont(fontFor(TextStyle::Caption));
  shell::setLabelColor(counter_, secondaryText());
  titleRow->addWidget(counter_);
  headerColumn->addLayout(titleRow);
  bar_ = new QProgressBar(header);
  // The bar counts steps, not percent: step 2 of 5 fills two fifths.
  bar_->setRange(0, kOnboardingNumberedSteps);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(6);
  headerColumn->addWidget(bar_);
  column->addWidget(header);

  auto divider = [this] {
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
  };
  column->addWidget(divider());
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFocusPolicy(Qt::NoFocus);  // Tab goes to the page's controls, which scroll into view
  // The stretch gives the page all spare height, so the header and footer keep their natural size.
  column->addWidget(scroll_, 1);
  column->addWidget(divider());

  auto* footer = new QHBoxLayout();
  footer->setContentsMargins(16, 16, 16, 16);
  later_ = new QPushButton("Later", this);
  connect(later_, &QPushButton::clicked, this, [this] {
    if (onLater_) onLater_();
  });
  footer->addWidget(later_);
  footer->addStretch(1);
  forward_ = new QPushButton(this);
  styleProminent(forward_);
  connect(forward_, &QPushButton::clicked, this, [this] {
    // The action is read from view_ at the time of the click, so this one button and connection
    // serve whichever forward action the latest render chose.
    if (view_.footer.forward) perform(view_.footer.forward->action);
  });
  footer->addWidget(forward_);
  column->addLayout(footer);

  token_ = model_.addObserver([this] { render(); });
  // The observer runs on later changes, so the first drawing has to be asked for here, once the
  // widgets it fills exist.
  render();
}

OnboardingView::~OnboardingView() {
  // The observer captures this, so it must be gone before the view is.
  model_.removeObserver(token_);
  // The dialog is a child, deleted by the base destructor after this class's members are gone.
  // Cutting its connections now keeps the finished handler from running on a half-destroyed view.
  if (dialog_) dialog_->disconnect(this);
}

void OnboardingView::render() {
  const OnboardingSnapshot& s = model_.snapshot();
  // Kept as a member because the forward button and keyPressEvent look up their action in it
  // between renders.
  view_ = onboardingWindowView(s);

  title_->setText(q(view_.header.title));
  counter_->setVisible(view_.header.stepNumber.has_value());
  counter_->setText(q(view_.header.counter));
  bar_->setVisible(view_.header.stepNumber.has_value());
  bar_->setValue(view_.header.stepNumber.value_or(0));

  later_->setEnabled(view_.footer.laterEnabled);
  forward_->setVisible(view_.footer.forward.has_value());
  if (view_.footer.forward) forward_->setText(q(view_.footer.forward->label));

  // Runs before any rebuild, so the audio test's preview is reset while its page still exists.
  if (shownStep_ != s.step) leaveStep(s.step);
  const std::optional<OnboardingStepView> shape =
      view_.step ? std::optional(shapeOf(*view_.step)) : std::nullopt;
  // The content_ test covers a first render that is already on done: shape and shape_ are both
  // empty and equal, yet a page must still be made.
  if (shape != shape_ || !content_) {
    shape_ = shape;
    // On done there is no step view, so a blank page is built and hidden; installing it is what
    // removes the last step's controls and panels.
    buildStep(view_.step.value_or(OnboardingStepView{}));
    if (!view_.step) content_->hide();
  }
  // Must follow the build: a new page starts with an empty strength label and an unfilled picker,
  // and the shape test ignores strength changes, so this call is what brings them up to date.
  if (view_.step) updateLiveValues(*view_.step);
  presentDialog(s.showInstallAudioActiveDialog);
}

void OnboardingView::leaveStep(std::optional<OnboardingStep> next) {
  // Moving off the audio test drops a take being recorded and stops its playback.
  if (shownStep_ == OnboardingStep::audioTest && next != OnboardingStep::audioTest) {
    model_.resetABPreview();
  }
  shownStep_ = next;
}

void OnboardingView::hideEvent(QHideEvent* event) {
  // A spontaneous hide comes from the window system, such as minimising, and leaves a take alone.
  // A hide by the program counts as leaving the step; it also empties shownStep_, so the next
  // render records the step afresh.
  if (!event->spontaneous()) leaveStep(std::nullopt);
  QWidget::hideEvent(event);
}

QPushButton* OnboardingView::makeButton(const OnboardingButton& b, QWidget* parent) {
  auto* button = new QPushButton(q(b.label), parent);
  if (b.style == OnboardingButton::Style::prominent) styleProminent(button);
  // A marker on the widget; Return itself is handled in keyPressEvent through view_.
  button->setProperty("returnKey", b.isDefault);
  // Copied by value because b belongs to a view that the next render replaces, while the button
  // may live on.
  const OnboardingAction action = b.action;
  connect(button, &QPushButton::clicked, this, [this, action] { perform(action); });
  return button;
}

void OnboardingView::buildStep(const OnboardingStepView& step) {
  // These point into the page about to be deleted. Clearing them first means a step without such
  // controls leaves them null, which updateLiveValues checks.
  picker_ = nullptr;
  strengthLabel_ = nullptr;
  slider_ = nullptr;
  auto* content = new QWidget();
  content->setObjectName("onboardingStep");
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(28, 28, 28, 28);
  const bool audioTest = step.ownFrame;
  stack->setSpacing(audioTest ? 16 : 18);
  content->setMinimumHeight(390);

  auto* heading = new QWidget(content);
  auto* headingColumn = new QVBoxLayout(heading);
  headingColumn->setContentsMargins(0, 0, 0, 0);
  headingColumn->setSpacing(6);
  if (!step.icon.empty()) {
    auto* icon = symbolLabel(step.icon, shell::kNuvroTeal, step.iconSize, heading);
    icon->setObjectName("stepIcon");
    // In the audio test the icon joins the heading, 6 above the title; in other steps it is a
    // stack entry of its own, 18 above the heading.
    if (audioTest) {
      headingColumn->addWidget(icon);
    } else {
      stack->addWidget(icon);
    }
  }
  auto* title =
      makeLabel(q(step.title), TextStyle::Title2, palette().color(QPalette::WindowText), heading);
  title->setFont(fontFor(TextStyle::Title2, true));
  title->setObjectName("stepTitle");
  headingColumn->addWidget(title);
  if (!step.detail.empty()) {
    auto* detail = makeLabel(q(step.detail), TextStyle::Body, secondaryText(), heading);
    detail->setObjectName("stepDetail");
    headingColumn->addWidget(detail);
  }
  stack->addWidget(heading);

  for (const OnboardingItem& i : step.items) {
    switch (i.kind) {
      case Kind::button: {
        auto* row = new QHBoxLayout();
        // The item must hold at least one button, since front() on an empty vector is undefined.
        row->addWidget(makeButton(i.buttons.front(), content));
        row->addStretch(1);
        stack->addLayout(row);
        break;
      }
      case Kind::buttonRow: {
        auto* row = new QHBoxLayout();
        for (const OnboardingButton& b : i.buttons) row->addWidget(makeButton(b, content));
        row->addStretch(1);
        stack->addLayout(row);
        break;
      }
      case Kind::troubleCard: {
        QFrame* frame = card("troubleCard", shell::kSystemOrange, 0.1,
                             std::pair(shell::kSystemOrange, 0.3), 12, content);
        auto* h = new QHBoxLayout(frame);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(10);
        h->addWidget(symbolLabel("exclamationmark.triangle.fill", shell::kSystemOrange, 16, frame),
                     0, Qt::AlignTop);
        auto* text =
            makeLabel(q(i.text), TextStyle::Body, palette().color(QPalette::WindowText), frame);
        // Appended to the label's existing sheet rather than replacing it, so earlier styling is
        // kept and the card's tint shows through.
        text->setStyleSheet(text->styleSheet() + "background: transparent; border: none;");
        h->addWidget(text, 1);
        stack->addWidget(frame);
        break;
      }
      case Kind::message:
        stack->addWidget(makeLabel(q(i.text), TextStyle::Caption, secondaryText(), content));
        break;
      case Kind::successRow:
        stack->addWidget(
            symbolRow("checkmark.circle.fill", i.text, kSystemGreen, TextStyle::Body, content));
        break;
      case Kind::progressRow: {
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        auto* spinner = new QProgressBar(content);
        spinner->setRange(0, 0);  // indeterminate
        spinner->setTextVisible(false);
        spinner->setFixedSize(16, 16);
        row->addWidget(spinner);
        row->addWidget(new QLabel(q(i.text), content));
        row->addStretch(1);
        stack->addLayout(row);
        break;
      }
      case Kind::microphone: {
        auto* column = new QVBoxLayout();
        column->setSpacing(6);
        column->addWidget(makeLabel(q(i.text), TextStyle::Caption, secondaryText(), content));
        // Created without devices or a selection; updateLiveValues supplies both later in the same
        // render.
        picker_ = new shell::InputDevicePicker(content);
        column->addWidget(picker_);
        stack->addLayout(column);
        break;
      }
      case Kind::strength: {
        auto* column = new QVBoxLayout();
        column->setSpacing(6);
        strengthLabel_ = makeLabel({}, TextStyle::Caption, secondaryText(), content);
        strengthLabel_->setObjectName("strengthLabel");
        column->addWidget(strengthLabel_);
        slider_ = shell::makeStrengthSlider(content);
        // Slider positions are whole steps, so v is divided as a double to give a fraction:
        // halfway along gives 0.5, which is then mapped to decibels. Integer division would give 0
        // everywhere below the top.
        connect(slider_, &QSlider::valueChanged, this, [this](int v) {
          model_.setStrength(StrengthMapping::dbForSlider(double(v) / kSliderSteps));
        });
        column->addWidget(slider_);
        stack->addLayout(column);
        break;
      }
      case Kind::diagnostics:
        // The panel functions are optional. An empty one leaves its item out, whereas calling it
        // would throw.
        if (panels_.diagnostics) stack->addWidget(panels_.diagnostics(content));
        break;
      case Kind::divider: {
        auto* line = new QFrame(content);
        line->setObjectName("stepDivider");
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        stack->addWidget(line);
        break;
      }
      case Kind::abPreview:
        if (panels_.preview) stack->addWidget(panels_.preview(content));
        break;
      case Kind::completionCard: {
        QFrame* frame =
            card("completionCard", shell::kSecondaryGrey, 0.1, std::nullopt, 14, content);
        auto* rows = new QVBoxLayout(frame);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(10);
        for (const auto& [symbol, text] : i.rows) {
          QWidget* row = symbolRow(symbol, text, shell::kNuvroTeal, TextStyle::Subheadline, frame);
          // The text in the window's colour; the numbered symbol keeps the accent.
          for (QLabel* l : row->findChildren<QLabel*>()) {
            // The row holds a symbol label and a text label; a null pixmap picks out the text.
            if (l->pixmap().isNull())
              shell::setLabelColor(l, palette().color(QPalette::WindowText));
          }
          rows->addWidget(row);
        }
        stack->addWidget(frame);
        break;
      }
    }
  }
  // Takes up the leftover height, so a short step stays at the top instead of spreading its items
  // apart.
  stack->addStretch(1);
  // Replacing the scroll area's widget deletes the previous step (and its embedded panels).
  scroll_->setWidget(content);
  content_ = content;
}

void OnboardingView::updateLiveValues(const OnboardingStepView& step) {
  const OnboardingSnapshot& s = model_.snapshot();
  for (const OnboardingItem& i : step.items) {
    if (i.kind == Kind::strength && slider_ && strengthLabel_) {
      strengthLabel_->setText(q(i.text));
      // The reverse of the slider handler's division, rounded to the nearest step: 0.25 lands a
      // quarter of the way along kSliderSteps.
      const int position = static_cast<int>(std::lround(i.value * kSliderSteps));
      // While the user holds the handle its position is theirs, so a redraw changes just the
      // label. A render after release moves the handle if it differs from the stored value.
      if (!slider_->isSliderDown() && slider_->value() != position) {
        const QSignalBlocker quiet(slider_);  // showing the stored value writes nothing back
        slider_->setValue(position);
      }
    }
  }
  if (picker_) {
    picker_->update(s.inputDevices, s.selectedInputUID,
                    [this](const std::string& uid) { model_.selectInput(uid); });
  }
}

void OnboardingView::perform(OnboardingAction action) {
  switch (action) {
    case OnboardingAction::installDriver:
      // False means the user has not yet agreed to an audio interruption. The dialog's confirm
      // path makes the same call with true.
      model_.installOrRepairDriver(false);
      break;
    case OnboardingAction::requestMicrophoneAccess:
      model_.requestMicrophoneAccessIfNeeded();
      break;
    case OnboardingAction::checkAgain:
      model_.refreshMicrophoneAuthorization();
      break;
    case OnboardingAction::openPrivacySettings:
      model_.openMicrophonePrivacySettings();
      break;
    case OnboardingAction::continueFromMicrophone:
      model_.continueFromMicrophoneSelection();
      break;
    case OnboardingAction::continueFromAudioTest:
      model_.continueFromAudioTest();
      break;
    case OnboardingAction::finish:
      model_.finishOnboarding();
      break;
    case OnboardingAction::next:
      model_.replayAdvance();
      break;
  }
}

void OnboardingView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Return also arrives here from a focused child that ignores it. It is accepted even when
    // there is no default button, so it does not travel on to the parent.
    if (const std::optional<OnboardingButton> b = view_.defaultButton()) perform(b->action);
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    event->accept();  // the wizard is deferred only by "Later" or by closing its window
    return;
  }
  QWidget::keyPressEvent(event);
}

void OnboardingView::presentDialog(bool shown) {
  if (!shown) {
    if (dialog_) {
      // The model lowered the flag, so the box goes without an answer. The pointer is cleared and
      // the connection cut before close(), because closing emits finished and its handler would
      // call the model again. With that handler detached, the box must be deleted here.
      QMessageBox* gone = dialog_;
      dialog_ = nullptr;
      gone->disconnect(this);
      gone->close();
      gone->deleteLater();
    }
    return;
  }
  // Renders that come while the box is open find it here and do not stack a second one.
  if (dialog_) return;
  auto* box = new QMessageBox(this);
  box->setObjectName("installAudioDialog");
  box->setIcon(QMessageBox::Warning);
  box->setText(kInstallAudioDialogTitle);
  box->setInformativeText(kInstallAudioDialogMessage);
  QPushButton* confirm = box->addButton(kInstallAudioDialogConfirm, QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(kInstallAudioDialogCancel, QMessageBox::RejectRole);
  box->setDefaultButton(cancel);  // Return keeps the user's audio running, as in Settings
  box->setEscapeButton(cancel);
  connect(box, &QMessageBox::finished, this, [this, box, confirm] {
    // Read before the box is scheduled for deletion. Escape and Cancel both leave this false.
    const bool accepted = box->clickedButton() == confirm;
    // Cleared before the model calls below: a render they cause then finds no dialog to close, and
    // a flag raised again by the install can open a new box.
    if (dialog_ == box) dialog_ = nullptr;
    box->deleteLater();
    // Any way out lowers the flag first; the confirmation then installs, which may raise it again.
    model_.setShowInstallAudioActiveDialog(false);
    if (accepted) model_.installOrRepairDriver(true);
  });
  dialog_ = box;
  // Unlike exec(), open() returns at once, so the render that called it completes and the answer
  // comes later through finished.
  box->open();
}

}  // namespace nv::app
