/*
 * Turns file system events in the console folder into reports of a changed user. The watcher
 * thread waits in poll() on the inotify instance and on an eventfd that stop() writes to; after a
 * batch of events, check() rereads the user and compares it with last_. SessionMonitor sits on
 * top: its callback maps the reported name to a uid and calls its own handler when the active flag
 * flips. stop() is final, because stopping_ is not reset.
 */
#include "Platform/Console/ConsoleWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Console/console_user.h"

namespace nv::console {
namespace {

// A file written in place is read once it is closed, never while it is truncated or half written
// (that would report a passing "nobody"); a replacement by rename shows as moved-to.
constexpr uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

ConsoleWatcher::ConsoleWatcher(Handler handler) : handler_(std::move(handler)) {}

ConsoleWatcher::~ConsoleWatcher() {
  stop();
  if (thread_.joinable()) thread_.detach();  // only when stop() ran on the watcher thread itself
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool ConsoleWatcher::start() {
  if (thread_.joinable() || inotifyFd_ >= 0) return false;
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotifyFd_ < 0 || wakeFd_ < 0) return false;
  {
    std::lock_guard lock(mutex_);
    // Read before the thread exists, so a change between here and the first watch is caught by the
    // check() that follows inotify_add_watch.
    last_ = consoleUserName();
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ConsoleWatcher::stop() {
  // The flag is set before the wake-up write, so a thread woken through wakeFd_ finds it true and
  // leaves the loop.
  stopping_.store(true);
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<std::string> ConsoleWatcher::current() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void ConsoleWatcher::check() {
  std::optional<std::string> now = consoleUserName();
  {
    std::lock_guard lock(mutex_);
    if (now == last_) return;
    last_ = now;
  }
  // Runs outside the lock, so the handler may call current(), which already returns the new value.
  if (!stopping_.load()) handler_(now);
}

void ConsoleWatcher::run() {
  const std::string folder = consoleUserFile().parent_path().string();
  int watch = -1;
  char buffer[4096] __attribute__((aligned(__alignof__(inotify_event))));
  while (!stopping_.load()) {
    if (watch < 0) {
      watch = inotify_add_watch(inotifyFd_, folder.c_str(), kFolderEvents);
      // The folder may have appeared, or been replaced, while nobody watched it.
      check();
    }
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int timeout = watch < 0 ? static_cast<int>(kPollInterval.count()) : -1;
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (stopping_.load()) break;
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    bool sawEvent = false;
    for (;;) {
      ssize_t len = ::read(inotifyFd_, buffer, sizeof buffer);
      if (len <= 0) break;
      for (ssize_t off = 0; off < len;) {
        auto* ev = reinterpret_cast<inotify_event*>(buffer + off);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          // A moved folder keeps its watch under the new path, so the watch is removed here; after
          // IN_IGNORED the kernel has already dropped it.
          if (watch >= 0 && (ev->mask & IN_IGNORED) == 0) inotify_rm_watch(inotifyFd_, watch);
          watch = -1;
        }
        sawEvent = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    // Event names are not examined: the temporary file of setConsoleUser also leads here, and
    // check() stays silent while the user read is unchanged.
    if (sawEvent) check();
  }
}

SessionMonitor::SessionMonitor(uid_t uid, Handler handler)
    : uid_(uid),
      handler_(std::move(handler)),
      watcher_([this](const std::optional<std::string>& user) {
        bool now = false;
        if (user) {
          std::optional<uid_t> who = uidForName(*user);
          now = who.has_value() && *who == uid_;
        }
        // exchange() stores the new state and returns the old one: a switch from nobody to some
        // other user is false to false and makes no call.
        if (active_.exchange(now) != now) handler_(now);
      }) {}

bool SessionMonitor::start() {
  active_.store(sessionFor(uid_).onConsole);
  return watcher_.start();
}

void SessionMonitor::stop() { watcher_.stop(); }

bool SessionMonitor::active() const { return active_.load(); }

}  // namespace nv::console
