// Fakes of the model's collaborators that cannot run in a unit test (the daemon client's
// connection, launchctl, the permission request, the audio server's device list, child
// processes), keeping what the model did in memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "App/Diagnostics/ABPreviewPlayer.h"
#include "App/Model/AppModel.h"
#include "Platform/Preferences/preferences.h"

namespace nv::app::test {

class FakeDaemonClient final : public DaemonClienting {
 public:
  void start() override { record("start"); }
  void poll() override { record("poll"); }
  void setInferenceEnabled(bool on) override { record(std::string("master ") + (on ? "1" : "0")); }
  void setStrengthDb(double db) override { record("strength " + std::to_string(db)); }
  void setInputDeviceUID(std::string uid) override { record("input " + uid); }
  void setTelemetryEnabled(bool on) override { record(std::string("consent ") + (on ? "1" : "0")); }
  void stopABPreview(bool) override { record("stopab"); }
  void runDiagnostics(std::function<void(std::string)> done) override { done(""); }
  void runABPreview(ABCompletion done) override {
    done(std::nullopt, std::nullopt, kUnreachableABPreviewMeta);
  }
  void prepareForBrokerRestart(std::function<void()> done) override {
    record("prepare-broker");
    done();
  }
  void resumeAfterBrokerRestart(std::function<void()> done) override {
    record("resume-broker");
    done();
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  size_t count(const std::string& call) {
    std::lock_guard lock(mutex_);
    return size_t(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An onboarding flow that only counts the offers to show the wizard.
class CountingOnboarding final : public NullOnboardingFlow {
 public:
  int presented = 0;
  void presentIfNeeded(AppModel&) override { ++presented; }
};

// launchctl as a test sets it; bootstrap may be held until release() to observe a run in flight.
class FakeLaunchControl final : public DaemonLaunchControlling {
 public:
  std::atomic<bool> loaded{false};
  std::atomic<bool> bootstrapSucceeds{true};
  std::atomic<int> bootstraps{0};
  std::atomic<int> loadedQueries{0};

  bool bootout() override { return true; }
  bool bootstrap() override {
    ++bootstraps;
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !holding_; });
    return bootstrapSucceeds.load();
  }
  bool isLoaded() override {
    ++loadedQueries;
    return loaded.load();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;
};

class FakeMicrophone final : public MicrophoneAccess {
 public:
  std::atomic<MicrophoneAuthorization> current{MicrophoneAuthorization::notDetermined};
  std::atomic<int> requests{0};
  bool grant = true;

  MicrophoneAuthorization status() override { return current.load(); }
  // Answers on another thread, as the platform does.
  void request(std::function<void(bool)> done) override {
    ++requests;
    const bool granted = grant;
    std::thread([this, granted, done = std::move(done)] {
      current = granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
      done(granted);
    }).detach();
  }
};

class FakeDevices final : public InputDeviceSource {
 public:
  std::vector<InputDevice> list{DefaultInputDevice::system()};
  std::function<void()> changed;
  bool registrationWorks = true;

  std::vector<InputDevice> deviceList() override { return list; }
  bool observeDeviceList(std::function<void()> c) override {
    if (!registrationWorks) return false;
    changed = std::move(c);
    return true;
  }
  void stopObserving() override { changed = nullptr; }
};

class FakeProcesses final : public ProcessLauncher {
 public:
  std::optional<int> run(const std::vector<std::string>& argv, std::string*) override {
    std::lock_guard lock(mutex_);
    runs.push_back(argv);
    return 0;
  }
  std::vector<std::vector<std::string>> all() {
    std::lock_guard lock(mutex_);
    return runs;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::string>> runs;
};

class FakeUrls final : public UrlOpener {
 public:
  std::vector<std::string> opened;
  void open(const std::string& url) override { opened.push_back(url); }
};

// A model environment of fakes on the given clock: a fresh defaults store (call inside a
// temporary system root), the given daemon client and launchctl (which the update client also
// uses), fresh device, microphone, process and URL fakes, no helper registration, an inert helper
// client and player, no onboarding, crash reporting ignored, the daemon's plist present, user 501.
// Tests replace the fields they play with before AppModel::create.
inline AppModelEnvironment fakeEnvironment(std::shared_ptr<DaemonClienting> client,
                                           std::shared_ptr<DaemonLaunchControlling> launch,
                                           dispatch::Clock* clock) {
  AppModelEnvironment env;
  env.defaults = std::make_shared<prefs::Preferences>(kAppDefaultsDomain);
  env.client = std::move(client);
  env.launchControl = launch;
  env.microphone = std::make_shared<FakeMicrophone>();
  env.devices = std::make_shared<FakeDevices>();
  env.activation = std::make_shared<ActivationCenter>();
  env.processes = std::make_shared<FakeProcesses>();
  env.urls = std::make_shared<FakeUrls>();
  env.updater = std::make_shared<BasicUpdateClient>(std::move(launch));
  env.helperClient = std::make_shared<HelperClient>();
  env.abPlayer = std::make_shared<ABPreviewPlayer>();
  env.onboarding = std::make_shared<NullOnboardingFlow>();
  env.setCrashReporting = [](bool, const std::string&) {};
  env.plistExists = [] { return true; };
  env.clock = clock;
  env.uid = 501;
  return env;
}

}  // namespace nv::app::test
