// The app without its shell: the real model with its real collaborators, driven by commands on
// standard input and reporting what a view would show on standard output, one line per change.
// Runs as the console user, signed as the app, so the daemon accepts it.
//
//   headless_app <home>        HOME for the user defaults
//   commands: connect | period <s> | mark | strength <dB> | start | devices | json |
//             privacy (Open Privacy Settings) | activate (the app comes to the front) | quit
//   lines:    status <label> <attached> polls=<n since mark> | trouble <case|none> |
//             devices <name|name...> | json <text> | microphone <raw status>
#include <atomic>
#include <string>

#include "App/Model/AppModel.h"
#include "headless_main.h"

namespace {

using namespace nv::app;
using nv::test::say;

// Counts the polls the model sends, around the real client.
class CountingClient final : public DaemonClienting {
 public:
  explicit CountingClient(std::shared_ptr<DaemonClient> inner) : inner_(std::move(inner)) {
    inner_->onStatus = [this](std::string json) { onStatus(std::move(json)); };
    inner_->onConnect = [this] { onConnect(); };
    inner_->onInterrupted = [this] { onInterrupted(); };
    inner_->onVersionMismatch = [this](int64_t v) { onVersionMismatch(v); };
  }
  std::atomic<int> polls{0};

  void start() override { inner_->start(); }
  void poll() override {
    ++polls;
    inner_->poll();
  }
  void setInferenceEnabled(bool e) override { inner_->setInferenceEnabled(e); }
  void setStrengthDb(double db) override { inner_->setStrengthDb(db); }
  void setInputDeviceUID(std::string uid) override { inner_->setInputDeviceUID(std::move(uid)); }
  void setTelemetryEnabled(bool e) override { inner_->setTelemetryEnabled(e); }
  void stopABPreview(bool c) override { inner_->stopABPreview(c); }
  void runDiagnostics(std::function<void(std::string)> d) override {
    inner_->runDiagnostics(std::move(d));
  }
  void runABPreview(ABCompletion d) override { inner_->runABPreview(std::move(d)); }
  void prepareForBrokerRestart(std::function<void()> d) override {
    inner_->prepareForBrokerRestart(std::move(d));
  }
  void resumeAfterBrokerRestart(std::function<void()> d) override {
    inner_->resumeAfterBrokerRestart(std::move(d));
  }

 private:
  std::shared_ptr<DaemonClient> inner_;
};

const char* troubleName(const std::optional<DaemonTrouble>& t) {
  if (!t) return "none";
  switch (*t) {
    case DaemonTrouble::driverNotInstalled:
      return "driverNotInstalled";
    case DaemonTrouble::serviceNotRunning:
      return "serviceNotRunning";
    case DaemonTrouble::serviceNotResponding:
      return "serviceNotResponding";
  }
  return "?";
}

struct Headless {
  std::shared_ptr<CountingClient> client;
  std::shared_ptr<AppModel> model;
  std::shared_ptr<ActivationCenter> activation;
  std::vector<Subscription> subscriptions;

  void start() {
    AppModelEnvironment env = AppModelEnvironment::standard();
    client = std::make_shared<CountingClient>(std::static_pointer_cast<DaemonClient>(env.client));
    env.client = client;
    activation = env.activation;
    model = AppModel::create(std::move(env));
    subscriptions.push_back(model->status.subscribe([this](const DisplayStatus& s) {
      say("status " + s.label + " " + (s.attached ? "1" : "0") +
          " polls=" + std::to_string(client->polls.load()));
    }));
    subscriptions.push_back(
        model->daemonTrouble.subscribe([](const std::optional<DaemonTrouble>& t) {
          say(std::string("trouble ") + troubleName(t));
        }));
    auto microphone = [](MicrophoneAuthorization a) {
      say("microphone " + std::to_string(static_cast<int>(a)));
    };
    subscriptions.push_back(model->microphoneAuthorization.subscribe(
        [microphone](const MicrophoneAuthorization& a) { microphone(a); }));
    say("ready");
    microphone(model->microphoneAuthorization.get());
  }

  void handle(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "connect") {
      model->connectDaemon();
    } else if (command == "period") {
      model->setPollInterval(std::stod(arg));
    } else if (command == "mark") {
      client->polls = 0;
      say("marked");
    } else if (command == "strength") {
      model->setStrength(std::stod(arg));
    } else if (command == "start") {
      model->startService();
    } else if (command == "devices") {
      std::string names;
      for (const InputDevice& d : model->inputDevices.get())
        names += (names.empty() ? "" : "|") + d.name;
      say("devices " + names);
    } else if (command == "privacy") {
      model->openMicrophonePrivacySettings();
    } else if (command == "activate") {
      activation->postDidBecomeActive();
    } else if (command == "json") {
      say("json " + model->lastJSON());
    } else if (command == "quit") {
      subscriptions.clear();
      model.reset();
      nv::dispatch::stopMainLoop();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  return nv::test::runHeadless<Headless>(argc, argv);
}
