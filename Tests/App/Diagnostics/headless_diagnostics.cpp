// The app's diagnostics and A/B preview without the shell: the real model, run, session and
// audio-server player, driven by commands on standard input and reporting what the panels would
// show on standard output. Runs as the console user, signed as the app, so the daemon accepts it.
//
//   headless_diagnostics <home>
//   commands: connect | diag | ab | stop | play | flip | measure | quit
//   lines:    ready | running | diag <id>:<status>,... | diagmsg <text> | ab <state> [code] |
//             played <frames> at <offset> | measure raw=<frames> cleaned=<frames>
//             rawNoise=<rms> cleanNoise=<rms>
#include <cmath>
#include <string>

#include "App/Diagnostics/ABPreviewSession.h"
#include "App/Diagnostics/DiagnosticsRun.h"
#include "App/Diagnostics/HalABPreviewPlayer.h"
#include "App/Model/AppModel.h"
#include "headless_main.h"

namespace {

using namespace nv::app;
using nv::test::say;

// The real player, remembering the last buffer of each version it was asked to play.
class WatchedPlayer final : public ABPreviewPlayer {
 public:
  void loop(const ABPreviewBuffer& buffer, uint32_t startOffset) override {
    inner_.loop(buffer, startOffset);
    loops.push_back(buffer);
    say("played " + std::to_string(buffer ? buffer->size() : 0) + " at " +
        std::to_string(startOffset));
  }
  uint32_t currentOffset() override { return inner_.currentOffset(); }
  void stop() override { inner_.stop(); }
  std::vector<ABPreviewBuffer> loops;

 private:
  HalABPreviewPlayer inner_;
};

// What is left of a take once its 400 Hz tone (the test microphone's) is fitted and removed, over
// the take's second half (the model has settled by then).
double noiseAround400Hz(const std::vector<float>& x) {
  const size_t from = x.size() / 2;
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t i = from; i < x.size(); ++i) {
    const double w = 2.0 * M_PI * 400.0 * double(i) / 48000.0;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += x[i] * s;
    xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double sum = 0;
  for (size_t i = from; i < x.size(); ++i) {
    const double w = 2.0 * M_PI * 400.0 * double(i) / 48000.0;
    const double r = x[i] - a * std::sin(w) - b * std::cos(w);
    sum += r * r;
  }
  return std::sqrt(sum / double(x.size() - from));
}

std::string kindName(ABPreviewState::Kind k) {
  switch (k) {
    case ABPreviewState::Kind::error:
      return "error";
    case ABPreviewState::Kind::idle:
      return "idle";
    case ABPreviewState::Kind::recording:
      return "recording";
    case ABPreviewState::Kind::processing:
      return "processing";
    case ABPreviewState::Kind::ready:
      return "ready";
    case ABPreviewState::Kind::updateNeeded:
      return "updateNeeded";
  }
  return "?";
}

struct Headless {
  std::shared_ptr<WatchedPlayer> player = std::make_shared<WatchedPlayer>();
  std::shared_ptr<AppModel> model;
  std::shared_ptr<ABPreviewSession> session;
  std::shared_ptr<DiagnosticsRun> run;
  std::vector<Subscription> subscriptions;

  void start() {
    AppModelEnvironment env = AppModelEnvironment::standard();
    env.abPlayer = player;
    model = AppModel::create(std::move(env));
    session = ABPreviewSession::create(model);
    run = DiagnosticsRun::create(
        model, [s = session] { s->resetABPreview(); }, [] { return std::string("0.1.0"); });
    subscriptions.push_back(model->diagnosticsRunning.subscribe([this](const bool& running) {
      if (running) return say("running");
      // Announced before it is stored: report on the next turn.
      nv::dispatch::Queue::main()->async([this] { reportDiagnostics(); });
    }));
    subscriptions.push_back(model->abState.subscribe([](const ABPreviewState& s) {
      say("ab " + kindName(s.kind) + (s.code.empty() ? "" : " " + s.code));
    }));
    say("ready");
  }

  void reportDiagnostics() {
    if (const auto& report = model->diagnostics.get()) {
      std::string line;
      for (const DiagnosticsCheck& c : report->checks)
        line += (line.empty() ? "" : ",") + c.id + ":" + c.status;
      say("diag " + line);
    }
    if (const auto& message = model->diagnosticsMessage.get()) say("diagmsg " + *message);
  }

  void handle(const std::string& command) {
    if (command == "connect") {
      model->connectDaemon();
    } else if (command == "diag") {
      run->runDiagnostics();
    } else if (command == "ab") {
      session->runABPreview();
    } else if (command == "stop") {
      session->stopABPreview();
    } else if (command == "play") {
      session->toggleABPlayback();
    } else if (command == "flip") {
      session->setABDenoised(!model->abDenoised.get());
    } else if (command == "measure") {
      if (player->loops.size() < 2) return say("measure none");
      const auto& raw = *player->loops[0];
      const auto& cleaned = *player->loops[1];
      say("measure raw=" + std::to_string(raw.size()) + " cleaned=" +
          std::to_string(cleaned.size()) + " rawNoise=" + std::to_string(noiseAround400Hz(raw)) +
          " cleanNoise=" + std::to_string(noiseAround400Hz(cleaned)));
    } else if (command == "quit") {
      subscriptions.clear();
      run.reset();
      session.reset();
      model.reset();
      player.reset();
      nv::dispatch::stopMainLoop();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  return nv::test::runHeadless<Headless>(argc, argv);
}
