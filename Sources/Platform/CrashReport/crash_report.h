// Crash and error reporting for the daemon and the app, the small part of a reporting SDK they
// use: options (DSN, release, database path, session tracking, breadcrumbs, before-send filter),
// init, tags, breadcrumbs, captured events and close.
//
// Data flow: init() creates <database>/pending and installs a handler for SIGSEGV, SIGBUS,
// SIGILL, SIGFPE and SIGABRT. The handler writes a prepared "fatal" event (release, tags,
// breadcrumbs, the signal's name) into <database>/pending/<id>.json with async-signal-safe calls
// only, then lets the signal take its previous course. A sender thread posts every pending event
// (the last run's crash included) to the DSN's store endpoint with libcurl, running the
// before-send filter on each first, and removes what was delivered or rejected; what could not be
// sent stays for the next run (the newest 30 at most). An empty DSN turns all of this off.
//
// Thread contract: every function may be called from any thread; they serialise on one internal
// lock. The before-send filter runs on the sender thread. Nothing here is real-time safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/CrashReport/event.h"

namespace nv::crash {

// Returns the event to send (changed or not), or none to drop it.
using BeforeSend = std::function<std::optional<Event>(Event)>;

class Options {
 public:
  void setDsn(std::string dsn) { dsn_ = std::move(dsn); }
  void setRelease(std::string release) { release_ = std::move(release); }
  void setDatabasePath(std::filesystem::path path) { databasePath_ = std::move(path); }
  // Accepted for the callers' configuration; this library records no sessions, so only "off"
  // (what every caller sets) has an effect: none.
  void setAutoSessionTracking(bool on) { autoSessionTracking_ = on; }
  void setMaxBreadcrumbs(size_t max) { maxBreadcrumbs_ = max; }
  void setBeforeSend(BeforeSend filter) { beforeSend_ = std::move(filter); }
  // How long close() waits for pending events to be sent (default 2 s).
  void setShutdownTimeout(std::chrono::milliseconds timeout) { shutdownTimeout_ = timeout; }

  const std::string& dsn() const { return dsn_; }
  const std::string& release() const { return release_; }
  const std::filesystem::path& databasePath() const { return databasePath_; }
  bool autoSessionTracking() const { return autoSessionTracking_; }
  size_t maxBreadcrumbs() const { return maxBreadcrumbs_; }
  const BeforeSend& beforeSend() const { return beforeSend_; }
  std::chrono::milliseconds shutdownTimeout() const { return shutdownTimeout_; }

 private:
  std::string dsn_;
  std::string release_;
  std::filesystem::path databasePath_;
  bool autoSessionTracking_ = true;
  size_t maxBreadcrumbs_ = 100;
  BeforeSend beforeSend_;
  std::chrono::milliseconds shutdownTimeout_{2000};
};

// Starts reporting with the options (a running reporter is closed first, and tags or breadcrumbs
// set before init are discarded: set the scope after init). 0 when started, also
// for an empty DSN, which starts nothing (no handler, no files, no network). 1 on failure: a DSN
// that does not parse (see parseDsn), an empty database path, or a database folder that cannot
// be made (mode 0700); nothing is then installed.
int init(Options options);

// Sends what is pending for up to the shutdown timeout, then stops the sender, removes the crash
// handler (the previous handlers return) and clears tags and breadcrumbs. Nothing when not started.
void close();

// True between a successful init with a non-empty DSN and close.
bool isEnabled();

// Scope: a tag on every later event (crashes included); an empty value is kept as empty.
void setTag(std::string_view key, std::string_view value);
void removeTag(std::string_view key);
// Keeps the newest maxBreadcrumbs breadcrumbs (none with 0). Ignored while not enabled.
void addBreadcrumb(Breadcrumb crumb);

// Stores an event (missing id, timestamp and release filled; the scope's tags and breadcrumbs
// added) and hands it to the sender. Its id, or empty when not enabled or it cannot be stored.
std::string captureEvent(Event event);

// The folder that holds the events not yet sent: <database>/pending.
std::filesystem::path pendingFolder(const std::filesystem::path& databasePath);

}  // namespace nv::crash
