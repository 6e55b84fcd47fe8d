#include "App/Shell/app_test_modes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>

#include "App/Model/StatusMapping.h"
#include "App/Onboarding/OnboardingView.h"
#include "App/Shell/AppModelShell.h"
#include "App/Shell/MenuBarController.h"
#include "App/Shell/PopoverWidget.h"
#include "App/Shell/StatusPill.h"

namespace nv::shell {
namespace {

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string pillLabel(MenuBarController& menu) {
  return menu.popoverContent()->parts().pill->view().label;
}

// Times one opening: from the toggle to the first paint of the popover's content.
class PaintProbe : public QObject {
 public:
  PaintProbe(MenuBarController& menu, int cycles) : menu_(menu), left_(cycles) {}

  void start() {
    if (started_) return;
    started_ = true;
    next();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (timing_ && watched == menu_.popoverContent() && event->type() == QEvent::Paint) {
      timing_ = false;
      // Report after this paint has been drawn.
      const double ms = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
      QTimer::singleShot(0, this, [this, ms] {
        char text[64];
        std::snprintf(text, sizeof text, "open %.3f ", ms);
        printLine(text + pillLabel(menu_));
        menu_.togglePopover();  // closes it
        QTimer::singleShot(150, this, [this] { next(); });
      });
    }
    return false;
  }

 private:
  void next() {
    if (left_-- <= 0) {
      printLine("idle");
      return;
    }
    menu_.popoverContent()->installEventFilter(this);
    timing_ = true;
    clock_.start();
    menu_.togglePopover();
  }

  MenuBarController& menu_;
  int left_;
  bool started_ = false;
  bool timing_ = false;
  QElapsedTimer clock_;
};

}  // namespace

void watchPopover(AppModelShell& model, MenuBarController& menu, const QString& dir) {
  QDir().mkpath(dir);
  auto last = std::make_shared<std::string>();
  auto shots = std::make_shared<int>(0);
  auto check = [&menu, dir, last, shots] {
    if (!menu.popover()->isVisible()) menu.togglePopover();
    const std::string label = pillLabel(menu);
    if (label == *last) return;
    *last = label;
    menu.popover()->grab().save(QString("%1/popover-%2.png").arg(dir).arg(++*shots), "PNG");
    printLine("popover " + label);
  };
  model.addObserver(check);
  QTimer::singleShot(300, &menu, check);
}

void benchPopover(AppModelShell& model, MenuBarController& menu, int cycles) {
  auto* probe = new PaintProbe(menu, cycles);
  probe->setParent(&menu);
  model.addObserver([&model, probe] {
    if (model.snapshot().status.label != app::kRecoveringLabel) probe->start();
  });
}

void walkWizard(AppModelShell& model, MenuBarController& menu, const QString& dir) {
  QDir().mkpath(dir);
  struct Walk {
    std::string shown;  // the step last saved
    std::string acted;  // the state last acted on
    bool opened = false;
    int shots = 0;
  };
  auto walk = std::make_shared<Walk>();
  auto check = [&model, &menu, dir, walk] {
    QWidget* window = menu.onboardingWindow();
    if (window == nullptr || !window->isVisible()) {
      if (walk->opened) {
        walk->opened = false;
        printLine("wizard closed");
      }
      return;
    }
    walk->opened = true;
    auto* view = window->findChild<app::OnboardingView*>();
    if (view == nullptr) return;
    const app::AppModel& m = *model.model();
    const std::string step(app::rawValue(m.onboardingStep.get()));
    const bool report = m.diagnostics.get().has_value();
    // The audio test is shown twice: before its report and with it.
    const std::string shown =
        step +
        (m.onboardingStep.get() == app::OnboardingStep::audioTest && report ? "-report" : "");
    if (shown != walk->shown) {
      walk->shown = shown;
      window->grab().save(QString("%1/wizard-%2-%3.png")
                              .arg(dir)
                              .arg(++walk->shots)
                              .arg(QString::fromStdString(shown)),
                          "PNG");
      printLine("wizard " + shown);
    }
    // One action per state the user sees; the wait for a test or a prompt is a state of its own.
    const std::string state = step + (report ? "+report" : "") +
                              (m.diagnosticsRunning.get() ? "+running" : "") +
                              (m.installing.get() ? "+installing" : "") +
                              std::to_string(static_cast<int>(m.microphoneAuthorization.get()));
    if (state == walk->acted || m.diagnosticsRunning.get() || m.installing.get()) return;
    walk->acted = state;
    if (m.onboardingStep.get() == app::OnboardingStep::audioTest && !report) {
      for (QPushButton* b : view->findChildren<QPushButton*>()) {
        if (b->text() == "Run diagnostics" && b->isEnabled()) {
          printLine("wizard click Run diagnostics");
          b->click();
          return;
        }
      }
      return;
    }
    printLine("wizard press Return on " + step);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &press);
  };
  // Each change is looked at once the views have redrawn it.
  model.addObserver([&menu, check] { QTimer::singleShot(400, &menu, check); });
  auto* poll = new QTimer(&menu);
  QObject::connect(poll, &QTimer::timeout, &menu, check);
  poll->start(1000);
}

}  // namespace nv::shell
