// Formatting of log lines in the unified log's printf dialect: "%{public}s", "%{private}s", "%d",
// "%u", "%.0f", "%@" and the rest of printf's conversions. Arguments are captured as typed values
// (LogArg), so a conversion that does not match its argument prints the value as it is instead of
// reading the wrong type off a va_list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace nv::log {

// Marks a value that must never appear in clear in a log line; it prints as "<private>" whatever
// the format says. Use for user names, paths under a home folder, identifiers.
template <typename T>
struct Private {
  const T& value;
};
template <typename T>
Private<T> redacted(const T& value) {
  return Private<T>{value};
}

// One captured argument. Strings are held by view: a LogArg lives only for the duration of one
// log call, while the caller's arguments are alive.
class LogArg {
 public:
  enum class Kind { Signed, Unsigned, Real, Text, Pointer, Redacted };

  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T>) LogArg(T v)
      : kind_(Kind::Signed), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) LogArg(T v)
      : kind_(Kind::Unsigned), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  LogArg(bool v) : kind_(Kind::Signed), i_(v ? 1 : 0) {}        // NOLINT
  template <typename T>
  requires std::is_floating_point_v<T> LogArg(T v)
      : kind_(Kind::Real), d_(static_cast<double>(v)) {}                         // NOLINT
  LogArg(const char* s) : kind_(Kind::Text), s_(s == nullptr ? "(null)" : s) {}  // NOLINT
  LogArg(char* s) : LogArg(static_cast<const char*>(s)) {}                       // NOLINT
  LogArg(std::string_view s) : kind_(Kind::Text), s_(s) {}                       // NOLINT
  LogArg(const std::string& s) : kind_(Kind::Text), s_(s) {}                     // NOLINT
  LogArg(const void* p) : kind_(Kind::Pointer), p_(p) {}                         // NOLINT
  template <typename T>
  LogArg(const Private<T>&) : kind_(Kind::Redacted) {}  // NOLINT

  Kind kind() const { return kind_; }
  int64_t asSigned() const;
  uint64_t asUnsigned() const;
  double asReal() const;
  std::string_view text() const { return s_; }
  const void* pointer() const { return p_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view s_;
  const void* p_ = nullptr;
};

// Expands fmt with args. "{private}" (alone or first in a comma list such as "{private,mask.hash}")
// prints "<private>"; "{public}" and other annotations print the value. Unannotated values print in
// clear, as the log shows them on a development machine. A conversion without an argument prints
// "<missing>"; surplus arguments are ignored; an unknown conversion is copied as written.
// Any thread; allocates.
std::string formatLogMessage(std::string_view fmt, std::span<const LogArg> args);

}  // namespace nv::log
