// The strength slider of the popover and the wizard: the model's continuous position in fine
// grains, moved 1 % per arrow key and 10 % per page key.
#pragma once

class QSlider;
class QWidget;

namespace nv::shell {

inline constexpr int kStrengthSliderSteps = 1000;  // the position's grain

QSlider* makeStrengthSlider(QWidget* parent);

}  // namespace nv::shell
