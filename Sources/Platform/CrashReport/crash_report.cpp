/*
 * Stores events as JSON files in the pending folder and has one sender thread post them and delete
 * the finished ones. captureEvent() and, at start, queueExistingEvents() feed the queue; a crash
 * takes another path, where the signal handler writes a template prepared here and the next init()
 * finds the file. All shared state sits in one Runtime under its mutex, apart from the atomic that
 * aborts a transfer. Changes to tags or breadcrumbs while enabled rebuild the template, since the
 * handler cannot safely gather them itself.
 */
#include "Platform/CrashReport/crash_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/CrashReport/crash_handler.h"
#include "Platform/CrashReport/dsn.h"
#include "Platform/CrashReport/transport.h"

namespace nv::crash {
namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kMaxEventBytes = 1 << 20;  // a stored event larger than this is dropped
constexpr size_t kMaxSendsPerRun = 64;         // pending events tried per run
constexpr size_t kMaxStoredEvents = 30;        // a crash loop without network keeps only the newest
constexpr size_t kKeptTemplates = 8;           // older crash templates are freed

struct Runtime {
  std::mutex mutex;
  bool enabled = false;
  Options options;
  Dsn dsn;
  std::map<std::string, std::string> tags;
  std::deque<Breadcrumb> breadcrumbs;
  // Every template published to the handler; only the newest few are kept alive.
  std::deque<std::unique_ptr<CrashTemplate>> templates;

  // Sender thread.
  std::thread sender;
  std::condition_variable changed;
  std::deque<fs::path> queue;
  std::set<fs::path> queued;  // in the queue or being sent
  size_t sendsThisRun = 0;
  bool busy = false;
  bool stopping = false;
  std::atomic<bool> abortTransfer{false};
};

Runtime& rt() {
  static Runtime* r = new Runtime;  // never destroyed: the handler may run at exit
  return *r;
}

// Caller holds the lock.
void fillFromScope(Runtime& r, Event& event) {
  // Values already on the event win: id and release are set only when empty, emplace() keeps an
  // existing tag with the same key, and the scope's breadcrumbs are used only if the event has
  // none.
  if (event.eventId.empty()) event.eventId = newEventId();
  if (event.release.empty()) event.release = r.options.release();
  for (const auto& [k, v] : r.tags) event.tags.emplace(k, v);
  if (event.breadcrumbs.empty())
    event.breadcrumbs.assign(r.breadcrumbs.begin(), r.breadcrumbs.end());
}

// Caller holds the lock. Prepares the event the crash handler writes and publishes it.
void rebuildCrashTemplate(Runtime& r) {
  Event event;
  fillFromScope(r, event);
  if (event.eventId.empty()) return;  // no entropy: keep the previous template
  event.level = "fatal";
  event.timestamp = "";  // filled from the file's time when it is sent
  // The signal is not known yet, so a marker holds its place. The event id in it keeps it from
  // matching ordinary tag or breadcrumb text.
  const std::string marker = "@@nv-crash-signal-" + event.eventId + "@@";
  event.exceptions.push_back({marker, "Fatal signal " + marker});
  const std::string text = eventToJson(event);
  auto t = std::make_unique<CrashTemplate>();
  size_t from = 0;
  // Cuts the JSON at each marker M: text such as a"M"b"Fatal signal M"c gives the parts a",
  // "b"Fatal signal and "c, and the handler writes the signal's name between neighbours.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
    t->parts.push_back(text.substr(from, at - from));
    from = at + marker.size();
  }
  t->parts.push_back(text.substr(from));
  const fs::path pending = pendingFolder(r.options.databasePath());
  t->finalPath = (pending / (event.eventId + ".json")).string();
  t->tmpPath = (pending / (event.eventId + ".json.tmp")).string();
  // The new template is published before old ones are freed below, so the handler's pointer does
  // not refer to a freed one. Moving the unique_ptr leaves the object's address unchanged.
  publishCrashTemplate(t.get());
  r.templates.push_back(std::move(t));
  while (r.templates.size() > kKeptTemplates) r.templates.pop_front();
}

// Caller holds the lock.
void enqueue(Runtime& r, const fs::path& file) {
  // insert() reports false for a file already waiting or being sent, which keeps it from being
  // queued twice.
  if (r.queued.insert(file).second) r.queue.push_back(file);
  r.changed.notify_all();
}

std::optional<std::string> readSmallFile(const fs::path& file) {
  std::error_code ec;
  // symlink_status() does not follow links, so a symbolic link in the folder is refused, as is a
  // directory.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size > kMaxEventBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return text;
}

std::string fileTimestamp(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return isoTimestampNow();
  return isoTimestamp(st.st_mtime);
}

// Sender thread, without the lock. True when the file is done with (sent, rejected or unusable).
bool sendOne(const Dsn& dsn, const BeforeSend& filter, const fs::path& file,
             const std::atomic<bool>& abort) {
  const std::optional<std::string> text = readSmallFile(file);
  std::optional<Event> event = text ? eventFromJson(*text) : std::nullopt;
  // Returning true makes the caller delete the file: an event that cannot be read or parsed would
  // fail again on every run.
  if (!event) return true;
  if (event->timestamp.empty()) event->timestamp = fileTimestamp(file);
  if (filter) {
    event = filter(std::move(*event));
    if (!event) return true;
  }
  return sendEvent(dsn, eventToJson(*event), &abort) != SendResult::Retry;
}

void senderLoop(Runtime& r) {
  std::unique_lock lock(r.mutex);
  // Both are copied under the lock because sendOne() uses them after it is released.
  const Dsn dsn = r.dsn;
  const BeforeSend filter = r.options.beforeSend();
  for (;;) {
    r.changed.wait(lock, [&] { return r.stopping || !r.queue.empty(); });
    // The wait ends with an empty queue only when stopping is set.
    if (r.queue.empty()) break;  // stopping and drained
    const fs::path file = r.queue.front();
    r.queue.pop_front();
    // The file stays on disk but leaves the queue, so close() does not wait for it. With a limit
    // of 64, the 65th event of a run ends up here.
    if (r.sendsThisRun >= kMaxSendsPerRun) {
      r.queued.erase(file);
      continue;  // left for a later run
    }
    ++r.sendsThisRun;
    r.busy = true;
    lock.unlock();
    const bool done = sendOne(dsn, filter, file, r.abortTransfer);
    // After a Retry result the file is kept and not queued again in this run; the next init()
    // picks it up from the folder.
    if (done) {
      std::error_code ec;
      fs::remove(file, ec);
    }
    lock.lock();
    r.busy = false;
    r.queued.erase(file);
    // Wakes close(), which may be waiting for an empty queue and an idle sender.
    r.changed.notify_all();
  }
}

// Caller holds the lock; sender not running yet. Oldest first.
void queueExistingEvents(Runtime& r) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(pendingFolder(r.options.databasePath()), ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".tmp") {
      // A crash that did not finish writing its report.
      std::error_code rm;
      fs::remove(p, rm);
      continue;
    }
    if (p.extension() != ".json") continue;
    std::error_code tc;
    // If the time cannot be read, last_write_time() returns the smallest time value, so the file
    // sorts as the oldest.
    found.emplace_back(fs::last_write_time(p, tc), p);
  }
  std::sort(found.begin(), found.end());
  if (found.size() > kMaxStoredEvents) {
    // With 35 files found, stale points at index 5: the five oldest are deleted and the newest 30
    // are queued.
    const auto stale = found.end() - static_cast<std::ptrdiff_t>(kMaxStoredEvents);
    for (auto it = found.begin(); it != stale; ++it) {
      std::error_code rm;
      fs::remove(it->second, rm);
    }
    found.erase(found.begin(), stale);
  }
  for (const auto& [time, path] : found) enqueue(r, path);
}

}  // namespace

fs::path pendingFolder(const fs::path& databasePath) { return databasePath / "pending"; }

int init(Options options) {
  // Called before the lock is taken, because close() locks the same non-recursive mutex.
  close();
  Runtime& r = rt();
  if (options.dsn().empty()) return 0;  // reporting off
  const std::optional<Dsn> dsn = parseDsn(options.dsn());
  if (!dsn || options.databasePath().empty()) return 1;
  std::error_code ec;
  const fs::path pending = pendingFolder(options.databasePath());
  fs::create_directories(pending, ec);
  if (ec || !fs::is_directory(pending, ec)) return 1;
  ::chmod(options.databasePath().c_str(), 0700);
  ::chmod(pending.c_str(), 0700);

  std::lock_guard lock(r.mutex);
  r.options = std::move(options);
  r.dsn = *dsn;
  r.enabled = true;
  r.stopping = false;
  r.busy = false;
  r.sendsThisRun = 0;
  // The previous close() left this true, which would cut short the first transfer of the new run.
  r.abortTransfer.store(false);
  while (r.breadcrumbs.size() > r.options.maxBreadcrumbs()) r.breadcrumbs.pop_front();
  // The template is published before the handler is installed, so a crash right after installation
  // already has something to write.
  rebuildCrashTemplate(r);
  installCrashHandler();
  queueExistingEvents(r);
  r.sender = std::thread(senderLoop, std::ref(r));
  return 0;
}

void close() {
  Runtime& r = rt();
  std::unique_lock lock(r.mutex);
  if (!r.enabled) {
    r.tags.clear();
    r.breadcrumbs.clear();
    return;
  }
  // Cleared before the wait below, which releases the lock: from here captureEvent() and
  // addBreadcrumb() refuse new work, so the queue can drain.
  r.enabled = false;
  removeCrashHandler();
  publishCrashTemplate(nullptr);
  // Flush for up to the shutdown timeout, then cut a transfer in progress short.
  r.changed.wait_for(lock, r.options.shutdownTimeout(), [&] { return r.queue.empty() && !r.busy; });
  r.stopping = true;
  // Only the list in memory is dropped; the files stay in the pending folder for the next run.
  r.queue.clear();
  r.abortTransfer.store(true);
  r.changed.notify_all();
  // The thread is joined without the lock, because the sender needs the lock to finish its loop.
  std::thread sender = std::move(r.sender);
  lock.unlock();
  if (sender.joinable()) sender.join();
  lock.lock();
  r.queued.clear();
  r.templates.clear();
  r.tags.clear();
  r.breadcrumbs.clear();
  r.options = Options();
}

bool isEnabled() {
  std::lock_guard lock(rt().mutex);
  return rt().enabled;
}

void setTag(std::string_view key, std::string_view value) {
  Runtime& r = rt();
  std::lock_guard lock(r.mutex);
  r.tags[std::string(key)] = std::string(value);
  if (r.enabled) rebuildCrashTemplate(r);
}

void removeTag(std::string_view key) {
  Runtime& r = rt();
  std::lock_guard lock(r.mutex);
  r.tags.erase(std::string(key));
  if (r.enabled) rebuildCrashTemplate(r);
}

void addBreadcrumb(Breadcrumb crumb) {
  Runtime& r = rt();
  std::lock_guard lock(r.mutex);
  if (!r.enabled || r.options.maxBreadcrumbs() == 0) return;
  if (crumb.timestamp.empty()) crumb.timestamp = isoTimestampNow();
  r.breadcrumbs.push_back(std::move(crumb));
  while (r.breadcrumbs.size() > r.options.maxBreadcrumbs()) r.breadcrumbs.pop_front();
  rebuildCrashTemplate(r);
}

std::string captureEvent(Event event) {
  Runtime& r = rt();
  std::lock_guard lock(r.mutex);
  if (!r.enabled) return {};
  fillFromScope(r, event);
  if (event.eventId.empty()) return {};
  if (event.timestamp.empty()) event.timestamp = isoTimestampNow();
  const fs::path pending = pendingFolder(r.options.databasePath());
  // Written under a .tmp name and renamed when complete, so a .json file is not seen half written.
  // A leftover .tmp is deleted by queueExistingEvents().
  const fs::path tmp = pending / (event.eventId + ".json.tmp");
  const fs::path file = pending / (event.eventId + ".json");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << eventToJson(event);
    // The stream buffers, so a full disk may show only at the flush; testing it here keeps a
    // truncated event from being renamed and queued.
    if (!out.flush()) return {};
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return {};
  }
  enqueue(r, file);
  return event.eventId;
}

}  // namespace nv::crash
