/*
 * Turns the daemon's reply text into a meta, the meta into an event, and the event into the next
 * state; it also formats times and error texts. Nothing is stored here, so the caller holds the
 * state and passes it in. A failure travels as a code string until message() picks its sentence.
 */
#include "App/Diagnostics/ABPreviewState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace nv::app {

std::optional<ABPreviewMeta> ABPreviewMeta::decode(const std::string& text) {
  using nlohmann::json;
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends as nullopt, like an array.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  ABPreviewMeta m;
  const auto flag = doc.find("ok");
  if (flag != doc.end() && flag->is_boolean()) m.ok = flag->get<bool>();
  const auto str = [&](const char* key, std::string* out) {
    const auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) *out = it->get<std::string>();
  };
  const auto integer = [&](const char* key, int64_t* out) {
    const auto it = doc.find(key);
    // A number written as 48000.0 parses as floating point, fails this test and leaves the
    // default.
    if (it != doc.end() && it->is_number_integer()) *out = it->get<int64_t>();
  };
  str("error", &m.error);
  integer("sample_rate", &m.sampleRate);
  integer("frames", &m.frames);
  str("preset", &m.preset);
  integer("warmup_ms", &m.warmupMs);
  return m;
}

namespace {

std::string clock(double seconds) {
  // Truncation shows only whole seconds that have passed: 7.9 gives "0:07".
  const auto s = static_cast<long long>(std::trunc(seconds));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  return buf;
}

}  // namespace

bool ABPreviewTiming::canStop(double elapsed) { return elapsed >= minSeconds; }

double ABPreviewTiming::progress(double elapsed) {
  return std::clamp(elapsed / maxSeconds, 0.0, 1.0);
}

std::string ABPreviewTiming::label(double elapsed) {
  // A late tick at 15.2 seconds still reads "0:15 / 0:15".
  return clock(std::clamp(elapsed, 0.0, maxSeconds)) + " / " + clock(maxSeconds);
}

// start, captureDone and completed each count in one state only and otherwise return the state
// unchanged; failed and reset apply from every state.
ABPreviewState ABPreviewState::reduce(const ABPreviewState& state, const ABPreviewEvent& event) {
  using E = ABPreviewEvent::Kind;
  switch (event.kind) {
    case E::start:
      return state.kind == Kind::idle ? of(Kind::recording) : state;
    case E::captureDone:
      return state.kind == Kind::recording ? of(Kind::processing) : state;
    case E::completed:
      if (state.kind != Kind::processing) return state;
      return event.meta.ok ? of(Kind::ready) : error(event.meta.error);
    case E::failed:
      // These two codes never become an error state, so they have no sentence in message().
      if (event.code == "version_mismatch") return of(Kind::updateNeeded);
      if (event.code == "cancelled") return of(Kind::idle);
      return error(event.code);
    case E::reset:
      return of(Kind::idle);
  }
  return state;
}

ABPreviewEvent ABPreviewState::eventForReply(const std::optional<ABPreviewMeta>& meta,
                                             bool cancelPending) {
  // The order matters: a pending cancel wins even over a good take, and a missing meta must be
  // caught before it is dereferenced.
  if (cancelPending) return ABPreviewEvent::failed("cancelled");
  if (!meta) return ABPreviewEvent::failed("unreachable");
  if (!meta->ok) return ABPreviewEvent::failed(meta->error);
  return ABPreviewEvent::completed(*meta);
}

std::string ABPreviewState::message(const std::string& code) {
  if (code == "capture")
    return "Nuvro couldn\u2019t record from your microphone. Check that the right input is "
           "selected, then try again.";
  if (code == "silent")
    return "Nuvro didn\u2019t hear anything. Check that your microphone isn\u2019t muted, that the "
           "right input is selected, and that Nuvro still has microphone access.";
  if (code == "too_short")
    return "That take was too brief to compare. Hold on for at least a second before stopping.";
  if (code == "load")
    return "Nuvro couldn\u2019t start the noise-removal model. Try again, or restart Nuvro if it "
           "keeps happening.";
  if (code == "process") return "Something went wrong while cleaning up the recording. Try again.";
  if (code == "busy") return "A preview is already running. Wait for it to finish, then try again.";
  if (code == "decode") return "Nuvro couldn\u2019t read the recorded audio back. Try again.";
  if (code == "unreachable")
    return "Nuvro\u2019s background service isn\u2019t responding. Try again in a moment.";
  // Codes without a sentence of their own end here, so every error state has a text.
  return "The preview didn\u2019t work. Try again.";
}

}  // namespace nv::app
