// A crash or error report as this library stores and sends it: one JSON object per event, in the
// shape crash-report services take on their store endpoint.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::crash {

struct ExceptionInfo {
  std::string type;   // e.g. "SIGSEGV"
  std::string value;  // human-readable text
  bool operator==(const ExceptionInfo&) const = default;
};

struct Breadcrumb {
  std::string timestamp;  // ISO 8601 UTC; filled when empty
  std::string category;
  std::string message;
  bool operator==(const Breadcrumb&) const = default;
};

struct Event {
  std::string eventId;          // 32 lowercase hex digits; filled when empty
  std::string timestamp;        // ISO 8601 UTC with whole seconds; filled when empty
  std::string level = "error";  // "fatal" for crashes
  std::string release;
  std::optional<std::string> message;  // the formatted message text
  std::vector<ExceptionInfo> exceptions;
  std::map<std::string, std::string> tags;
  std::vector<Breadcrumb> breadcrumbs;
  bool operator==(const Event&) const = default;
};

// Any thread. The JSON text of an event (one line).
std::string eventToJson(const Event& event);
// Any thread. Empty when the text is not an event object (members of the wrong type, not JSON).
// Unknown members are ignored.
std::optional<Event> eventFromJson(std::string_view text);

// Any thread. 32 lowercase hex digits from the kernel's random source; empty if it fails.
std::string newEventId();
// Any thread. A time as UTC "YYYY-MM-DDTHH:MM:SSZ".
std::string isoTimestamp(std::time_t time);
// Any thread. The current time in that form.
std::string isoTimestampNow();

}  // namespace nv::crash
