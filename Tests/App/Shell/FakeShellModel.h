// Fakes of the shell's tests. FakeShellModel: a snapshot the test edits, observers told on
// publish(), and a log of every action the views call, in order, as short texts
// ("setStrength 14.4"). FakeLoginItem: a login item whose status the test sets.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "App/Shell/LoginItem.h"
#include "App/Shell/ShellModel.h"

namespace nv::shell {

// Most actions are only logged and leave the state alone: setMaster(true) adds "setMaster true"
// and changes nothing else. The three setShow... methods also store their flag and publish, so a
// dialog bound to one opens and closes as the views ask.
class FakeShellModel final : public ShellModel {
 public:
  ShellSnapshot state;
  std::vector<std::string> calls;
  std::vector<double> strengths;      // every setStrength argument
  std::vector<double> pollIntervals;  // every setPollInterval argument
  // Kept until the test calls it, which lets a test look at the views while the request is still
  // open. A second request replaces it.
  std::function<void()> pendingMicDone;
  // Stored for the test to call; the fake itself never raises them.
  std::function<void()> onNeedsMicPrompt, onNeedsOnboarding, onOnboardingFinished;

  const ShellSnapshot& snapshot() const override { return state; }
  uint64_t addObserver(std::function<void()> changed) override {
    // Tokens count up from 1 and are not reused, so a stale token cannot remove a later observer.
    observers_[next_] = std::move(changed);
    return next_++;
  }
  void removeObserver(uint64_t token) override { observers_.erase(token); }
  // Tells the views that the snapshot changed, as the model does after an assignment.
  void publish() {
    // A copy, because an observer may add or remove observers while it runs, which would upset a
    // loop over the map itself.
    const auto observers = observers_;
    for (const auto& [token, f] : observers) {
      // If observer 1 removes observer 2, the copy still holds 2, but this check skips it. An
      // observer added during the loop waits for the next publish().
      if (observers_.count(token) != 0) f();
    }
  }
  size_t observerCount() const { return observers_.size(); }

  void setOnNeedsMicPrompt(std::function<void()> f) override { onNeedsMicPrompt = std::move(f); }
  void setOnNeedsOnboarding(std::function<void()> f) override { onNeedsOnboarding = std::move(f); }
  void setOnOnboardingFinished(std::function<void()> f) override {
    onOnboardingFinished = std::move(f);
  }

  void setMaster(bool on) override { log("setMaster", on); }
  void setStrength(double db) override {
    // The exact value is kept because the log's text has six significant digits: 28.123456 is
    // logged as "28.1235".
    strengths.push_back(db);
    log("setStrength", db);
  }
  void selectInput(const std::string& uid) override { log("selectInput", uid); }
  void startService() override { log("startService"); }
  void refreshMic() override { log("refreshMic"); }
  void checkForUpdates() override { log("checkForUpdates"); }
  void setTelemetryEnabled(bool on) override { log("setTelemetryEnabled", on); }
  void installOrRepairDriver(bool accept) override { log("installOrRepairDriver", accept); }
  void requestUninstall() override { log("requestUninstall"); }
  void performUninstall(bool accept) override { log("performUninstall", accept); }
  void setShowUninstallConfirm(bool shown) override {
    // Stored and logged before publishing, so observers read the new value and any action they
    // call comes later in the log.
    state.showUninstallConfirm = shown;
    log("setShowUninstallConfirm", shown);
    publish();
  }
  void setShowAudioActiveDialog(bool shown) override {
    state.showAudioActiveDialog = shown;
    log("setShowAudioActiveDialog", shown);
    publish();
  }
  void setShowInstallAudioActiveDialog(bool shown) override {
    state.showInstallAudioActiveDialog = shown;
    log("setShowInstallAudioActiveDialog", shown);
    publish();
  }
  void replayOnboarding() override { log("replayOnboarding"); }
  void resetABPreview() override { log("resetABPreview"); }
  void setPollInterval(double seconds) override {
    pollIntervals.push_back(seconds);
    log("setPollInterval", seconds);
  }
  void performMicRequest(std::function<void()> done) override {
    pendingMicDone = std::move(done);
    log("performMicRequest");
  }
  void dismissOnboardingForNow() override { log("dismissOnboardingForNow"); }

  size_t count(const std::string& prefix) const {
    size_t n = 0;
    // rfind from position 0 matches only at the start, so "setMaster" counts both "setMaster true"
    // and "setMaster false", and an empty prefix counts every call.
    for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Clears the records only; the state, the observers and a pending microphone callback stay.
  void clearCalls() {
    calls.clear();
    strengths.clear();
    pollIntervals.clear();
  }

 private:
  void log(const std::string& name) { calls.push_back(name); }
  template <typename T>
  void log(const std::string& name, const T& arg) {
    std::ostringstream out;
    // boolalpha writes flags as "true" and "false", not 1 and 0.
    out << std::boolalpha << name << " " << arg;
    calls.push_back(out.str());
  }
  std::map<uint64_t, std::function<void()>> observers_;
  uint64_t next_ = 1;
};

// A login item whose status the test sets and whose register can be made to fail.
class FakeLoginItem final : public LoginItemService {
 public:
  LoginItemStatus current = LoginItemStatus::NotRegistered;
  // The status that a successful registerItem() leaves behind.
  LoginItemStatus afterRegister = LoginItemStatus::Enabled;
  // While set, registerItem() returns this text and leaves the status unchanged, though the
  // attempt is still counted.
  std::optional<std::string> failRegister;
  int registers = 0, unregisters = 0;
  LoginItemStatus status() const override { return current; }
  std::optional<std::string> registerItem() override {
    ++registers;
    if (failRegister) return failRegister;
    current = afterRegister;
    return std::nullopt;
  }
  std::optional<std::string> unregisterItem() override {
    ++unregisters;
    current = LoginItemStatus::NotRegistered;
    return std::nullopt;
  }
};

}  // namespace nv::shell
