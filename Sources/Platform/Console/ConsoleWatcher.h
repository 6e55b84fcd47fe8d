// Watches the console user file and reports each change of the console user.
//
// One thread per watcher blocks on inotify for the folder <sysroot>/var/run/console (so it sees the
// file being written in place, replaced by rename or deleted). While that folder does not exist
// (the system root is still being built) the thread looks for it every kPollInterval, then turns
// to inotify; the same happens if the folder is removed later. After every event the file is read
// again, and the handler runs only when the console user differs from the last one reported.
//
// SessionMonitor turns the same stream into the session notifications of one user: became
// active when the console user changes to that user, resigned active when it changes away.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nv::console {

class ConsoleWatcher {
 public:
  // Longest delay between a change and its report when inotify cannot see the folder.
  static constexpr std::chrono::milliseconds kPollInterval{100};

  // The new console user name, or nullopt for nobody.
  using Handler = std::function<void(const std::optional<std::string>& user)>;

  explicit ConsoleWatcher(Handler handler);
  // Stops; see stop(). Never destroy a watcher from inside its own handler.
  ~ConsoleWatcher();
  ConsoleWatcher(const ConsoleWatcher&) = delete;
  ConsoleWatcher& operator=(const ConsoleWatcher&) = delete;

  // Takes the current console user as the baseline (not reported) and starts the thread. The
  // handler runs on that thread, one call at a time; hop to your own queue from it. false if the
  // inotify instance or the thread cannot be made, or when already started (a stopped watcher is
  // not started again; make a new one). Any thread.
  bool start();

  // Ends the thread. When it returns from another thread, the handler is not running and will
  // not run again; called from inside the handler it only asks the thread to end. Idempotent.
  void stop();

  // The console user as last read by the watcher (the baseline before the first change).
  std::optional<std::string> current() const;

 private:
  void run();
  void check();

  Handler handler_;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;  // eventfd: stop() wakes the thread through it
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Guarded by mutex_: the last value reported (written by the watcher thread, read by current()).
  mutable std::mutex mutex_;
  std::optional<std::string> last_;
};

class SessionMonitor {
 public:
  // Called with true when uid's session becomes the console session, false when it stops being.
  using Handler = std::function<void(bool active)>;

  SessionMonitor(uid_t uid, Handler handler);
  ~SessionMonitor() = default;  // the watcher member stops first

  // As ConsoleWatcher::start; the initial state is not reported (read it with active()).
  bool start();
  void stop();
  bool active() const;

 private:
  uid_t uid_;
  Handler handler_;
  std::atomic<bool> active_{false};
  ConsoleWatcher watcher_;
};

}  // namespace nv::console
