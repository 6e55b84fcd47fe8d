#include "App/Shell/StrengthSlider.h"

#include <QSlider>

namespace nv::shell {

QSlider* makeStrengthSlider(QWidget* parent) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setRange(0, kStrengthSliderSteps);
  slider->setSingleStep(kStrengthSliderSteps / 100);
  slider->setPageStep(kStrengthSliderSteps / 10);
  slider->setTracking(true);  // every step of a drag reports, not only the release
  slider->setAccessibleName("Strength");
  return slider;
}

}  // namespace nv::shell
