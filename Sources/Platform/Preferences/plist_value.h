// Property-list values as plain C++ data, read and written through libplist. Shared by the
// preferences store and by the service manager's job definitions, so both read property lists the
// same way: XML or binary in, XML out; integers are signed 64-bit; dates written as XML keep whole
// seconds (the XML date form has no fraction).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nv::plist {

using Data = std::vector<uint8_t>;

struct Date {
  std::chrono::system_clock::time_point time;
  bool operator==(const Date&) const = default;
};

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

// One property-list value: boolean, integer, real, string, data, date, array or dictionary.
class Value {
 public:
  using Storage = std::variant<bool, int64_t, double, std::string, Data, Date, Array, Dictionary>;

  Value() : v_(false) {}
  Value(bool b) : v_(b) {}                            // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}       // NOLINT
  Value(int64_t v) : v_(v) {}                         // NOLINT
  Value(uint32_t v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                          // NOLINT
  Value(const char* s) : v_(std::string(s)) {}        // NOLINT (not bool)
  Value(std::string s) : v_(std::move(s)) {}          // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}   // NOLINT
  Value(Data d) : v_(std::move(d)) {}                 // NOLINT
  Value(Date d) : v_(d) {}                            // NOLINT
  Value(Array a) : v_(std::move(a)) {}                // NOLINT
  Value(Dictionary d) : v_(std::move(d)) {}           // NOLINT

  // The stored value when it has type T, else null. T is one of the Storage types.
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  const Storage& storage() const { return v_; }

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Storage v_;
};

// Parses an XML or binary property list. Empty when the bytes are not a property list (or hold a
// type this model does not carry, such as a keyed-archiver UID). Any thread.
std::optional<Value> parse(std::string_view bytes);

// The XML form of a value, with the standard header. Any thread.
std::string toXml(const Value& value);

// Reads and parses a file. Empty when it is missing, unreadable or not a property list.
std::optional<Value> readFile(const std::filesystem::path& path);

// Writes the XML form to a temporary file beside path and renames it over path, so a reader sees
// the old or the new file, never a part. Creates no folders. false on any I/O error (path left as
// it was). Any thread.
bool writeFileAtomic(const std::filesystem::path& path, const Value& value, mode_t mode = 0644);

}  // namespace nv::plist
