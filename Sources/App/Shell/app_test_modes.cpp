#include "App/Shell/app_test_modes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>

#include "App/Diagnostics/ABPreviewControls.h"
#include "App/Model/StatusMapping.h"
#include "App/Onboarding/OnboardingView.h"
#include "App/Shell/AppModelShell.h"
#include "App/Shell/InputDevicePicker.h"
#include "App/Shell/MenuBarController.h"
#include "App/Shell/PopoverWidget.h"
#include "App/Shell/StatusPill.h"
#include "App/Shell/TelemetryDisclosure.h"

namespace nv::shell {
namespace {

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The first child widget of type T. Our widget classes carry no meta-object of their own, so
// findChild<T*> would take any widget for one of them.
template <class T>
T* childOf(const QWidget* parent) {
  for (QWidget* w : parent->findChildren<QWidget*>()) {
    if (auto* t = dynamic_cast<T*>(w)) return t;
  }
  return nullptr;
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

void walkWizard(AppModelShell& model, MenuBarController& menu, const WizardWalk& options) {
  const QString dir = options.dir;
  QDir().mkpath(dir);
  struct Walk {
    std::string shown;  // the picture last saved
    std::string acted;  // the state last acted on
    bool opened = false;
    bool consented = false;
    bool chosen = false;  // microphone and strength set
    bool playPressed = false;
    bool abPlayed = false;  // the A/B take heard
    int shots = 0;
    QElapsedTimer since;  // the A/B take's recording or playback
  };
  auto walk = std::make_shared<Walk>();
  auto save = [dir, walk](QWidget* window, const std::string& name) {
    window->grab().save(QString("%1/wizard-%2-%3.png")
                            .arg(dir)
                            .arg(++walk->shots)
                            .arg(QString::fromStdString(name)),
                        "PNG");
    printLine("wizard " + name);
  };
  auto check = [&model, &menu, options, walk, save] {
    if (QWidget* consent = TelemetryDisclosure::activePanel();
        consent != nullptr && consent->isVisible() && !walk->consented) {
      walk->consented = true;
      save(consent, "consent");
      for (QPushButton* b : consent->findChildren<QPushButton*>()) {
        if (b->text() == "Don't send") {
          printLine("wizard click Don't send");
          b->click();
        }
      }
      return;
    }
    QWidget* window = menu.onboardingWindow();
    if (window == nullptr || !window->isVisible()) {
      if (walk->opened) {
        walk->opened = false;
        printLine("wizard closed");
        // What the user sees next: the popover, as the status changes.
        watchPopover(model, menu, options.dir);
      }
      return;
    }
    walk->opened = true;
    auto* view = childOf<app::OnboardingView>(window);
    if (view == nullptr) return;
    const app::AppModel& m = *model.model();
    const app::OnboardingStep current = m.onboardingStep.get();
    const std::string step(app::rawValue(current));
    const bool report = m.diagnostics.get().has_value();
    const bool micStep = current == app::OnboardingStep::microphoneAndStrength;
    const bool testStep = current == app::OnboardingStep::audioTest;
    // The microphone step is shown before and after the choice, the audio test before its
    // report, with it and with the A/B take playing.
    const std::string shown = step + (micStep && walk->chosen ? "-chosen" : "") +
                              (testStep && report ? "-report" : "") +
                              (testStep && walk->abPlayed ? "-ab" : "");
    if (shown != walk->shown) {
      walk->shown = shown;
      save(window, shown);
    }
    if (m.diagnosticsRunning.get() || m.installing.get()) return;

    if (micStep && !walk->chosen) {
      walk->chosen = true;
      if (!options.microphone.isEmpty()) {
        auto* picker = childOf<InputDevicePicker>(view);
        const int index = picker != nullptr ? picker->findText(options.microphone) : -1;
        if (index < 0) {
          printLine("wizard no microphone " + options.microphone.toStdString());
        } else {
          printLine("wizard choose microphone " + options.microphone.toStdString());
          picker->setCurrentIndex(index);
          Q_EMIT picker->activated(index);  // as the user's pick in the pop-up
        }
      }
      if (options.strength) {
        if (auto* slider = childOf<QSlider>(view)) {
          printLine("wizard set strength " + std::to_string(*options.strength) + "%");
          slider->setValue(slider->minimum() +
                           (slider->maximum() - slider->minimum()) * *options.strength / 100);
        }
      }
      return;  // the choice is pictured on the next look
    }
    if (testStep && report && !walk->abPlayed) {
      auto* ab = childOf<app::ABPreviewControls>(view);
      if (ab == nullptr) {
        walk->abPlayed = true;
        return;
      }
      const auto& parts = ab->parts();
      // Record about three seconds of the microphone, stop, then play the take for two.
      if (parts.record->isVisible() && parts.record->isEnabled() && !walk->since.isValid()) {
        printLine("wizard click Record my voice");
        walk->since.start();
        parts.record->click();
      } else if (parts.stop->isVisible() && walk->since.isValid() && walk->since.elapsed() > 3000) {
        printLine("wizard click Stop & hear it");
        parts.stop->click();
      } else if (parts.play->isVisible() && !walk->playPressed) {
        printLine("wizard click " + parts.play->text().toStdString());
        walk->playPressed = true;
        walk->since.restart();
        parts.play->click();
      } else if (walk->playPressed && walk->since.elapsed() > 2000) {
        if (!m.abPlaying.get()) printLine("wizard A/B take not playing");
        walk->abPlayed = true;  // pictured on the next look, then Return
      } else if (parts.tryAgain->isVisible()) {
        printLine("wizard A/B take failed");
        walk->abPlayed = true;
      }
      return;
    }
    // One action per state the user sees; the wait for a test or a prompt is a state of its own.
    const std::string state =
        shown + std::to_string(static_cast<int>(m.microphoneAuthorization.get()));
    if (state == walk->acted) return;
    if (testStep && !report) {
      for (QPushButton* b : view->findChildren<QPushButton*>()) {
        if (b->text() == "Run diagnostics" && b->isEnabled()) {
          walk->acted = state;
          printLine("wizard click Run diagnostics");
          b->click();
          return;
        }
      }
      return;  // not offered yet: looked at again on the next change or poll
    }
    walk->acted = state;
    printLine("wizard press Return on " + step);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &press);
  };
  // Each change is looked at once the views have redrawn it.
  model.addObserver([&menu, check] { QTimer::singleShot(400, &menu, check); });
  auto* poll = new QTimer(&menu);
  QObject::connect(poll, &QTimer::timeout, &menu, check);
  poll->start(500);
}

}  // namespace nv::shell
