// The app's own crash reporting, started and stopped as the user's consent changes, limited to
// crashes, and with user names scrubbed from home-folder paths before a report leaves the
// machine. No report is sent without consent: reporting runs only between setEnabled(true) and
// setEnabled(false), and only when a crash-report endpoint was built in.
//
// Threads: setEnabled from the main thread; scrub and nuvroScrubPath from any thread (no shared
// mutable state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/CrashReport/crash_report.h"

namespace nv::app {

class Telemetry {
 public:
  // The one instance, made on first use.
  static Telemetry& shared();

  // true starts reporting (once; a later different installation id is not applied), false
  // closes it.
  void setEnabled(bool enabled, const std::string& installationId);
  bool started() const { return started_; }

  // The built-in endpoint (empty: never report); "nuvro-app@" + the bundle's short version.
  static std::string dsn();
  static std::string releaseName();

  // The before-send hook: scrubs the message and every exception value; never drops an event.
  static std::optional<crash::Event> scrub(crash::Event event);
  // Crash-only configuration (no sessions, no breadcrumbs).
  static void pinToCrashesOnly(crash::Options& options);

  // For tests: another endpoint and database folder than the built-in ones.
  void configureForTesting(std::string dsn, std::string databasePath);

 private:
  Telemetry() = default;
  void start(const std::string& installationId);
  void stop();

  bool started_ = false;
  std::optional<std::string> dsnOverride_;
  std::optional<std::string> databaseOverride_;
};

// Every /Users/<name> (the home folder first, whole, then any other name; /Users/Shared and the
// placeholder itself excepted) becomes "/Users/<USER>". `home` defaults to the current HOME.
std::string nuvroScrubPath(std::string_view text);
std::string nuvroScrubPath(std::string_view text, std::string_view home);

}  // namespace nv::app
