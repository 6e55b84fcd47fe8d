/*
 * Builds log lines and hands them out. Logger::write and nslogWrite each fill a Record with prefix
 * and text and pass it to emit, which gives it to the installed sinks and then to standard error
 * unless a sink mutes it. The sinks list and program name live in one process-wide state behind a
 * mutex; a sink enters the list when constructed and leaves it when destroyed. Each sink also
 * guards its records with its own mutex, which emit takes while holding the state mutex, so the
 * lock order is state first, then sink.
 */
#include "Platform/Log/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace nv::log {
namespace {

// Process-wide log state. The sinks list and the program name are guarded by the mutex; the
// number of sinks is mirrored in an atomic so enabled() needs no lock.
struct LogState {
  std::mutex mutex;
  std::vector<MemorySink*> sinks;
  std::string program;
  std::atomic<int> sinkCount{0};
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: logging may happen during exit
  return *s;
}

// "2026-12-17 21:14:54" plus a fraction of `digits` digits, local time.
std::string timestamp(int digits, bool withZone) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char base[64];
  strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &local);
  long frac = ts.tv_nsec;
  // Drops the low digits of the nanoseconds: for 3 digits it divides six times, so 123456789
  // becomes 123. The fraction is cut, not rounded, so it cannot carry into the seconds.
  for (int i = digits; i < 9; ++i) frac /= 10;
  char out[160];
  if (withZone) {
    char zone[16];
    strftime(zone, sizeof zone, "%z", &local);
    std::snprintf(out, sizeof out, "%s.%0*ld%s", base, digits, frac, zone);
  } else {
    std::snprintf(out, sizeof out, "%s.%0*ld", base, digits, frac);
  }
  return out;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // One call may take only part of the text, so the loop goes on with the rest; after an error
    // other than EINTR the remainder is dropped.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string defaultProgramName() {
  std::string name = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
  return name.empty() ? "unknown" : name;
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "Debug";
    case Level::Info:
      return "Info";
    case Level::Default:
      return "Default";
    case Level::Error:
      return "Error";
    case Level::Fault:
      return "Fault";
  }
  return "Default";
}

std::string programName() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return s.program.empty() ? defaultProgramName() : s.program;
}

// An empty name brings back the executable's short name, because programName() treats empty as
// unset.
void setProgramName(std::string name) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.program = std::move(name);
}

// Holds the state mutex through the sinks and the write, which keeps a listed sink alive
// meanwhile: its destructor needs the same mutex.
void emit(Record record) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  bool mute = false;
  for (MemorySink* sink : s.sinks) {
    sink->add(record);
    mute = mute || sink->mutesStandardError();
  }
  if (!mute) {
    // Added only after the sinks have their record, since their lines carry no newline.
    record.line += '\n';
    writeAll(STDERR_FILENO, record.line);
  }
}

bool Logger::enabled(Level level) {
  if (level != Level::Debug) return true;
  // Relaxed order is enough: the count only decides whether a debug line gets built, and the list
  // itself is read under the mutex.
  if (state().sinkCount.load(std::memory_order_relaxed) > 0) return true;
  const char* env = std::getenv("NUVRO_LOG_DEBUG");
  return env != nullptr && *env != '\0';
}

void Logger::write(Level level, std::string message) const {
  Record r;
  r.kind = Kind::Unified;
  r.level = level;
  r.subsystem = subsystem_;
  r.category = category_;
  // programName() locks and releases the state mutex here, before emit takes it; calling it with
  // that mutex held would deadlock.
  r.line = timestamp(6, true) + " " + programName() + "[" + std::to_string(getpid()) + "] <" +
           std::string(levelName(level)) + "> ";
  if (!subsystem_.empty() || !category_.empty()) {
    r.line += "[" + subsystem_ + ":" + category_ + "] ";
  }
  r.line += message;
  r.message = std::move(message);
  emit(std::move(r));
}

const Logger& defaultLog() {
  static const Logger* handle = new Logger();
  return *handle;
}

void nslogWrite(std::string message) {
  Record r;
  r.kind = Kind::NSLog;
  r.level = Level::Default;
  r.line =
      timestamp(3, false) + " " + programName() + "[" + std::to_string(getpid()) + "] " + message;
  r.message = std::move(message);
  emit(std::move(r));
}

MemorySink::MemorySink(bool muteStandardError) : mute_(muteStandardError) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.sinks.push_back(this);
  s.sinkCount.fetch_add(1, std::memory_order_relaxed);
}

MemorySink::~MemorySink() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.sinks.erase(std::remove(s.sinks.begin(), s.sinks.end(), this), s.sinks.end());
  s.sinkCount.fetch_sub(1, std::memory_order_relaxed);
}

void MemorySink::add(const Record& record) {
  {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  // Notified after the sink's mutex is released, so a woken waitFor can take it at once.
  changed_.notify_all();
}

std::vector<Record> MemorySink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> MemorySink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const Record& r : records_) out.push_back(r.message);
  return out;
}

bool MemorySink::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

size_t MemorySink::count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return size_t(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
    return r.message.find(text) != std::string::npos;
  }));
}

// The condition is tested before sleeping, so a message already recorded returns true at once. A
// match removed by clear() before the waiter looks does not count.
bool MemorySink::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Record& r) { return r.message.find(text) != std::string::npos; });
  });
}

void MemorySink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace nv::log
