// A panel model the widget tests set directly; it records the actions the panels call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "App/Diagnostics/DiagnosticsPanelModel.h"

namespace nv::app::test {

class FakePanelModel final : public DiagnosticsPanelModel {
 public:
  DiagnosticsPanelSnapshot state;
  std::vector<std::string> actions;

  const DiagnosticsPanelSnapshot& snapshot() const override { return state; }
  uint64_t addObserver(std::function<void()> changed) override {
    observers_[next_] = std::move(changed);
    return next_++;
  }
  void removeObserver(uint64_t token) override { observers_.erase(token); }
  // Sets the snapshot and tells the panels, as the real model does after a change.
  void set(const DiagnosticsPanelSnapshot& s) {
    state = s;
    const auto observers = observers_;
    for (auto& [t, f] : observers) f();
  }

  void runDiagnostics() override { actions.push_back("runDiagnostics"); }
  void installOrRepairDriver(bool accept) override {
    actions.push_back(std::string("install ") + (accept ? "1" : "0"));
  }
  void openMicrophonePrivacySettings() override { actions.push_back("privacy"); }
  void runABPreview() override { actions.push_back("run"); }
  void stopABPreview() override { actions.push_back("stop"); }
  void cancelABPreview() override { actions.push_back("cancel"); }
  void toggleABPlayback() override { actions.push_back("toggle"); }
  void setABDenoised(bool on) override {
    actions.push_back(std::string("denoised ") + (on ? "1" : "0"));
  }
  void resetABPreview() override { actions.push_back("reset"); }

 private:
  std::map<uint64_t, std::function<void()>> observers_;
  uint64_t next_ = 1;
};

}  // namespace nv::app::test
