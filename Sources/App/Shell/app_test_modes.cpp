#include "App/Shell/app_test_modes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>

#include "App/Model/StatusMapping.h"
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

}  // namespace nv::shell
