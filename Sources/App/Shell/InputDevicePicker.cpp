#include "App/Shell/InputDevicePicker.h"

#include <QSignalBlocker>

#include "App/Shell/ShellRules.h"

namespace nv::shell {

InputDevicePicker::InputDevicePicker(QWidget* parent) : QComboBox(parent) {
  setAccessibleName("Microphone");
  // Stretches to the width offered and may be narrower than its longest title.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setMinimumContentsLength(8);
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // `activated` fires only for the user's choice, never for setCurrentIndex.
  connect(this, &QComboBox::activated, this, [this](int index) {
    const QVariant uid = itemData(index);
    if (index >= 0 && uid.typeId() == QMetaType::QString && onPick_)
      onPick_(uid.toString().toStdString());
  });
}

void InputDevicePicker::update(const std::vector<InputDevice>& devices,
                               const std::string& selection,
                               std::function<void(const std::string&)> onPick) {
  const QSignalBlocker quiet(this);
  if (deviceMenuDiffers(shown_, devices)) {
    clear();
    for (const InputDevice& d : devices) {
      addItem(QString::fromStdString(d.name), QString::fromStdString(d.uid));
    }
    shown_ = devices;
    ++builds_;
  }
  onPick_ = std::move(onPick);
  setCurrentIndex(pickerIndexFor(shown_, selection));
}

}  // namespace nv::shell
