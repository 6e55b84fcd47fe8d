/*
 * Turns the JSON text of the device list into DeviceConfig records. loadDevicesConfig reads the
 * file and hands its text to parseDevicesConfig, which runs parseEntry on each element and
 * collects the results in a local configuration. The first problem found stops the parse through
 * fail, and the caller's configuration is replaced once everything has passed, so a failed reload
 * leaves the earlier one as it was. The error pointer must not be null, since fail writes through
 * it unchecked.
 */
#include "Platform/Audio/Server/device_config.h"

#include <fstream>
#include <set>
#include <sstream>

#include "Platform/Audio/Base/audio_types.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::audio::server {
namespace {

bool fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// Fields left out of the entry keep the defaults of DeviceConfig, so *d must be freshly
// constructed. On failure *d may be half filled, and the caller drops it.
bool parseEntry(const nlohmann::json& e, DeviceConfig* d, std::string* error) {
  if (!e.is_object()) return fail(error, "device entry is not an object");
  d->source = e;
  // Returns false for a value of the wrong type, or for a missing key when required; a missing
  // optional key leaves *out at its preset default.
  auto str = [&](const char* key, std::string* out, bool required) {
    auto it = e.find(key);
    if (it == e.end()) return !required;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (!str("uid", &d->uid, true) || d->uid.empty()) return fail(error, "device without a uid");
  if (!str("name", &d->name, false)) return fail(error, d->uid + ": name is not a string");
  if (d->name.empty()) d->name = d->uid;
  std::string direction = "input";
  if (!str("direction", &direction, false) || (direction != "input" && direction != "output"))
    return fail(error, d->uid + ": direction must be input or output");
  d->input = direction == "input";
  std::string transport = "built-in";
  if (!str("transport", &transport, false)) return fail(error, d->uid + ": bad transport");
  if (transport == "built-in") d->transport = kAudioDeviceTransportTypeBuiltIn;
  else if (transport == "usb") d->transport = kAudioDeviceTransportTypeUSB;
  else if (transport == "bluetooth") d->transport = kAudioDeviceTransportTypeBluetooth;
  else return fail(error, d->uid + ": transport must be built-in, usb or bluetooth");
  if (e.contains("rate")) {
    if (!e["rate"].is_number() || e["rate"].get<double>() < 8000 || e["rate"].get<double>() > 384000)
      return fail(error, d->uid + ": rate out of range");
    d->rate = e["rate"].get<double>();
  }
  if (e.contains("channels")) {
    // The range is tested on the 64-bit value before narrowing: 4294967297 would become 1 as
    // uint32_t and pass. Negative and fractional numbers fail is_number_unsigned.
    if (!e["channels"].is_number_unsigned() || e["channels"].get<uint64_t>() < 1 ||
        e["channels"].get<uint64_t>() > 16)
      return fail(error, d->uid + ": channels must be 1 to 16");
    d->channels = uint32_t(e["channels"].get<uint64_t>());
  }
  if (e.contains("buffer_frames")) {
    if (!e["buffer_frames"].is_number_unsigned() || e["buffer_frames"].get<uint64_t>() < 16 ||
        e["buffer_frames"].get<uint64_t>() > 4096)
      return fail(error, d->uid + ": buffer_frames must be 16 to 4096");
    d->bufferFrames = uint32_t(e["buffer_frames"].get<uint64_t>());
  }
  if (e.contains("hidden")) {
    if (!e["hidden"].is_boolean()) return fail(error, d->uid + ": hidden is not a bool");
    d->hidden = e["hidden"].get<bool>();
  }
  const char* which = d->input ? "source" : "sink";
  // The key read depends on the direction, so a sink on an input device has no effect. Without the
  // key a one-entry object stands in, with type silence or none, and goes through the same checks
  // as a written one.
  const nlohmann::json spec = e.contains(which) ? e[which] : nlohmann::json{{"type", d->input ? "silence" : "none"}};
  if (!spec.is_object() || !spec.contains("type") || !spec["type"].is_string())
    return fail(error, d->uid + ": " + which + " needs a type");
  d->kind = spec["type"].get<std::string>();
  const std::set<std::string> kinds = d->input ? std::set<std::string>{"wav", "tone", "noise", "silence"}
                                               : std::set<std::string>{"wav", "none"};
  if (kinds.count(d->kind) == 0) return fail(error, d->uid + ": unknown " + which + " type " + d->kind);
  if (d->kind == "wav") {
    if (!spec.contains("path") || !spec["path"].is_string())
      return fail(error, d->uid + ": wav needs a path");
    d->path = nv::sysroot::resolve(spec["path"].get<std::string>()).string();
  }
  if (spec.contains("frequency")) {
    if (!spec["frequency"].is_number()) return fail(error, d->uid + ": bad frequency");
    d->frequency = spec["frequency"].get<double>();
  }
  if (spec.contains("amplitude")) {
    if (!spec["amplitude"].is_number()) return fail(error, d->uid + ": bad amplitude");
    d->amplitude = spec["amplitude"].get<double>();
  }
  if (spec.contains("seed")) {
    if (!spec["seed"].is_number_unsigned()) return fail(error, d->uid + ": bad seed");
    d->seed = spec["seed"].get<uint64_t>();
  }
  return true;
}

}  // namespace

bool parseDevicesConfig(const std::string& text, DevicesConfig* out, std::string* error) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(error, "devices.json is not a JSON object");
  DevicesConfig cfg;
  if (doc.contains("devices")) {
    if (!doc["devices"].is_array()) return fail(error, "devices is not an array");
    std::set<std::string> seen;
    for (const auto& e : doc["devices"]) {
      DeviceConfig d;
      if (!parseEntry(e, &d, error)) return false;
      // insert reports false in second when the uid is already present. The comparison is exact,
      // so "Mic" and "mic" are two devices.
      if (!seen.insert(d.uid).second) return fail(error, "duplicate uid " + d.uid);
      cfg.devices.push_back(std::move(d));
    }
  }
  // A default left out stays an empty string. The uids are not matched against the device list
  // here.
  for (auto [key, field] : {std::pair{"default_input", &cfg.defaultInput},
                            std::pair{"default_output", &cfg.defaultOutput}}) {
    if (!doc.contains(key)) continue;
    if (!doc[key].is_string()) return fail(error, std::string(key) + " is not a string");
    *field = doc[key].get<std::string>();
  }
  *out = std::move(cfg);
  return true;
}

bool loadDevicesConfig(DevicesConfig* out, std::string* error) {
  std::ifstream in(nv::sysroot::resolve("/etc/nuvro-audio/devices.json"), std::ios::binary);
  // *out is reset here as well, so a list from an earlier load does not outlive the file.
  if (!in) {
    *out = DevicesConfig{};
    return true;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return parseDevicesConfig(ss.str(), out, error);
}

}  // namespace nv::audio::server
