// The pure core of the A/B preview: the daemon's meta ("nuvro.abpreview/1"), the recording's
// timing rules, the preview's events and states, the reducer between them, the mapping of a
// daemon reply to an event, and the user texts of the error codes. Values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nv::app {

// Members missing or of another JSON type take these defaults.
struct ABPreviewMeta {
  bool ok = false;
  std::string error;
  int64_t sampleRate = 0;
  int64_t frames = 0;
  std::string preset;
  int64_t warmupMs = 0;
  bool operator==(const ABPreviewMeta&) const = default;

  // None when the text is not JSON or not an object.
  static std::optional<ABPreviewMeta> decode(const std::string& text);
};

namespace ABPreviewTiming {
inline constexpr double maxSeconds = 15.0;  // the daemon's cap of 720000 samples at 48 kHz
inline constexpr double minSeconds = 1.0;   // the daemon's "too_short" limit
bool canStop(double elapsed);
double progress(double elapsed);    // 0…1
std::string label(double elapsed);  // "0:07 / 0:15"
}  // namespace ABPreviewTiming

struct ABPreviewEvent {
  enum class Kind { completed, failed, start, captureDone, reset };
  Kind kind = Kind::reset;
  ABPreviewMeta meta;  // completed
  std::string code;    // failed
  bool operator==(const ABPreviewEvent&) const = default;

  static ABPreviewEvent completed(ABPreviewMeta m) { return {Kind::completed, std::move(m), {}}; }
  static ABPreviewEvent failed(std::string c) { return {Kind::failed, {}, std::move(c)}; }
  static ABPreviewEvent of(Kind k) { return {k, {}, {}}; }
};

struct ABPreviewState {
  enum class Kind { error, idle, recording, processing, ready, updateNeeded };
  Kind kind = Kind::idle;
  std::string code;  // error only: the failure code
  bool operator==(const ABPreviewState&) const = default;

  static ABPreviewState error(std::string c) { return {Kind::error, std::move(c)}; }
  static ABPreviewState of(Kind k) { return {k, {}}; }

  static ABPreviewState reduce(const ABPreviewState& state, const ABPreviewEvent& event);
  static ABPreviewEvent eventForReply(const std::optional<ABPreviewMeta>& meta, bool cancelPending);
  static std::string message(const std::string& code);
};

}  // namespace nv::app
