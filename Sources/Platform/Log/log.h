// The system log. Two ways in, as on the original platform:
//  - the unified log: a Logger carries a subsystem and a category (both empty for the default
//    handle) and writes at a level; the line goes to standard error as
//      "2026-12-17 21:14:54.123456+0000 nuvro-broker[812] <Error> [com.nuvro.driver:driver] text"
//    (the "[subsystem:category] " part only when the handle has them);
//  - NSLog: "2026-12-17 21:14:54.123 nuvro-app[812] text" on standard error.
// Every record also goes to each installed MemorySink, where tests read it.
//
// Thread-safe: any thread may log; a line is written with one write() so lines of concurrent
// threads and processes do not interleave. NOT real-time safe: formatting allocates and a mutex is
// taken, so nothing on an audio or DSP thread may log.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Log/log_format.h"

namespace nv::log {

enum class Level { Debug, Info, Default, Error, Fault };

// "Debug", "Info", "Default", "Error", "Fault".
std::string_view levelName(Level level);

enum class Kind { Unified, NSLog };

// One log line as the sinks receive it.
struct Record {
  Kind kind = Kind::Unified;
  Level level = Level::Default;
  std::string subsystem;  // unified log only; empty for the default handle
  std::string category;
  std::string message;  // the formatted text, without prefix
  std::string line;     // the whole line as written to standard error, without the newline
};

// Writes a formatted record to standard error (unless muted) and every installed sink.
// Any thread; not real-time safe.
void emit(Record record);

// A unified-log handle. Cheap to copy; keep one per component. Any thread; not real-time safe.
class Logger {
 public:
  Logger() = default;  // the default handle: no subsystem, no category
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  template <typename... A>
  void log(Level level, std::string_view fmt, const A&... args) const {
    if (!enabled(level)) return;
    const std::array<LogArg, sizeof...(A)> captured{LogArg(args)...};
    write(level, formatLogMessage(fmt, captured));
  }
  template <typename... A>
  void debug(std::string_view fmt, const A&... args) const {
    log(Level::Debug, fmt, args...);
  }
  template <typename... A>
  void info(std::string_view fmt, const A&... args) const {
    log(Level::Info, fmt, args...);
  }
  // The "default" level of the unified log.
  template <typename... A>
  void notice(std::string_view fmt, const A&... args) const {
    log(Level::Default, fmt, args...);
  }
  template <typename... A>
  void error(std::string_view fmt, const A&... args) const {
    log(Level::Error, fmt, args...);
  }
  template <typename... A>
  void fault(std::string_view fmt, const A&... args) const {
    log(Level::Fault, fmt, args...);
  }

  // Debug lines are dropped unless NUVRO_LOG_DEBUG is set to a non-empty value or a MemorySink is
  // installed; every other level is always written.
  static bool enabled(Level level);

 private:
  void write(Level level, std::string message) const;

  std::string subsystem_;
  std::string category_;
};

// The default handle (no subsystem or category). Any thread.
const Logger& defaultLog();

// NSLog: one line "date time program[pid] text". Any thread; not real-time safe.
void nslogWrite(std::string message);
template <typename... A>
void nslog(std::string_view fmt, const A&... args) {
  const std::array<LogArg, sizeof...(A)> captured{LogArg(args)...};
  nslogWrite(formatLogMessage(fmt, captured));
}

// The program name used in lines: set by setProgramName, else the executable's short name.
std::string programName();
void setProgramName(std::string name);

// Collects every record written while it is alive (several sinks may be installed at once).
// For tests. Construction and destruction from any thread; the accessors are thread-safe.
class MemorySink {
 public:
  // muteStandardError: while this sink lives, lines are not written to standard error.
  explicit MemorySink(bool muteStandardError = false);
  ~MemorySink();
  MemorySink(const MemorySink&) = delete;
  MemorySink& operator=(const MemorySink&) = delete;

  std::vector<Record> records() const;
  std::vector<std::string> messages() const;
  // True when some record's message contains the text.
  bool contains(std::string_view text) const;
  // How many records' messages contain the text.
  size_t count(std::string_view text) const;
  // Waits until some record's message contains the text; false after the timeout.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout) const;
  void clear();

  // Called by emit.
  void add(const Record& record);
  bool mutesStandardError() const { return mute_; }

 private:
  const bool mute_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Record> records_;  // guarded by mutex_
};

}  // namespace nv::log
