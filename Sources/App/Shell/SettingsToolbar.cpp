/*
 * Builds the tab toolbar and carries a tab change through to everything that depends on it. A
 * click on an item passes its identifier to selectPane(), which calls select(); that updates the
 * shared selection and its observers, then the title and checked item, and last the preview.
 * select() also works before attach(), because the window and toolbar pointers are checked, and
 * attach() then starts from the tab already chosen.
 */
#include "App/Shell/SettingsToolbar.h"

#include <QAction>
#include <QActionGroup>
#include <QMainWindow>
#include <QToolBar>

#include "App/Shell/ShellStyle.h"
#include "App/Shell/SymbolIcons.h"

namespace nv::shell {
namespace {
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
}  // namespace

void SettingsSelection::setTab(SettingsTab tab) {
  tab_ = tab;
  // Erasing a map entry while looping over that map would invalidate the iterator, hence the copy.
  const auto observers = observers_;  // an observer may remove itself
  for (const auto& [token, f] : observers) f();
}

// Tokens count up from 1 and aren't reused, so 0 never names an observer.
uint64_t SettingsSelection::addObserver(std::function<void()> changed) {
  observers_[next_] = std::move(changed);
  return next_++;
}

void SettingsSelection::removeObserver(uint64_t token) { observers_.erase(token); }

SettingsToolbarController::SettingsToolbarController(ShellModel& model) : model_(model) {}

SettingsToolbarController::~SettingsToolbarController() = default;

void SettingsToolbarController::attach(QMainWindow* window) {
  window_ = window;
  auto* bar = new QToolBar(window);
  bar->setObjectName(kToolbarIdentifier);
  bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->setIconSize(QSize(22, 22));
  bar->toggleViewAction()->setEnabled(false);  // not user-customisable
  bar->setContextMenuPolicy(Qt::PreventContextMenu);
  group_ = new QActionGroup(bar);
  // Checking one item unchecks the others, which is why select() only ever checks.
  group_->setExclusive(true);
  // This expanding spacer and its twin after the items share the spare width, which centres the
  // tabs.
  bar->addWidget([&] {
    auto* spacer = new QWidget(bar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return spacer;
  }());
  for (SettingsTab tab : kSettingsTabs) {
    auto* action =
        new QAction(symbolIcon(tabSymbol(tab), secondaryText(), 22), q(tabTitle(tab)), group_);
    action->setObjectName(q(tabRawValue(tab)));
    action->setCheckable(true);
    action->setProperty("symbol", q(tabSymbol(tab)));
    action->setToolTip(q(tabTitle(tab)));
    // The lambda owns this copy of the identifier. It also captures the controller, which
    // therefore has to outlive the toolbar.
    const std::string identifier(tabRawValue(tab));
    // triggered fires on user activation but not on setChecked(), so select() can check an item
    // without calling itself again.
    QObject::connect(action, &QAction::triggered, bar,
                     [this, identifier] { selectPane(identifier); });
    bar->addAction(action);
  }
  bar->addWidget([&] {
    auto* spacer = new QWidget(bar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return spacer;
  }());
  // Has to be set before the next line, since item() returns null without a toolbar.
  toolbar_ = bar;
  if (QAction* selected = item(tabRawValue(selection_.tab()))) selected->setChecked(true);
  window->addToolBar(Qt::TopToolBarArea, bar);
  window->setWindowTitle(q(tabTitle(selection_.tab())));
}

void SettingsToolbarController::select(SettingsTab tab) {
  // Read before setTab() overwrites it; the preview check at the end needs both tabs.
  const SettingsTab previous = selection_.tab();
  selection_.setTab(tab);
  if (window_) window_->setWindowTitle(q(tabTitle(tab)));
  if (window_ && toolbar_) {
    if (QAction* a = item(tabRawValue(tab))) a->setChecked(true);
  }
  if (tabChangeResetsPreview(previous, tab)) model_.resetABPreview();
}

void SettingsToolbarController::selectPane(std::string_view identifier) {
  if (auto tab = tabFromRawValue(identifier)) select(*tab);
}

QAction* SettingsToolbarController::item(std::string_view identifier) const {
  if (!toolbar_ || !tabFromRawValue(identifier)) return nullptr;
  for (QAction* a : toolbar_->actions()) {
    if (a->objectName() == q(identifier)) return a;
  }
  return nullptr;
}

}  // namespace nv::shell
