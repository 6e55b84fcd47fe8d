// The app's model of the daemon's diagnostics report ("nuvro.diagnostics/1"): the records, the
// reader that turns the daemon's reply into a report (stamping the app's version into it), the
// writer of the text "Copy report" puts on the clipboard, and the two rules that boil a report
// down to a verdict and one suggested remedy. Values and pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nv::app {

struct DiagnosticsCheck {
  std::string id;      // "mic_live", "driver", "broker", "models", "preset_ready"
  std::string label;   // the daemon's display label
  std::string status;  // "pass", "fail" or "skip"; compared exactly
  std::string detail;  // the daemon's one-line explanation
  bool operator==(const DiagnosticsCheck&) const = default;
};

struct DiagnosticsSystem {
  std::string daemon_version;
  std::string os_version;
  std::string selected_model;
  std::optional<std::string> app_version;  // never from the daemon; stamped by decode
  bool operator==(const DiagnosticsSystem&) const = default;
};

struct DiagnosticsReport {
  std::string schema;  // stored as received, never compared
  std::string generated_at;
  std::string overall;
  std::vector<DiagnosticsCheck> checks;
  DiagnosticsSystem system;
  bool operator==(const DiagnosticsReport&) const = default;
};

enum class DiagnosticsVerdict { pass, problems, incomplete };
enum class DiagnosticsRemedy { repairDriver, microphonePermission, microphoneSilent, none };

namespace DiagnosticsMapper {
// The report in the daemon's text, with app_version set to `appVersion`; none for the empty text,
// text that is not JSON, or a required member missing or of another type. Unknown members are
// ignored.
std::optional<DiagnosticsReport> decode(const std::string& json, const std::string& appVersion);
// Pretty-printed, keys of every object in ascending order, app_version only when present; "{}"
// when the report cannot be written as UTF-8.
std::string encode(const DiagnosticsReport& report);
}  // namespace DiagnosticsMapper

DiagnosticsVerdict resolveVerdict(const DiagnosticsReport& report);
std::string verdictLabel(DiagnosticsVerdict verdict);
inline bool verdictIsGood(DiagnosticsVerdict verdict) {
  return verdict == DiagnosticsVerdict::pass;
}
DiagnosticsRemedy resolveRemedy(const DiagnosticsReport& report);

}  // namespace nv::app
