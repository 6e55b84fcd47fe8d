// The diagnostics run and the A/B session on the app model, on the dispatch stand-in's manual
// clock, with a daemon client whose replies the test delivers when it chooses.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "../Model/model_fakes.h"
#include "App/Diagnostics/ABPreviewSession.h"
#include "App/Diagnostics/AppModelDiagnosticsPanel.h"
#include "App/Diagnostics/DiagnosticsRun.h"
#include "App/Model/AppModel.h"
#include "temp_sysroot.h"

namespace nv::app {
namespace {

using namespace std::chrono_literals;
using K = ABPreviewState::Kind;

// Holds every diagnostics and A/B request until the test answers it.
class HeldDaemonClient final : public DaemonClienting {
 public:
  void start() override {}
  void poll() override {}
  void setInferenceEnabled(bool) override {}
  void setStrengthDb(double) override {}
  void setInputDeviceUID(std::string) override {}
  void setTelemetryEnabled(bool) override {}
  // Recording a stop does not answer the take. A test that wants the daemon's reaction has to
  // deliver it with replyTake, which lets it look at the state between the request and the reply.
  void stopABPreview(bool cancel) override { stops.push_back(cancel); }
  void runDiagnostics(std::function<void(std::string)> done) override {
    diagnostics.push_back(std::move(done));
  }
  void runABPreview(ABCompletion done) override { takes.push_back(std::move(done)); }
  // The two restart calls complete at once, so nothing that waits for them is held up.
  void prepareForBrokerRestart(std::function<void()> done) override { done(); }
  void resumeAfterBrokerRestart(std::function<void()> done) override { done(); }

  std::vector<std::function<void(std::string)>> diagnostics;
  // Callbacks stay in these vectors after they are called, in request order. Index i is therefore
  // the i-th request of the test, and a test can answer the same request a second time to imitate
  // a stale reply.
  std::vector<ABCompletion> takes;
  std::vector<bool> stops;  // the cancel flag of each stop sent
};

// Remembers what it was asked to play; the playing position is whatever the test sets.
class RecordingPlayer final : public ABPreviewPlayer {
 public:
  void loop(const ABPreviewBuffer& buffer, uint32_t startOffset) override {
    ABPreviewPlayer::loop(buffer, startOffset);
    loops.push_back({buffer, startOffset});
  }
  // Replaces the base player's position, so a test can pretend that playback has moved on without
  // any audio running.
  uint32_t currentOffset() override { return position; }
  void stop() override {
    ABPreviewPlayer::stop();
    ++stops;
  }
  std::vector<std::pair<ABPreviewBuffer, uint32_t>> loops;
  uint32_t position = 0;
  int stops = 0;
};

// Builds a take of constant value at four bytes per frame. At 48 kHz, blob(48000, v) is one second
// in 192000 bytes, and blob(720001, v) is one frame over 15 s. The value tells the raw and cleaned
// versions apart in playback tests.
std::vector<uint8_t> blob(size_t frames, float value) {
  std::vector<float> samples(frames, value);
  std::vector<uint8_t> bytes(frames * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The frames field says 240000 although most tests reply with shorter blobs and still expect
// ready, so the length of a take comes from its bytes and not from this number.
const std::string kOkMeta =
    R"({"schema":"nuvro.abpreview/1","ok":true,"error":"","sample_rate":48000,"frames":240000,)"
    R"("preset":"wiener","warmup_ms":4})";

// Carries no app_version. The app adds its own when decoding, which is why the tests look for that
// field in the published report.
const std::string kReport =
    R"({"schema":"nuvro.diagnostics/1","generated_at":"t","overall":"pass","checks":[)"
    R"({"id":"driver","label":"Nuvro driver","status":"pass","detail":"ok"}],)"
    R"("system":{"daemon_version":"12","os_version":"o","selected_model":"m"}})";

class SessionTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override {
    AppModelEnvironment env = test::fakeEnvironment(client, launch, &clock);
    env.abPlayer = player;
    // Shared, not the fixture's own: the question runs on a global queue and may finish after the
    // fixture is gone.
    env.plistExists = [flag = plist] { return flag->load(); };
    model = AppModel::create(std::move(env));
    // The session has to exist before the run, whose first callback captures a copy of it to reset
    // the preview when diagnostics start. The version callback reads the fixture's member when it
    // is called, so a test may change version after SetUp.
    session = ABPreviewSession::create(model);
    run = DiagnosticsRun::create(
        model, [s = session] { s->resetABPreview(); }, [this] { return version; });
  }
  // The reverse of the creation order. The run's callback holds a reference to the session, so the
  // session can't be destroyed until the run is gone.
  void TearDown() override {
    run.reset();
    session.reset();
    model.reset();
  }

  void turn() { dispatch::drainMainQueue(); }
  // Moves the manual clock and drains the main queue in between. Rounding to whole milliseconds
  // keeps sums such as kReplyBound - 2.2 from losing a millisecond to truncation.
  void advance(double seconds) {
    // In 50 ms steps so that every clock tick runs on its own turn, as in the app.
    auto left = std::chrono::milliseconds(std::lround(seconds * 1000));
    while (left > 0ms) {
      // The last step may be shorter, so the total is exact: 120 ms runs as 50, 50 and 20.
      const auto step = std::min<std::chrono::milliseconds>(left, 50ms);
      clock.advance(step);
      turn();
      left -= step;
    }
  }
  // Runs main-queue work until pred holds (the trouble classification goes through a global
  // queue).
  bool settle(const std::function<bool()>& pred) {
    // Real time, because the work being waited for runs on another thread and the manual clock
    // says nothing about it. The manual clock stands still here, so no watchdog or preview tick
    // can come due while settling.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      turn();
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    // A timeout is reported as false, so the caller's assertion fails with its own message and the
    // test doesn't hang.
    return false;
  }
  // Answers the i-th take and runs the main queue, since a reply takes effect on a later turn and
  // not inside the callback. at() throws if the session never sent that request.
  void replyTake(size_t i, NuvroBytes raw, NuvroBytes cleaned, const std::string& meta) {
    client->takes.at(i)(std::move(raw), std::move(cleaned), meta);
    turn();
  }
  K state() const { return model->abState.get().kind; }

  // Declared first among these members and so destroyed last: the environment holds its address,
  // and the model must not outlive it.
  dispatch::ManualClock clock;
  std::shared_ptr<HeldDaemonClient> client = std::make_shared<HeldDaemonClient>();
  std::shared_ptr<test::FakeLaunchControl> launch = std::make_shared<test::FakeLaunchControl>();
  std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
  std::shared_ptr<std::atomic<bool>> plist = std::make_shared<std::atomic<bool>>(true);
  // Without a version the report is stamped "0.0.0", which the watchdog test relies on.
  std::optional<std::string> version = "1.4.0";
  std::shared_ptr<AppModel> model;
  std::shared_ptr<ABPreviewSession> session;
  std::shared_ptr<DiagnosticsRun> run;
};

// ---- Diagnostics run ----

TEST_F(SessionTest, RunPublishesTheReportOnceAndASecondPressSendsNothing) {
  // The second press comes while the first run is outstanding and must not reach the daemon, so
  // one request is expected.
  run->runDiagnostics();
  run->runDiagnostics();
  ASSERT_EQ(client->diagnostics.size(), 1u);
  EXPECT_TRUE(model->diagnosticsRunning.get());
  client->diagnostics[0](kReport);
  EXPECT_TRUE(model->diagnosticsRunning.get()) << "the answer lands on a later main-queue turn";
  turn();
  EXPECT_FALSE(model->diagnosticsRunning.get());
  ASSERT_TRUE(model->diagnostics.get().has_value());
  EXPECT_EQ(model->diagnostics.get()->system.app_version, "1.4.0");
  EXPECT_EQ(model->diagnosticsMessage.get(), std::nullopt);
}

// An answer with content that can't be decoded gets a fixed message. An empty answer is classified
// by the launch agent's state, with the missing plist taking precedence: in the second case the
// agent isn't loaded either, yet the message is about the driver.
TEST_F(SessionTest, RunAnswersWithoutAReport) {
  struct Case {
    const char* name;
    std::string answer;
    bool plistExists;
    bool loaded;
    std::string message;
  } cases[] = {
      {"unreadable", "{\"schema\":1}", true, true, kUnreadableReportMessage},
      {"empty, no plist", "", false, false, "Nuvro\u2019s audio driver isn\u2019t installed yet."},
      {"empty, not loaded", "", true, false, "Nuvro\u2019s background service isn\u2019t running."},
      {"empty, loaded", "", true, true,
       "Nuvro\u2019s background service isn\u2019t responding. Restart Nuvro; if that doesn\u2019t "
       "help, restart your Mac."},
  };
  for (const Case& c : cases) {
    *plist = c.plistExists;
    launch->loaded = c.loaded;
    // Planted so that the nullopt check below proves that a run without a usable answer clears the
    // old report, and doesn't merely leave an empty value empty.
    model->diagnostics = DiagnosticsMapper::decode(kReport, "0");  // an earlier report
    run->runDiagnostics();
    client->diagnostics.back()(c.answer);
    // A single turn is not enough for the empty answers, whose classification leaves the main
    // queue and comes back.
    ASSERT_TRUE(settle([&] { return !model->diagnosticsRunning.get(); })) << c.name;
    EXPECT_EQ(model->diagnostics.get(), std::nullopt) << c.name;
    EXPECT_EQ(model->diagnosticsMessage.get(), c.message) << c.name;
  }
}

// The bound is 15 s: at 14.9 s the run is still on, and at 15.1 s the button is free. The run
// itself is not forgotten then, so its answer can still replace the message as long as no newer
// run has begun.
TEST_F(SessionTest, WatchdogReleasesTheButtonAndALateAnswerStillCountsUnlessANewRunStarted) {
  version.reset();
  run->runDiagnostics();
  advance(14.9);
  EXPECT_TRUE(model->diagnosticsRunning.get());
  advance(0.2);
  EXPECT_FALSE(model->diagnosticsRunning.get());
  // The watchdog frees the button first, and the message follows once the cause has been
  // classified.
  ASSERT_TRUE(settle([&] { return model->diagnosticsMessage.get().has_value(); }));
  advance(5.0);
  client->diagnostics[0](kReport);  // 20 s after the start, no newer run
  turn();
  ASSERT_TRUE(model->diagnostics.get().has_value());
  EXPECT_EQ(model->diagnostics.get()->system.app_version, "0.0.0");
  EXPECT_EQ(model->diagnosticsMessage.get(), std::nullopt);

  // A newer run fences the older answer.
  run->runDiagnostics();
  advance(15.1);
  run->runDiagnostics();
  ASSERT_EQ(client->diagnostics.size(), 3u);
  // Answers the second run while the third is outstanding. If answers weren't matched to their
  // run, this empty one would end the third run and show a message for a daemon that is still
  // working.
  client->diagnostics[1]("");
  turn();
  EXPECT_TRUE(model->diagnosticsRunning.get());
  client->diagnostics[2](kReport);
  turn();
  EXPECT_FALSE(model->diagnosticsRunning.get());
  EXPECT_TRUE(model->diagnostics.get().has_value());
}

// Diagnostics and a take both need the microphone's capture, so the run resets the preview first.
// A reset goes to idle at once and sends a cancelling stop, unlike cancelABPreview, which waits
// for the reply.
TEST_F(SessionTest, RunCancelsARecordingTakeFirst) {
  session->runABPreview();
  ASSERT_EQ(state(), K::recording);
  run->runDiagnostics();
  EXPECT_EQ(state(), K::idle);
  EXPECT_EQ(client->stops, std::vector<bool>{true});
  replyTake(0, blob(48000, 0.1f), blob(48000, 0.1f), kOkMeta);
  EXPECT_EQ(state(), K::idle) << "the take's reply belongs to the reset epoch";
}

// ---- A/B session ----

TEST_F(SessionTest, ClockRunsOnTheModelClockStopNeedsOneSecondAndFifteenSecondsEndCapture) {
  session->runABPreview();
  session->runABPreview();  // busy: nothing
  ASSERT_EQ(client->takes.size(), 1u);
  advance(0.9);
  EXPECT_FALSE(session->abCanStop());
  // Ignored completely below one second: the state stays recording and the daemon hears nothing.
  session->stopABPreview();
  EXPECT_EQ(state(), K::recording);
  EXPECT_TRUE(client->stops.empty());
  advance(0.1);
  EXPECT_TRUE(session->abCanStop());
  // The steps add up to 0.9 + 0.1 + 13.9 = 14.9 s, just under the cap, and the next 0.2 s crosses
  // it.
  advance(13.9);
  EXPECT_EQ(state(), K::recording);
  advance(0.2);
  EXPECT_EQ(state(), K::processing);
  EXPECT_TRUE(client->stops.empty()) << "the daemon ends at its own cap";
  const double frozen = model->abElapsed.get();
  EXPECT_GE(frozen, 15.0);
  advance(1.0);
  EXPECT_EQ(model->abElapsed.get(), frozen);
}

TEST_F(SessionTest, StopFreezesTheClockAndTheReplyGivesReadyWithoutPlaying) {
  session->runABPreview();
  advance(2.0);
  session->stopABPreview();
  EXPECT_EQ(client->stops, std::vector<bool>{false});
  EXPECT_EQ(state(), K::processing);
  const double at = model->abElapsed.get();
  // Elapsed time is published on clock ticks, so it can trail the true 2.0 s by the part of a tick
  // not yet completed.
  EXPECT_NEAR(at, 2.0, 0.11);
  advance(1.0);
  EXPECT_EQ(model->abElapsed.get(), at);
  replyTake(0, blob(96000, 0.2f), blob(96000, 0.1f), kOkMeta);
  EXPECT_EQ(state(), K::ready);
  EXPECT_FALSE(model->abPlaying.get());
  EXPECT_TRUE(player->loops.empty());
}

// A take is ready when the meta says ok and both blobs decode. A missing, empty, torn or overlong
// blob is a "decode" error even though the meta says ok. Unreadable meta counts as "unreachable",
// and "cancelled" is no error but a return to idle.
TEST_F(SessionTest, RepliesOfTheTakeMapToStates) {
  struct Case {
    const char* name;
    NuvroBytes raw;
    NuvroBytes cleaned;
    std::string meta;
    ABPreviewState expected;
  } cases[] = {
      {"ok", blob(48000, 0.1f), blob(48000, 0.1f), kOkMeta, ABPreviewState::of(K::ready)},
      {"cleaned empty", blob(48000, 0.1f), std::vector<uint8_t>{}, kOkMeta,
       ABPreviewState::error("decode")},
      {"cleaned missing", blob(48000, 0.1f), std::nullopt, kOkMeta,
       ABPreviewState::error("decode")},
      {"raw odd-sized", std::vector<uint8_t>(7, 0), blob(1, 0.0f), kOkMeta,
       ABPreviewState::error("decode")},
      {"raw longer than 15 s", blob(720001, 0.0f), blob(720001, 0.0f), kOkMeta,
       ABPreviewState::error("decode")},
      {"daemon error", std::nullopt, std::nullopt,
       R"({"schema":"nuvro.abpreview/1","ok":false,"error":"silent"})",
       ABPreviewState::error("silent")},
      {"unreachable", std::nullopt, std::nullopt,
       R"({"schema":"nuvro.abpreview/1","ok":false,"error":"unreachable"})",
       ABPreviewState::error("unreachable")},
      {"meta not JSON", std::nullopt, std::nullopt, "garbage",
       ABPreviewState::error("unreachable")},
      {"cancelled by the daemon", std::nullopt, std::nullopt,
       R"({"schema":"nuvro.abpreview/1","ok":false,"error":"cancelled"})",
       ABPreviewState::of(K::idle)},
  };
  size_t i = 0;
  for (const Case& c : cases) {
    // Clears the previous case's ready or error state. Each case then sends one request of its
    // own, which keeps i in step with the client's list.
    session->resetABPreview();
    session->runABPreview();
    advance(0.3);  // a reply while the state still reads recording is taken as after capture
    replyTake(i++, c.raw, c.cleaned, c.meta);
    EXPECT_EQ(model->abState.get(), c.expected) << c.name;
    EXPECT_FALSE(model->updateRequired.get()) << c.name;
  }
  // Kept out of the table because this reply sets updateRequired, which the loop expects to stay
  // false.
  session->resetABPreview();
  session->runABPreview();
  replyTake(i, std::nullopt, std::nullopt,
            R"({"schema":"nuvro.abpreview/1","ok":false,"error":"version_mismatch"})");
  EXPECT_EQ(state(), K::updateNeeded);
  EXPECT_TRUE(model->updateRequired.get());
}

TEST_F(SessionTest, CancelKeepsTheStateUntilTheReplyWhichThenReadsAsCancelled) {
  session->runABPreview();
  advance(3.0);
  session->stopABPreview();
  session->cancelABPreview();
  // Stopping first doesn't block a later cancel: the daemon gets both, and the cancel decides how
  // the reply is read, so even a complete take is dropped.
  EXPECT_EQ(client->stops, (std::vector<bool>{false, true}));
  EXPECT_EQ(state(), K::processing);
  replyTake(0, blob(48000, 0.1f), blob(48000, 0.1f), kOkMeta);  // a complete take
  EXPECT_EQ(state(), K::idle);

  session->runABPreview();
  advance(0.5);
  // A cancel is accepted after 0.5 s, since the one-second minimum applies to stopping. The clock
  // freezes at once while the state still reads recording.
  session->cancelABPreview();
  const double frozen = model->abElapsed.get();
  advance(1.0);
  EXPECT_EQ(model->abElapsed.get(), frozen);
  EXPECT_EQ(state(), K::recording);
  // Would be an "unreachable" error for a take nobody cancelled. After a cancel any outcome reads
  // as idle.
  replyTake(1, std::nullopt, std::nullopt, kUnreachableABPreviewMeta);
  EXPECT_EQ(state(), K::idle);
}

// Replies are matched to their take, not to the current state. Without that, the old reply
// delivered below while a new take is recording would turn it into ready with the wrong audio.
TEST_F(SessionTest, ReplyAfterResetOrANewerTakeChangesNothing) {
  session->runABPreview();
  session->resetABPreview();
  EXPECT_EQ(client->stops, std::vector<bool>{true});
  replyTake(0, blob(48000, 0.1f), blob(48000, 0.1f), kOkMeta);
  EXPECT_EQ(state(), K::idle);

  session->runABPreview();
  advance(1.5);
  session->stopABPreview();
  replyTake(1, std::nullopt, std::nullopt,
            R"({"schema":"nuvro.abpreview/1","ok":false,"error":"load"})");
  ASSERT_EQ(model->abState.get(), ABPreviewState::error("load"));
  session->runABPreview();  // from error, a new take starts at once
  ASSERT_EQ(state(), K::recording);
  ASSERT_EQ(client->takes.size(), 3u);
  replyTake(1, blob(48000, 0.1f), blob(48000, 0.1f), kOkMeta);  // the older take again
  EXPECT_EQ(state(), K::recording);
  advance(0.5);
  EXPECT_NEAR(model->abElapsed.get(), 0.5, 0.11) << "the new take's clock runs from its start";
}

TEST_F(SessionTest, ADaemonThatNeverRepliesEndsAsUnreachableAfterTheBound) {
  session->runABPreview();
  advance(2.0);
  session->stopABPreview();
  // The bound runs from the start of the take, not from the stop. With B for the bound, 2.0 + (B -
  // 2.2) is B - 0.2, still waiting, and another 0.3 s makes B + 0.1, past it.
  advance(ABPreviewSession::kReplyBound - 2.2);
  EXPECT_EQ(state(), K::processing);
  advance(0.3);
  EXPECT_EQ(model->abState.get(), ABPreviewState::error("unreachable"));
  EXPECT_EQ(client->stops, (std::vector<bool>{false, true})) << "the daemon is told to drop it";
  replyTake(0, blob(48000, 0.1f), blob(48000, 0.1f), kOkMeta);  // far too late
  EXPECT_EQ(model->abState.get(), ABPreviewState::error("unreachable"));

  // After a cancel the same bound ends the wait in idle, the cancel's own outcome.
  session->runABPreview();
  advance(1.0);
  session->cancelABPreview();
  // Already 1.0 s into the take, so this passes the bound with a second to spare.
  advance(ABPreviewSession::kReplyBound);
  EXPECT_EQ(state(), K::idle);
}

TEST_F(SessionTest, PlaybackLoopsTheSelectedTakeAndAFlipContinuesFromTheSameFrame) {
  session->runABPreview();
  advance(5.0);
  session->stopABPreview();
  // Five seconds of audio, with 0.5 marking the raw version and 0.25 the cleaned one.
  replyTake(0, blob(240000, 0.5f), blob(240000, 0.25f), kOkMeta);
  ASSERT_EQ(state(), K::ready);

  session->setABDenoised(true);  // flipped while stopped: only the flag
  EXPECT_TRUE(player->loops.empty());
  session->toggleABPlayback();
  ASSERT_EQ(player->loops.size(), 1u);
  EXPECT_EQ(player->loops[0].first->at(0), 0.25f) << "the cleaned take, from the start";
  EXPECT_EQ(player->loops[0].second, 0u);
  EXPECT_TRUE(model->abPlaying.get());

  // The flip reads this position from the player and passes it on as the other version's start
  // offset, so 120000 has to come back unchanged in the second loop call.
  player->position = 240000 / 2;  // 2.5 s into the take
  session->setABDenoised(false);
  ASSERT_EQ(player->loops.size(), 2u);
  EXPECT_EQ(player->loops[1].first->at(0), 0.5f);
  EXPECT_EQ(player->loops[1].second, 120000u);

  session->toggleABPlayback();
  EXPECT_FALSE(model->abPlaying.get());
  EXPECT_EQ(player->stops, 1);
  session->setABDenoised(true);
  EXPECT_EQ(player->loops.size(), 2u);

  // Drops the audio and the denoised flag along with the state, so the toggle below has nothing to
  // play and must leave abPlaying false.
  session->resetABPreview();
  EXPECT_FALSE(model->abDenoised.get());
  EXPECT_EQ(state(), K::idle);
  session->toggleABPlayback();  // no audio any more
  EXPECT_FALSE(model->abPlaying.get());
  EXPECT_TRUE(client->stops == std::vector<bool>{false}) << "reset from ready sends nothing";
}

// The panel gathers model changes and refreshes its snapshot once on the next main-queue turn.
// Until then a caller sees the old snapshot, and the preview start and the installing flag
// together cost one redraw.
TEST_F(SessionTest, PanelsSeeTheModelOnTheNextTurnOnceForABurstAndTheirActionsReachIt) {
  std::vector<bool> installs;
  AppModelDiagnosticsPanel panel(model, run, session,
                                 [&](bool accept) { installs.push_back(accept); });
  int redraws = 0;
  const uint64_t token = panel.addObserver([&] { ++redraws; });
  panel.runABPreview();  // recording, elapsed 0, and a reset of nothing before it
  model->installing = true;
  EXPECT_EQ(panel.snapshot().abState.kind, K::idle) << "read after the model stored its values";
  turn();
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(panel.snapshot().abState.kind, K::recording);
  EXPECT_TRUE(panel.snapshot().installing);
  EXPECT_FALSE(panel.snapshot().abCanStop);
  advance(1.0);
  EXPECT_TRUE(panel.snapshot().abCanStop);
  panel.stopABPreview();
  turn();
  EXPECT_EQ(panel.snapshot().abState.kind, K::processing);
  panel.installOrRepairDriver(false);
  // The panel passes the accept flag through as given to the install callback.
  EXPECT_EQ(installs, std::vector<bool>{false});
  panel.runDiagnostics();
  turn();
  EXPECT_TRUE(panel.snapshot().diagnosticsRunning);
  EXPECT_EQ(panel.snapshot().abState.kind, K::idle) << "the run reset the preview";
  // The model changes once more after the removal. Without it the unchanged count would prove
  // nothing.
  panel.removeObserver(token);
  const int before = redraws;
  model->installing = false;
  turn();
  EXPECT_EQ(redraws, before);
}

// The fixture keeps the session and the run alive while the model goes, so both must hold it
// weakly and check that it is there before acting on a reply or a timer.
TEST_F(SessionTest, ReleasedModelIgnoresLateRepliesAndTicks) {
  session->runABPreview();
  // The reset leaves the first take's callback in the client, so two takes and one report are in
  // flight when the model is released.
  run->runDiagnostics();  // resets the preview: that take is cancelled
  session->runABPreview();
  ASSERT_EQ(client->takes.size(), 2u);
  ASSERT_EQ(client->diagnostics.size(), 1u);
  // Compared with the state at this point and not with empty, because the reset above has already
  // sent a stop and may have touched the player.
  const std::vector<bool> stopsSent = client->stops;
  const int playerStops = player->stops;
  std::weak_ptr<AppModel> released = model;
  model.reset();
  EXPECT_TRUE(released.expired()) << "a take, a run or a clock in flight keeps the model alive";

  // Both takes and the report come back; each reaches the session or the run on the main queue.
  for (auto& take : client->takes) take(blob(4800, 0.1f), blob(4800, 0.05f), kOkMeta);
  client->diagnostics[0](kReport);
  // Two takes and one report make three main-queue items. The count shows that the replies really
  // ran and were ignored, and didn't just fail to arrive.
  EXPECT_EQ(dispatch::drainMainQueue(), 3u) << "every late reply is delivered";

  // The preview clock's next tick finds no model and ends the clock; the run's watchdog and the
  // take's reply bound pass without a model to act on.
  advance(ABPreviewSession::kReplyBound + 1.0);
  // No alarm may be left: the watchdog and the reply bound have come due, and a preview clock that
  // kept rescheduling itself without a model would still show up here.
  EXPECT_EQ(clock.pendingAlarms(), 0u) << "the preview clock still ticks";
  EXPECT_EQ(client->stops, stopsSent) << "nothing is sent to the daemon for a released model";
  EXPECT_EQ(client->takes.size(), 2u);
  EXPECT_EQ(client->diagnostics.size(), 1u);
  EXPECT_TRUE(player->loops.empty());
  EXPECT_EQ(player->stops, playerStops);
}

}  // namespace
}  // namespace nv::app
