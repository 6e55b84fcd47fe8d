// The wizard's view model as a test edits it: a snapshot, observers told on set(), and a log of
// every action the window calls, in order, as short texts ("install 1").
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "App/Onboarding/OnboardingViewModel.h"

namespace nv::app::test {

// Actions are only logged and do not advance the wizard, so a test plays the model's answer itself
// by calling set() with the next snapshot.
class FakeOnboardingModel final : public OnboardingViewModel {
 public:
  // Writing this directly changes what snapshot() returns but tells no observer; set() does both.
  OnboardingSnapshot state;
  std::vector<std::string> actions;

  const OnboardingSnapshot& snapshot() const override { return state; }
  // Tokens count up from 1 and are not reused after removal, so 0 is never handed out and an old
  // token cannot remove a later observer.
  uint64_t addObserver(std::function<void()> changed) override {
    observers_[next_] = std::move(changed);
    return next_++;
  }
  void removeObserver(uint64_t token) override { observers_.erase(token); }
  void set(const OnboardingSnapshot& s) {
    state = s;
    // The loop runs over a copy, so an observer may add or remove observers while it is called.
    // One removed during the round is still called in that round, and one added waits for the
    // next.
    const auto observers = observers_;
    for (auto& [t, f] : observers) f();
  }

  void installOrRepairDriver(bool accept) override {
    actions.push_back(std::string("install ") + (accept ? "1" : "0"));
  }
  // Unlike the other actions, this one also changes the snapshot and notifies, so the window sees
  // the dialog flag it asked for.
  void setShowInstallAudioActiveDialog(bool shown) override {
    actions.push_back(std::string("dialog ") + (shown ? "1" : "0"));
    state.showInstallAudioActiveDialog = shown;
    set(state);
  }
  void requestMicrophoneAccessIfNeeded() override { actions.push_back("request"); }
  void refreshMicrophoneAuthorization() override { actions.push_back("check"); }
  void openMicrophonePrivacySettings() override { actions.push_back("privacy"); }
  void selectInput(const std::string& uid) override { actions.push_back("input " + uid); }
  // std::to_string writes six decimals, so -12 is logged as "strength -12.000000".
  void setStrength(double db) override { actions.push_back("strength " + std::to_string(db)); }
  void continueFromMicrophoneSelection() override { actions.push_back("continueMic"); }
  void continueFromAudioTest() override { actions.push_back("continueTest"); }
  void finishOnboarding() override { actions.push_back("finish"); }
  void replayAdvance() override { actions.push_back("next"); }
  void resetABPreview() override { actions.push_back("resetAB"); }

 private:
  std::map<uint64_t, std::function<void()>> observers_;
  uint64_t next_ = 1;
};

}  // namespace nv::app::test
