#include "Platform/Authorization/service_clock.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/SysRoot/sysroot.h"

namespace nv::authorization {
namespace {

namespace fs = std::filesystem;
using nv::dispatch::Duration;

// A file anyone but root could write would let that account extend every grant.
bool sound(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<Duration> readSeconds(const fs::path& file) {
  std::ifstream in(file);
  double seconds = 0;
  if (!(in >> seconds) || !(seconds >= 0) || seconds > 1e9) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// A manual clock moved forward to the file's time whenever it is read; alarms fire as it moves.
class FileClock final : public nv::dispatch::Clock {
 public:
  FileClock(fs::path file, Duration start) : file_(std::move(file)), manual_(start) {}

  Duration now() const override {
    std::lock_guard lock(mutex_);
    catchUp();
    return manual_.now();
  }
  std::shared_ptr<nv::dispatch::Alarm> alarmAt(Duration deadline,
                                               std::function<void()> fire) override {
    std::shared_ptr<nv::dispatch::Alarm> alarm = manual_.alarmAt(deadline, std::move(fire));
    std::lock_guard lock(mutex_);
    catchUp();
    return alarm;
  }

 private:
  void catchUp() const {
    std::optional<Duration> t = readSeconds(file_);
    if (t && *t > manual_.now()) manual_.advance(*t - manual_.now());
  }

  const fs::path file_;
  mutable std::mutex mutex_;  // one catch-up at a time
  mutable nv::dispatch::ManualClock manual_;
};

}  // namespace

fs::path serviceClockFile() { return nv::sysroot::resolve("/etc/nuvro-authorization/clock"); }

std::unique_ptr<nv::dispatch::Clock> clockFromFile(const fs::path& file) {
  if (!sound(file)) return nullptr;
  std::optional<Duration> start = readSeconds(file);
  if (!start) return nullptr;
  return std::make_unique<FileClock>(file, *start);
}

}  // namespace nv::authorization
