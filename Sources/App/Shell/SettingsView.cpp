/*
 * Builds the pages for all tabs once and from then on only updates their widgets. Clicks call the
 * model, and the model's observer leads back to render(), which copies the snapshot into the
 * widgets. The login item is not part of that snapshot: its status is read from the service into
 * loginItemEnabled_, and render() shows that cached value. Dialogs follow the model's flags too,
 * with dialogs_ recording which boxes are open, and closing a box lowers its flag before the
 * chosen action runs.
 */
#include "App/Shell/SettingsView.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "App/Shell/ShellStyle.h"
#include "App/Shell/StatusPill.h"
#include "App/Shell/SymbolIcons.h"
#include "Platform/Log/log.h"

namespace nv::shell {
namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// A form section: its header above a white rounded box whose rows are separated by hairlines.
class Section : public QWidget {
 public:
  Section(std::string_view header, QWidget* parent) : QWidget(parent) {
    setObjectName(q(header));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(6);
    auto* title = makeLabel(q(header), TextStyle::Caption, secondaryText(), this);
    title->setFont(fontFor(TextStyle::Caption, true));
    title->setContentsMargins(4, 0, 0, 0);
    outer->addWidget(title);
    box_ = new QFrame(this);
    box_->setObjectName("sectionBox");
    // QLabel derives from QFrame, so without the object name in the selector the labels inside the
    // box would get the border and background as well. HexArgb keeps the line colour's alpha in
    // the style sheet.
    box_->setStyleSheet(QString("QFrame#sectionBox { background: palette(base); border: 1px solid "
                                "%1; border-radius: 8px; }")
                            .arg(hairline().name(QColor::HexArgb)));
    rows_ = new QVBoxLayout(box_);
    rows_->setContentsMargins(12, 10, 12, 10);
    rows_->setSpacing(10);
    outer->addWidget(box_);
  }
  QWidget* box() const { return box_; }
  void addRow(QWidget* row) { rows_->addWidget(row); }
  void addRow(QLayout* row) { rows_->addLayout(row); }

 private:
  QFrame* box_;
  QVBoxLayout* rows_;
};

// Description on the left (wrapping), a flexible gap, one button on the right.
QHBoxLayout* actionRow(QLabel* description, QPushButton* button) {
  // Created without a parent; addRow() hands it to the section's layout, which takes ownership.
  auto* row = new QHBoxLayout();
  row->addWidget(description, 1);
  row->addSpacing(12);
  row->addWidget(button, 0, Qt::AlignVCenter);
  return row;
}

// Any status other than Enabled shows as an unchecked toggle.
bool enabled(LoginItemStatus status) { return status == LoginItemStatus::Enabled; }

}  // namespace

// The model, selection and login item service are kept as references and are used until the
// destructor has run, so they must outlive the view.
SettingsView::SettingsView(ShellModel& model, SettingsSelection& selection,
                           LoginItemService& loginItem, std::optional<std::string> shortVersion,
                           SettingsPanels panels, QWidget* parent)
    : QWidget(parent),
      model_(model),
      selection_(selection),
      loginItem_(loginItem),
      shortVersion_(std::move(shortVersion)),
      panels_(std::move(panels)) {
  loginItemEnabled_ = enabled(loginItem_.status());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  parts_.pages = new QStackedWidget(this);
  // Pages are added in the order of kSettingsTabs, which matches the enum values, so render() can
  // use the tab as the page index: Audio is 1 in both.
  for (SettingsTab tab : kSettingsTabs) {
    QWidget* page = buildPage(tab);
    parts_.page[static_cast<size_t>(tab)] = page;
    parts_.pages->addWidget(page);
  }
  layout->addWidget(parts_.pages);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);  // the form fills the window

  // Registered only after the pages exist, because render() dereferences the widgets in parts_.
  observer_ = model_.addObserver([this] { render(); });
  // The selection notifies even when the tab stays the same, so choosing General again also reads
  // the login status again.
  selectionObserver_ = selection_.addObserver([this] {
    // The login toggle comes on screen with the General tab: show what the desktop reports now.
    if (selection_.tab() == SettingsTab::General) refreshLoginItem();
    render();
  });
  // A change made in the desktop's own settings shows when the user comes back to the app.
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) refreshLoginItem();
          });
  render();
}

// Both callbacks capture this view and would be left dangling if they stayed registered. The
// application state connection needs no such step, as Qt drops it along with its context object.
SettingsView::~SettingsView() {
  model_.removeObserver(observer_);
  selection_.removeObserver(selectionObserver_);
}

QWidget* SettingsView::buildPage(SettingsTab tab) {
  auto* scroll = new QScrollArea(this);
  // Lets the form take the viewport's width, so its content is laid out to fit the window.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);  // Tab goes to the form's controls, which scroll into view
  auto* form = new QWidget(scroll);
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(20, 16, 20, 20);
  column->setSpacing(18);
  for (SettingsSection section : sectionsOf(tab)) {
    QWidget* w = buildSection(section, form);
    parts_.sections[static_cast<size_t>(tab)].push_back(w);
    column->addWidget(w);
  }
  // Takes up the spare height, so a short form stays at the top instead of spreading its sections
  // apart.
  column->addStretch(1);
  scroll->setWidget(form);
  return scroll;
}

// Creates a section's widgets and stores in parts_ those that render() must reach later. Labels
// made with empty text get their content, and their visibility, from the first render() at the end
// of the constructor.
QWidget* SettingsView::buildSection(SettingsSection section, QWidget* parent) {
  auto* s = new Section(sectionHeader(section), parent);
  QWidget* box = s->box();
  switch (section) {
    case SettingsSection::General: {
      auto* login = new QHBoxLayout();
      login->addWidget(new QLabel(kLoginToggle, box), 1);
      parts_.loginItem = new ToggleSwitch(box);
      parts_.loginItem->setAccessibleName(kLoginToggle);
      parts_.loginItem->setOnUserToggle([this](bool on) {
        // The toggle shows what the desktop reports afterwards, not what was clicked.
        const std::optional<std::string> error =
            on ? loginItem_.registerItem() : loginItem_.unregisterItem();
        // A failure is only logged; the refresh that follows sets the toggle to the status the
        // service reports.
        if (error) nv::log::nslog("nuvro-app: login-item toggle failed: %{public}s", *error);
        refreshLoginItem();
      });
      login->addWidget(parts_.loginItem, 0, Qt::AlignVCenter);
      s->addRow(login);

      auto* telemetry = new QHBoxLayout();
      auto* texts = new QVBoxLayout();
      texts->setSpacing(2);
      texts->addWidget(new QLabel(kTelemetryToggle, box));
      texts->addWidget(makeLabel(kTelemetryHelp, TextStyle::Caption, secondaryText(), box));
      telemetry->addLayout(texts, 1);
      parts_.telemetry = new ToggleSwitch(box);
      parts_.telemetry->setAccessibleName(kTelemetryToggle);
      // Nothing is stored here: the toggle's lasting state is the snapshot's telemetryEnabled,
      // which render() writes back.
      parts_.telemetry->setOnUserToggle([this](bool on) { model_.setTelemetryEnabled(on); });
      telemetry->addWidget(parts_.telemetry, 0, Qt::AlignVCenter);
      s->addRow(telemetry);
      break;
    }
    case SettingsSection::Updates: {
      auto* row = new QHBoxLayout();
      parts_.checkForUpdates = new QPushButton("Check for updates", box);
      connect(parts_.checkForUpdates, &QPushButton::clicked, this,
              [this] { model_.checkForUpdates(); });
      row->addWidget(parts_.checkForUpdates);
      row->addStretch(1);
      parts_.updateStatus = makeLabel({}, TextStyle::Body, secondaryText(), box);
      parts_.updateStatus->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      row->addWidget(parts_.updateStatus, 1);
      s->addRow(row);
      break;
    }
    case SettingsSection::About: {
      auto* column = new QVBoxLayout();
      column->setSpacing(8);
      auto* icon = new QLabel(box);
      icon->setPixmap(appIconPixmap(34));
      icon->setFixedSize(34, 34);
      column->addWidget(icon, 0, Qt::AlignHCenter);
      auto* name = new QLabel("Nuvro", box);
      name->setFont(fontFor(TextStyle::Title2, true));
      column->addWidget(name, 0, Qt::AlignHCenter);
      parts_.version =
          makeLabel(q(versionLine(shortVersion_)), TextStyle::Body, secondaryText(), box);
      parts_.version->setAlignment(Qt::AlignHCenter);
      column->addWidget(parts_.version);
      auto* ack = makeLabel(kAcknowledgments, TextStyle::Caption, secondaryText(), box);
      ack->setAlignment(Qt::AlignHCenter);
      column->addWidget(ack);
      s->addRow(column);
      break;
    }
    case SettingsSection::Preview:
      // Calling an empty std::function throws, so an unset panel is skipped and the section keeps
      // just its header and box.
      if (panels_.preview) s->addRow(panels_.preview(model_, box));
      break;
    case SettingsSection::Diagnostics:
      if (panels_.diagnostics) s->addRow(panels_.diagnostics(model_, box));
      break;
    case SettingsSection::Driver: {
      parts_.driverBanner = makeLabel({}, TextStyle::Caption, toQColor(kSystemOrange), box);
      s->addRow(parts_.driverBanner);
      parts_.driverButton = new QPushButton(box);
      // The plain click passes false; true is passed only by the "Install now anyway" button of
      // the dialog.
      connect(parts_.driverButton, &QPushButton::clicked, this,
              [this] { model_.installOrRepairDriver(false); });
      // The description is the same for every snapshot, so it is read once here, while render()
      // updates the button's text and enabled state.
      s->addRow(actionRow(makeLabel(q(driverSectionView(model_.snapshot()).row.description),
                                    TextStyle::Caption, secondaryText(), box),
                          parts_.driverButton));
      parts_.driverResult = makeLabel({}, TextStyle::Caption, secondaryText(), box);
      s->addRow(parts_.driverResult);
      break;
    }
    case SettingsSection::Setup: {
      // This row's button text is constant too, so render() only changes whether the button is
      // enabled.
      const ActionRowView v = setupSectionView(model_.snapshot());
      parts_.setupButton = new QPushButton(q(v.button), box);
      connect(parts_.setupButton, &QPushButton::clicked, this,
              [this] { model_.replayOnboarding(); });
      s->addRow(actionRow(makeLabel(q(v.description), TextStyle::Caption, secondaryText(), box),
                          parts_.setupButton));
      break;
    }
    case SettingsSection::Uninstall: {
      parts_.uninstallButton = new QPushButton(box);
      // The disabled colour needs its own rule, because the first rule applies in every state and
      // would leave a disabled button in full red.
      parts_.uninstallButton->setStyleSheet(
          "QPushButton { color: rgb(255,59,48); }"
          "QPushButton:disabled { color: rgba(255,59,48,100); }");
      // The click only makes a request; performUninstall() is called from the dialog buttons in
      // openDialog().
      connect(parts_.uninstallButton, &QPushButton::clicked, this,
              [this] { model_.requestUninstall(); });
      s->addRow(actionRow(makeLabel(q(uninstallSectionView(model_.snapshot()).row.description),
                                    TextStyle::Caption, secondaryText(), box),
                          parts_.uninstallButton));
      parts_.uninstallMessage = makeLabel({}, TextStyle::Caption, toQColor(kSystemOrange), box);
      s->addRow(parts_.uninstallMessage);
      break;
    }
  }
  return s;
}

// Rewrites every changing widget from the current snapshot, without tracking what changed, so it
// can be called at any time after construction and as often as needed.
void SettingsView::render() {
  const ShellSnapshot& s = model_.snapshot();
  parts_.pages->setCurrentIndex(static_cast<int>(selection_.tab()));

  parts_.loginItem->setChecked(loginItemEnabled_);
  parts_.telemetry->setChecked(s.telemetryEnabled);
  // An absent text both empties and hides its label, and a hidden widget takes no room in the
  // layout. The banner, result and uninstall message below work the same way.
  const std::optional<std::string> status = updateStatusText(s.updateState);
  parts_.updateStatus->setText(q(status.value_or("")));
  parts_.updateStatus->setVisible(status.has_value());

  const DriverSectionView driver = driverSectionView(s);
  parts_.driverBanner->setText(q(driver.banner.value_or("")));
  parts_.driverBanner->setVisible(driver.banner.has_value());
  parts_.driverButton->setText(q(driver.row.button));
  parts_.driverButton->setEnabled(driver.row.enabled);
  parts_.driverResult->setText(q(driver.result.value_or("")));
  parts_.driverResult->setVisible(driver.result.has_value());

  parts_.setupButton->setEnabled(setupSectionView(s).enabled);

  const UninstallSectionView uninstall = uninstallSectionView(s);
  parts_.uninstallButton->setText(q(uninstall.row.button));
  parts_.uninstallButton->setEnabled(uninstall.row.enabled);
  parts_.uninstallMessage->setText(q(uninstall.message.value_or("")));
  parts_.uninstallMessage->setVisible(uninstall.message.has_value());

  presentDialogs();
}

// Updates the cached status and the toggle together; if only the toggle changed, the next render()
// would put the old value back.
void SettingsView::refreshLoginItem() {
  loginItemEnabled_ = enabled(loginItem_.status());
  parts_.loginItem->setChecked(loginItemEnabled_);
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refreshLoginItem();
  presentDialogs();  // a flag raised while the window was closed shows now
}

// Brings the open boxes in line with the model's flags. A raised flag with no box opens one, and a
// lowered flag with a box closes it; in the other cases nothing happens, so repeated renders don't
// stack a second box. A flag raised while the view is hidden waits for showEvent().
void SettingsView::presentDialogs() {
  const ShellSnapshot& s = model_.snapshot();
  for (ConfirmDialog which : kConfirmDialogs) {
    // A reference to the slot, so that setting box to null below clears the entry in dialogs_
    // itself.
    QMessageBox*& box = dialogs_[static_cast<size_t>(which)];
    const bool flag = dialogFlag(s, which);
    if (flag && box == nullptr && isVisible()) {
      openDialog(which);
    } else if (!flag && box != nullptr) {
      QMessageBox* gone = box;
      box = nullptr;  // cleared first: the flag is already down, nothing is written back
      gone->close();
      gone->deleteLater();
    }
  }
}

void SettingsView::openDialog(ConfirmDialog which) {
  const DialogView v = dialogView(which);
  // Parented to the top-level window, which is the window that the modality set below blocks.
  auto* box = new QMessageBox(window());
  box->setObjectName(QString("dialog%1").arg(static_cast<int>(which)));
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(q(v.title));
  box->setText(q(v.title));
  box->setInformativeText(q(v.message));
  // The long messages wrap less narrowly.
  box->setStyleSheet(
      "QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel { min-width: 300px; }");
  // Adds one button and stores its action on it as an int property, so the finished handler can
  // read the choice from the clicked button without comparing texts. Plain falls through to
  // AcceptRole and keeps the normal text colour.
  auto add = [box](const DialogButton& b) {
    const QMessageBox::ButtonRole role = b.role == DialogRole::Destructive
                                             ? QMessageBox::DestructiveRole
                                         : b.role == DialogRole::Cancel ? QMessageBox::RejectRole
                                                                        : QMessageBox::AcceptRole;
    QPushButton* button = box->addButton(q(b.text), role);
    if (b.role == DialogRole::Destructive) button->setStyleSheet("color: rgb(255,59,48);");
    button->setProperty("dialogAction", static_cast<int>(b.action));
    return button;
  };
  add(v.first);
  QPushButton* cancel = add(v.second);
  // With cancel as both the escape and the default button, neither Escape nor Return starts an
  // install or uninstall by itself.
  box->setEscapeButton(cancel);
  box->setDefaultButton(cancel);
  // Recorded before open(), so a render() that happens meanwhile finds the slot taken.
  dialogs_[static_cast<size_t>(which)] = box;
  // Handles a close by the user. Captures the box to tell it apart from whatever the slot holds by
  // then, and uses the view as context so that the handler is dropped with it.
  connect(box, &QMessageBox::finished, this, [this, box, which] {
    if (dialogs_[static_cast<size_t>(which)] != box) return;  // closed because the flag went down
    // Cleared before the flag is lowered below: a render() set off by that change would otherwise
    // find a lowered flag with a box still recorded and close the box a second time.
    dialogs_[static_cast<size_t>(which)] = nullptr;
    QAbstractButton* clicked = box->clickedButton();
    // No clicked button counts as None, so the flag is lowered and nothing else happens.
    const auto action = clicked != nullptr
                            ? static_cast<DialogAction>(clicked->property("dialogAction").toInt())
                            : DialogAction::None;
    // Deferred because the box is still emitting the signal that runs this handler; deleting it
    // here would destroy the sender in the middle of its own call.
    box->deleteLater();
    // Closing writes the flag back first; then the chosen button acts.
    switch (which) {
      case ConfirmDialog::Uninstall:
        model_.setShowUninstallConfirm(false);
        break;
      case ConfirmDialog::UninstallAudioActive:
        model_.setShowAudioActiveDialog(false);
        break;
      case ConfirmDialog::InstallAudioActive:
        model_.setShowInstallAudioActiveDialog(false);
        break;
    }
    // The bool separates the first request from the confirmed one: Uninstall passes false, while
    // UninstallAnyway, offered by the dialog about audio in use, passes true. With the flag and
    // slot already cleared, the model can raise another dialog's flag from these calls and
    // presentDialogs() can open it.
    switch (action) {
      case DialogAction::Uninstall:
        model_.performUninstall(false);
        break;
      case DialogAction::UninstallAnyway:
        model_.performUninstall(true);
        break;
      case DialogAction::InstallAnyway:
        model_.installOrRepairDriver(true);
        break;
      case DialogAction::None:
        break;
    }
  });
  // Returns at once, so the choice arrives through the finished handler above and not as a return
  // value.
  box->open();
}

}  // namespace nv::shell
