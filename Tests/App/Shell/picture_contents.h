// What a picture of a widget shows, read from its widget tree when the picture is taken: the text
// of every label and button visible in it, and whether each button takes a click. The screenshot
// tests check these against what the view should show in the state pictured.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nv::shell::test {

class PictureContents {
 public:
  explicit PictureContents(const QWidget* root) {
    const auto visible = [root](const QWidget* w) { return w == root || w->isVisibleTo(root); };
    for (const QLabel* label : root->findChildren<QLabel*>()) {
      if (visible(label) && !label->text().isEmpty())
        texts_.emplace(label->text().toStdString(), label->isEnabled());
    }
    for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
      if (visible(button) && !button->text().isEmpty())
        texts_.emplace(button->text().toStdString(), button->isEnabled());
    }
  }

  // Whether `text` is shown; if so, whether the control showing it is enabled.
  std::optional<bool> find(const std::string& text) const {
    const auto it = texts_.find(text);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }

  ::testing::AssertionResult shows(const std::string& text) const {
    if (find(text)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" is not shown; shown:" << list();
  }
  ::testing::AssertionResult hides(const std::string& text) const {
    if (!find(text)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" is shown";
  }
  // The control with this caption is shown, and enabled or not as asked.
  ::testing::AssertionResult control(const std::string& text, bool enabled) const {
    const std::optional<bool> state = find(text);
    if (state && *state == enabled) return ::testing::AssertionSuccess();
    if (!state) return shows(text);
    return ::testing::AssertionFailure()
           << "\"" << text << "\" is " << (*state ? "enabled" : "disabled");
  }

  std::string list() const {
    std::string out;
    for (const auto& [text, enabled] : texts_)
      out += "\n  \"" + text + "\"" + (enabled ? "" : " (disabled)");
    return out;
  }

 private:
  std::multimap<std::string, bool> texts_;
};

// What one picture of a set should show: its texts and its controls (caption, enabled).
struct Expected {
  std::vector<std::string> shows;
  std::vector<std::pair<std::string, bool>> controls;

  bool mentions(const std::string& text) const {
    return std::find(shows.begin(), shows.end(), text) != shows.end() ||
           std::any_of(controls.begin(), controls.end(),
                       [&](const auto& c) { return c.first == text; });
  }
};

// Checks a picture against what it should show, and that it shows nothing that only other
// pictures of its set should show.
inline void expectPicture(const PictureContents& picture, const Expected& own,
                          const std::vector<const Expected*>& set) {
  for (const std::string& text : own.shows) EXPECT_TRUE(picture.shows(text));
  for (const auto& [caption, enabled] : own.controls)
    EXPECT_TRUE(picture.control(caption, enabled));
  for (const Expected* other : set) {
    for (const std::string& text : other->shows) {
      if (!own.mentions(text)) {
        EXPECT_TRUE(picture.hides(text));
      }
    }
    for (const auto& control : other->controls) {
      if (!own.mentions(control.first)) {
        EXPECT_TRUE(picture.hides(control.first));
      }
    }
  }
}

}  // namespace nv::shell::test
