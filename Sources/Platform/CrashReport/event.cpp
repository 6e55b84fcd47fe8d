/*
 * Converts events to and from one-line JSON, and makes the ids and timestamps they carry. Writing
 * leaves out empty optional parts; reading accepts a missing member but refuses one of the wrong
 * type, so a single bad member rejects the whole event. The two directions must agree on member
 * names and on the {"values":[...]} wrapping of lists.
 */
#include "Platform/CrashReport/event.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "Platform/Host/entropy.h"

namespace nv::crash {
namespace {

using nlohmann::json;

// Reads a string member; false when present with another type.
bool readString(const json& object, const char* key, std::string* out) {
  // An absent key leaves *out untouched, so the caller's default survives: an event without
  // "level" stays at "error".
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Reads a member of the form {"values":[{...},...]}, handing each object to `each`; false when the
// shape is wrong or `each` refuses an entry. An absent member is fine.
template <typename F>
bool readValues(const json& object, const char* key, F each) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_object()) return false;
  const auto values = it->find("values");
  // Once the outer member exists, its "values" array is required; {"exception":{}} is refused,
  // while an empty array passes.
  if (values == it->end() || !values->is_array()) return false;
  for (const auto& v : *values) {
    // Entries before a bad one have already been handed to `each`, so the caller must discard what
    // it collected when this returns false.
    if (!v.is_object() || !each(v)) return false;
  }
  return true;
}

}  // namespace

std::string eventToJson(const Event& e) {
  json j = json::object();
  j["event_id"] = e.eventId;
  j["timestamp"] = e.timestamp;
  j["level"] = e.level;
  j["platform"] = "native";
  if (!e.release.empty()) j["release"] = e.release;
  // The doubled braces matter: the JSON library reads a list of string-keyed pairs as an object,
  // so this is {"formatted": ...}. An empty but present message is still written, which keeps it
  // distinct from no message.
  if (e.message) j["message"] = {{"formatted", *e.message}};
  if (!e.exceptions.empty()) {
    json values = json::array();
    for (const auto& x : e.exceptions) values.push_back({{"type", x.type}, {"value", x.value}});
    j["exception"] = {{"values", values}};
  }
  if (!e.tags.empty()) j["tags"] = e.tags;
  if (!e.breadcrumbs.empty()) {
    json values = json::array();
    for (const auto& b : e.breadcrumbs)
      values.push_back(
          {{"timestamp", b.timestamp}, {"category", b.category}, {"message", b.message}});
    j["breadcrumbs"] = {{"values", values}};
  }
  // Replace invalid UTF-8 rather than throw: an event must always be writable.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Event> eventFromJson(std::string_view text) {
  // Malformed text yields a discarded value instead of an exception. That value is not an object,
  // so the next test covers both bad JSON and valid JSON such as [1].
  const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  Event e;
  if (!readString(j, "event_id", &e.eventId) || !readString(j, "timestamp", &e.timestamp) ||
      !readString(j, "level", &e.level) || !readString(j, "release", &e.release))
    return std::nullopt;
  // A message object without "formatted" gives a present, empty message, not an absent one.
  if (const auto m = j.find("message"); m != j.end()) {
    if (!m->is_object()) return std::nullopt;
    std::string formatted;
    if (!readString(*m, "formatted", &formatted)) return std::nullopt;
    e.message = formatted;
  }
  // The lambdas append straight into e. On failure the local e is dropped, so a partly filled list
  // never reaches the caller.
  const bool listsOk =
      readValues(j, "exception",
                 [&](const json& v) {
                   ExceptionInfo info;
                   if (!readString(v, "type", &info.type) || !readString(v, "value", &info.value))
                     return false;
                   e.exceptions.push_back(std::move(info));
                   return true;
                 }) &&
      readValues(j, "breadcrumbs", [&](const json& v) {
        Breadcrumb crumb;
        if (!readString(v, "timestamp", &crumb.timestamp) ||
            !readString(v, "category", &crumb.category) ||
            !readString(v, "message", &crumb.message))
          return false;
        e.breadcrumbs.push_back(std::move(crumb));
        return true;
      });
  if (!listsOk) return std::nullopt;
  if (const auto t = j.find("tags"); t != j.end()) {
    if (!t->is_object()) return std::nullopt;
    for (const auto& [k, v] : t->items()) {
      if (!v.is_string()) return std::nullopt;
      e.tags[k] = v.get<std::string>();
    }
  }
  return e;
}

std::string newEventId() {
  unsigned char bytes[16];
  // An empty id signals failure; the uninitialized bytes are never turned into hex.
  if (nv_entropy_fill(bytes, sizeof bytes) != 0) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High four bits first: the byte 0x3f becomes "3f", and 16 bytes become 32 digits.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string isoTimestampNow() { return isoTimestamp(std::time(nullptr)); }

std::string isoTimestamp(std::time_t time) {
  std::tm utc{};
  // gmtime_r writes into the local struct, not a shared static one, which lets several threads
  // format at once. Time 0 gives "1970-01-01T00:00:00Z".
  gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace nv::crash
