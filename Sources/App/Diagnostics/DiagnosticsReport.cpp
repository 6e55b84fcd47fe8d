/*
 * Reads the daemon's JSON reply into a report, writes a report back out as JSON, and boils one
 * down to a verdict and a single remedy. Reading is all or nothing: the small readers return false
 * at the first bad member, and decode then drops the whole report. The two rules compare status
 * and id strings exactly as received, so a status other than "fail" or "skip" does not count
 * against a check.
 */
#include "App/Diagnostics/DiagnosticsReport.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace nv::app {

namespace {

using nlohmann::json;

// A required text member; false when it is missing or not a string.
bool text(const json& object, const char* key, std::string* out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// The chain stops at the first bad member, so on false the record may be partly filled; decode
// throws it away in that case.
bool readCheck(const json& row, DiagnosticsCheck* out) {
  return row.is_object() && text(row, "id", &out->id) && text(row, "label", &out->label) &&
         text(row, "status", &out->status) && text(row, "detail", &out->detail);
}

bool readSystem(const json& object, DiagnosticsSystem* out) {
  return object.is_object() && text(object, "daemon_version", &out->daemon_version) &&
         text(object, "os_version", &out->os_version) &&
         text(object, "selected_model", &out->selected_model);
}

}  // namespace

std::optional<DiagnosticsReport> DiagnosticsMapper::decode(const std::string& text_,
                                                           const std::string& appVersion) {
  if (text_.empty()) return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value. That is not an object, so the
  // check below rejects it together with valid JSON such as [] or 3.
  const json doc = json::parse(text_, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  DiagnosticsReport report;
  if (!text(doc, "schema", &report.schema) || !text(doc, "generated_at", &report.generated_at) ||
      !text(doc, "overall", &report.overall))
    return std::nullopt;
  const auto checks = doc.find("checks");
  if (checks == doc.end() || !checks->is_array()) return std::nullopt;
  for (const json& row : *checks) {
    DiagnosticsCheck check;
    if (!readCheck(row, &check)) return std::nullopt;
    report.checks.push_back(std::move(check));
  }
  const auto system = doc.find("system");
  if (system == doc.end() || !readSystem(*system, &report.system)) return std::nullopt;
  report.system.app_version = appVersion;
  return report;
}

std::string DiagnosticsMapper::encode(const DiagnosticsReport& report) {
  // nlohmann's object keeps its keys sorted, which is the order the copied text promises.
  json checks = json::array();
  for (const DiagnosticsCheck& c : report.checks)
    checks.push_back(
        {{"id", c.id}, {"label", c.label}, {"status", c.status}, {"detail", c.detail}});
  json system = {{"daemon_version", report.system.daemon_version},
                 {"os_version", report.system.os_version},
                 {"selected_model", report.system.selected_model}};
  if (report.system.app_version) system["app_version"] = *report.system.app_version;
  const json doc = {{"schema", report.schema},
                    {"generated_at", report.generated_at},
                    {"overall", report.overall},
                    {"checks", std::move(checks)},
                    {"system", std::move(system)}};
  try {
    // The false keeps non-ASCII text unescaped, and strict makes dump throw on invalid UTF-8.
    return doc.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return "{}";  // a member that is not valid UTF-8
  }
}

DiagnosticsVerdict resolveVerdict(const DiagnosticsReport& report) {
  const auto any = [&](const char* status) {
    return std::any_of(report.checks.begin(), report.checks.end(),
                       [&](const DiagnosticsCheck& c) { return c.status == status; });
  };
  // A failure outranks a skip: one "fail" and one "skip" give problems, while a lone "skip" gives
  // incomplete even when overall is "pass".
  if (report.overall == "fail" || any("fail")) return DiagnosticsVerdict::problems;
  if (any("skip")) return DiagnosticsVerdict::incomplete;
  return DiagnosticsVerdict::pass;
}

std::string verdictLabel(DiagnosticsVerdict verdict) {
  switch (verdict) {
    case DiagnosticsVerdict::pass:
      return "All checks passed";
    case DiagnosticsVerdict::problems:
      return "Problems found";
    case DiagnosticsVerdict::incomplete:
      return "Couldn\u2019t check everything";
  }
  return "";
}

DiagnosticsRemedy resolveRemedy(const DiagnosticsReport& report) {
  std::optional<std::string> mic;
  bool componentFailed = false;
  for (const DiagnosticsCheck& c : report.checks) {
    if (c.id == "mic_live" && !mic) mic = c.status;
    if (c.status == "fail" && (c.id == "driver" || c.id == "broker" || c.id == "models"))
      componentFailed = true;
  }
  // A failed component wins over the microphone: driver "fail" with mic_live "skip" gives
  // repairDriver. Without a mic_live row the optional is empty and equals neither string. A failed
  // check with another id gives no remedy, though the verdict is still problems.
  if (componentFailed) return DiagnosticsRemedy::repairDriver;
  if (mic == "skip") return DiagnosticsRemedy::microphonePermission;
  if (mic == "fail") return DiagnosticsRemedy::microphoneSilent;
  return DiagnosticsRemedy::none;
}

}  // namespace nv::app
