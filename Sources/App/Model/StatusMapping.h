// What the status pill shows: one daemon status document (the getStatus reply) and the user's
// noise-removal switch turned into a dot colour and a one-word label, plus the one other flag of
// the document the app shows (the pinned microphone missing), and the app's palette.
//
// Pure functions, any thread. Malformed input yields the documented defaults, never an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv::app {

enum class StatusDot { green, grey, amber, red };

struct DisplayStatus {
  StatusDot dot = StatusDot::red;
  std::string label;
  bool attached = false;
  bool operator==(const DisplayStatus&) const = default;
};

// The label shown before the first status reply and while the daemon is in trouble ("…" is the
// single ellipsis character).
inline constexpr const char* kRecoveringLabel = "Recovering\u2026";
// The label shown once the daemon speaks another protocol version.
inline constexpr const char* kUpdateNuvroLabel = "Update Nuvro";

inline DisplayStatus recoveringStatus() { return {StatusDot::red, kRecoveringLabel, false}; }

namespace StatusMapper {
// First matching row: not attached -> red "Recovering…"; switch off -> grey "Off"; no external
// client -> green "Ready"; dsp_mode "active" -> green "Active"; else amber "Passthrough".
DisplayStatus map(std::string_view json, bool masterEnabled);
// The Boolean member "input_pinned_unavailable"; false for anything else.
bool inputPinnedUnavailable(std::string_view json);
}  // namespace StatusMapper

struct RGB {
  double r, g, b;
  bool operator==(const RGB&) const = default;
};

namespace NuvroPalette {
// The accent teal, sRGB 24, 183, 166 (#18B7A6).
inline constexpr RGB teal{24.0 / 255.0, 183.0 / 255.0, 166.0 / 255.0};
// The palette's own colour of a dot; none for the dots drawn in system colours.
std::optional<RGB> statusRGB(StatusDot dot);
}  // namespace NuvroPalette

}  // namespace nv::app
