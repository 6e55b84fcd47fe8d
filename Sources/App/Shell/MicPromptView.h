// The microphone-access prompt's content: the microphone symbol, "Allow microphone access" and a
// line pointing at the permission question that follows. No buttons: the permission question
// carries the choice. GUI thread.
#pragma once

#include <QWidget>

namespace nv::shell {

class MicPromptView : public QWidget {
 public:
  explicit MicPromptView(QWidget* parent = nullptr);
  static constexpr const char* kTitle = "Allow microphone access";
  static constexpr const char* kText =
      "Nuvro needs your microphone to remove background noise. Click \u201CAllow\u201D on the "
      "system prompt.";
};

}  // namespace nv::shell
