// The microphone privacy pane: the console user's applications with their microphone decision,
// one switch each. A switch asks the permission service through `setter` and shows what the
// store then holds; a refused change is put back and said so.
//
// GUI thread; `setter`'s completion may run on any thread.
#pragma once

#include <sys/types.h>

#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "Platform/Privacy/permission_store.h"

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace nv::privacy {

using DecisionSetter =
    std::function<void(const std::string& appId, MicrophoneStatus, std::function<void(bool)>)>;

// The decisions to list; empty: the store is read directly (root may).
using DecisionLister = std::function<std::map<std::string, MicrophoneStatus>()>;

class PrivacyPane final : public QWidget {
 public:
  PrivacyPane(uid_t user, DecisionSetter setter, DecisionLister lister = {},
              QWidget* parent = nullptr);

  // Reads the store again and rebuilds the list.
  void reload();
  // The switch of an application, or null when it is not listed (tests).
  QCheckBox* switchFor(const std::string& appId) const;

 private:
  void toggled(const std::string& appId, bool allow);

  uid_t user_;
  DecisionSetter setter_;
  DecisionLister lister_;
  QVBoxLayout* rows_ = nullptr;
  QLabel* empty_ = nullptr;
  QLabel* message_ = nullptr;
};

}  // namespace nv::privacy
