// The A/B preview's pure rules: the meta reader, timing, reply to event, reducer and texts.
#include <gtest/gtest.h>

#include "App/Diagnostics/ABPreviewState.h"

namespace nv::app {
namespace {

using K = ABPreviewState::Kind;
using E = ABPreviewEvent::Kind;

// Two levels of leniency are pinned. Text that is not a JSON object gives no result at all, while
// inside an object each missing or mistyped member falls back to its default on its own. In the
// row with ok 1, frames 1.5 and sample_rate "48000", a number is not a bool, a fraction is not a
// frame count and a string is not a number, so the result equals a default meta.
TEST(ABPreviewMetaDecode, DefaultsForMissingOrMistypedMembers) {
  // `expected` separates "no meta" (nullopt) from "a meta with defaults". The initialisers list
  // ok, error, sample rate, frames, preset and warm-up in that order, as the fully filled row
  // shows.
  struct Case {
    const char* text;
    std::optional<ABPreviewMeta> expected;
  } cases[] = {
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"[{\"ok\":true}]", std::nullopt},
      {"not json", std::nullopt},
      {"{}", ABPreviewMeta{}},
      {R"({"ok":true})", ABPreviewMeta{true, "", 0, 0, "", 0}},
      {R"({"ok":"true","error":7})", ABPreviewMeta{}},
      {R"({"ok":1,"frames":1.5,"sample_rate":"48000"})", ABPreviewMeta{}},
      {R"({"schema":"nuvro.abpreview/1","ok":true,"error":"","sample_rate":48000,"frames":96000,)"
       R"("preset":"wiener","warmup_ms":12})",
       ABPreviewMeta{true, "", 48000, 96000, "wiener", 12}},
      {R"({"schema":"nuvro.abpreview/1","ok":false,"error":"silent"})",
       ABPreviewMeta{false, "silent", 0, 0, "", 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ABPreviewMeta::decode(c.text), c.expected) << c.text;
}

// Elapsed time is clamped to 0 to 15 seconds and the label drops fractions: 7.9 gives "0:07" and a
// progress of 7.9 / 15, about 0.527, while 20 gives "0:15" and 1.0. Stopping becomes possible at
// exactly 1.0, not at 0.99.
TEST(ABPreviewTiming, LimitsProgressAndClockLabel) {
  struct Case {
    double elapsed;
    bool canStop;
    double progress;
    const char* label;
  } cases[] = {
      {-2.0, false, 0.0, "0:00 / 0:15"},    {0.0, false, 0.0, "0:00 / 0:15"},
      {0.99, false, 0.066, "0:00 / 0:15"},  {1.0, true, 1.0 / 15, "0:01 / 0:15"},
      {7.9, true, 7.9 / 15, "0:07 / 0:15"}, {15.0, true, 1.0, "0:15 / 0:15"},
      {20.0, true, 1.0, "0:15 / 0:15"},     {30.0, true, 1.0, "0:15 / 0:15"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ABPreviewTiming::canStop(c.elapsed), c.canStop) << c.elapsed;
    // Progress is a floating-point quotient, so it is compared within a tolerance; the flag and
    // the label must match exactly.
    EXPECT_NEAR(ABPreviewTiming::progress(c.elapsed), c.progress, 1e-3) << c.elapsed;
    EXPECT_EQ(ABPreviewTiming::label(c.elapsed), c.label) << c.elapsed;
  }
}

// The order of precedence is what matters here. A pending cancel wins even over a successful
// reply, then a missing reply becomes "unreachable", then a reply that is not ok passes on its own
// error code, and only an ok reply completes.
TEST(ABPreviewReply, EventFromReplyAndPendingCancel) {
  const ABPreviewMeta ok{true, "", 48000, 48000, "m", 3};
  const ABPreviewMeta bad{false, "silent", 0, 0, "", 0};
  // A default meta takes the failure path with an empty code. It must not be confused with a
  // missing reply, which gives "unreachable".
  const ABPreviewMeta blank{};
  struct Case {
    std::optional<ABPreviewMeta> meta;
    bool cancel;
    ABPreviewEvent event;
  } cases[] = {
      {ok, true, ABPreviewEvent::failed("cancelled")},
      {std::nullopt, true, ABPreviewEvent::failed("cancelled")},
      {std::nullopt, false, ABPreviewEvent::failed("unreachable")},
      {bad, false, ABPreviewEvent::failed("silent")},
      {blank, false, ABPreviewEvent::failed("")},
      {ok, false, ABPreviewEvent::completed(ok)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ABPreviewState::eventForReply(c.meta, c.cancel), c.event)
        << (c.meta ? c.meta->error : "none") << " cancel=" << c.cancel;
}

// In these rows start acts only on idle, captureDone only on recording and a completed take only
// on processing; elsewhere they leave the state as it was. A failure applies from every state it
// is tried in, with two codes set apart: "version_mismatch" leads to updateNeeded and "cancelled"
// back to idle.
TEST(ABPreviewReduce, TransitionTable) {
  const ABPreviewState idle = ABPreviewState::of(K::idle), rec = ABPreviewState::of(K::recording),
                       proc = ABPreviewState::of(K::processing),
                       ready = ABPreviewState::of(K::ready),
                       upd = ABPreviewState::of(K::updateNeeded),
                       err = ABPreviewState::error("silent");
  // badTake is a completed event whose meta is not ok. From processing it must end in the error
  // state with the meta's code, "load", rather than in ready.
  const ABPreviewEvent start = ABPreviewEvent::of(E::start),
                       done = ABPreviewEvent::of(E::captureDone),
                       reset = ABPreviewEvent::of(E::reset),
                       okTake = ABPreviewEvent::completed({true, "", 48000, 1, "", 0}),
                       badTake = ABPreviewEvent::completed({false, "load", 0, 0, "", 0});
  // Rows where `from` equals `to` cover events that arrive late or twice, such as a take finishing
  // when the state is already idle. A new failure replaces the old code: error "silent" plus
  // "busy" gives error "busy".
  struct Case {
    ABPreviewState from;
    ABPreviewEvent event;
    ABPreviewState to;
  } cases[] = {
      {idle, start, rec},
      {rec, start, rec},
      {ready, start, ready},
      {err, start, err},
      {rec, done, proc},
      {ready, done, ready},
      {idle, done, idle},
      {proc, okTake, ready},
      {proc, badTake, ABPreviewState::error("load")},
      {rec, okTake, rec},
      {idle, okTake, idle},
      {ready, badTake, ready},
      {idle, ABPreviewEvent::failed("version_mismatch"), upd},
      {ready, ABPreviewEvent::failed("version_mismatch"), upd},
      {proc, ABPreviewEvent::failed("cancelled"), idle},
      {err, ABPreviewEvent::failed("cancelled"), idle},
      {err, ABPreviewEvent::failed("busy"), ABPreviewState::error("busy")},
      {proc, ABPreviewEvent::failed(""), ABPreviewState::error("")},
      {idle, ABPreviewEvent::failed("decode"), ABPreviewState::error("decode")},
      {upd, reset, idle},
      {rec, reset, idle},
      {err, reset, idle},
  };
  for (const Case& c : cases) {
    // The kinds are cast to int so that a failing row can be printed and found.
    EXPECT_EQ(ABPreviewState::reduce(c.from, c.event), c.to)
        << int(c.from.kind) << " + " << int(c.event.kind) << " " << c.event.code;
  }
}

// Codes are matched exactly, including case: "silent" has its own text but "Silent" gets the
// general one. "cancelled" gets it too, as the reducer turns that code into idle instead of an
// error.
TEST(ABPreviewMessages, TextPerCodeAndOneForTheRest) {
  struct Case {
    const char* code;
    const char* text;
  } cases[] = {
      {"capture",
       "Nuvro couldn\u2019t record from your microphone. Check that the right input is "
       "selected, then try again."},
      {"silent",
       "Nuvro didn\u2019t hear anything. Check that your microphone isn\u2019t muted, that "
       "the right input is selected, and that Nuvro still has microphone access."},
      {"too_short",
       "That take was too brief to compare. Hold on for at least a second before stopping."},
      {"load",
       "Nuvro couldn\u2019t start the noise-removal model. Try again, or restart Nuvro if it "
       "keeps happening."},
      {"process", "Something went wrong while cleaning up the recording. Try again."},
      {"busy", "A preview is already running. Wait for it to finish, then try again."},
      {"decode", "Nuvro couldn\u2019t read the recorded audio back. Try again."},
      {"unreachable",
       "Nuvro\u2019s background service isn\u2019t responding. Try again in a moment."},
      {"", "The preview didn\u2019t work. Try again."},
      {"Silent", "The preview didn\u2019t work. Try again."},
      {"cancelled", "The preview didn\u2019t work. Try again."},
  };
  for (const Case& c : cases) EXPECT_EQ(ABPreviewState::message(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace nv::app
