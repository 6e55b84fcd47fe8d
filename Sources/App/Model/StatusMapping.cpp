/*
 * Translates the status JSON into the dot and text to display, plus a flag for an unavailable
 * pinned input. Both readers parse the text anew and treat missing or wrongly typed fields as
 * defaults, so malformed input never throws.
 */
#include "App/Model/StatusMapping.h"

#include <nlohmann/json.hpp>

namespace nv::app {
namespace {

// The top-level object, or none when the text is not JSON or not an object.
std::optional<nlohmann::json> parseObject(std::string_view json) {
  // With exceptions off, a syntax error yields a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace

DisplayStatus StatusMapper::map(std::string_view json, bool masterEnabled) {
  const std::optional<nlohmann::json> doc = parseObject(json);
  if (!doc) return recoveringStatus();

  bool attached = false;
  if (auto it = doc->find("attached"); it != doc->end() && it->is_boolean())
    attached = it->get<bool>();
  // An integer count; a fractional or textual value is "of another type" and counts as 0.
  long long clients = 0;
  if (auto it = doc->find("external_clients");
      it != doc->end() && (it->is_number_integer() || it->is_number_unsigned())) {
    clients = it->is_number_unsigned() ? static_cast<long long>(it->get<unsigned long long>())
                                       : it->get<long long>();
  }
  std::string mode;
  if (auto it = doc->find("dsp_mode"); it != doc->end() && it->is_string())
    mode = it->get<std::string>();

  // Order sets the priority: detached wins over switched off, and that over the client count.
  // Attached and enabled with 2 clients, mode "active" gives green "Active"; any other mode gives
  // amber "Passthrough".
  if (!attached) return recoveringStatus();
  if (!masterEnabled) return {StatusDot::grey, "Off", true};
  if (clients == 0) return {StatusDot::green, "Ready", true};
  if (mode == "active") return {StatusDot::green, "Active", true};
  return {StatusDot::amber, "Passthrough", true};
}

bool StatusMapper::inputPinnedUnavailable(std::string_view json) {
  const std::optional<nlohmann::json> doc = parseObject(json);
  if (!doc) return false;
  auto it = doc->find("input_pinned_unavailable");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

// Only green has a colour here; other dots return none and leave the choice to the caller.
std::optional<RGB> NuvroPalette::statusRGB(StatusDot dot) {
  if (dot == StatusDot::green) return teal;
  return std::nullopt;
}

}  // namespace nv::app
