#include "Platform/Xpc/xpc_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <vector>

#include "Platform/Xpc/connection_core.h"
#include "Platform/Xpc/reactor.h"
#include "Platform/Xpc/socket_io.h"

namespace nv::xpc {

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(int listenFd, PeerLimits limits)
      : fd(listenFd), desc(reactor(), listenFd), retry(reactor()),
        budget(std::make_shared<ServiceBudget>(limits)) {}

  std::mutex mutex;
  const int fd;
  asio::posix::stream_descriptor desc;  // reactor thread only (and the destructor)
  asio::steady_timer retry;             // reactor thread only
  bool resumed = false;
  bool cancelled = false;
  bool ownsPath = false;
  std::filesystem::path path;
  std::shared_ptr<dispatch::Queue> queue;
  ConnectionHandler handler;
  std::shared_ptr<ServiceBudget> budget;  // replaced before resume by setPeerLimits

  // Reactor thread: wait until a connection is waiting.
  void armAccept() {
    desc.async_wait(asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this()](const asio::error_code& ec) {
                      if (!ec) self->acceptSome();
                    });
  }

  // Reactor thread: accepts what is waiting, a bounded number per turn. The listening socket
  // may be shared with the service manager, so its blocking mode is left alone: accept is
  // called only when poll says a connection is there.
  void acceptSome() {
    constexpr int kPerTurn = 64;
    for (int n = 0; n < kPerTurn; ++n) {
      {
        std::lock_guard lock(mutex);
        if (cancelled) return;
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) {
        if (r == 0) armAccept();
        return;
      }
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: try again once some are free.
          retry.expires_after(std::chrono::milliseconds(10));
          retry.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) self->acceptSome();
          });
          return;
        }
        return;
      }
      admit(conn);
    }
    asio::post(reactor(), [self = shared_from_this()] { self->acceptSome(); });
  }

  void admit(int conn) {
    AuditToken token;
    if (!peerAuditToken(conn, &token)) {
      ::close(conn);  // the peer is gone already: nobody to serve
      return;
    }
    std::shared_ptr<void> slot = budget->connections.admit(token.euid, token.pid);
    if (!slot) {
      // Over a connection cap: refused here, never offered to the service.
      sendRefusedNotice(conn);
      ::close(conn);
      return;
    }
    // The process that connected is pinned before it may send: a client sends nothing until it
    // is welcomed, so anything already waiting was sent before the pin (perhaps by a program
    // this process ran before an exec) and is not taken. From here on the kernel's credentials
    // on each packet must name the pinned process.
    std::shared_ptr<host::ProcessPin> pin = host::ProcessPin::pin(token.pid);
    const int on = 1;
    char early = 0;
    if (!pin || pin->startTime() != token.startTime ||
        ::setsockopt(conn, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::recv(conn, &early, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) {
      ::close(conn);
      return;
    }
    sendWelcomeNotice(conn);
    auto core = std::make_shared<ConnectionCore>();
    core->serverSide = true;
    core->budget = budget;
    core->peer = token;
    core->pin = std::move(pin);
    try {
      core->socket = std::make_shared<Socket>(conn, budget, std::move(slot));
    } catch (const std::system_error&) {
      ::close(conn);
      return;
    }
    // Root's peers are held to their own share only: the rest of the budget is kept for them.
    core->socket->peerBytes->ofUid = budget->bytesOfUid(token.euid);
    core->socket->peerBytes->inTotal = token.euid != 0;
    std::shared_ptr<Connection> connection(new Connection(core));
    std::lock_guard lock(mutex);
    if (cancelled) return;  // `connection` is refused as it goes
    queue->async([self = shared_from_this(), connection]() mutable {
      ConnectionHandler h;
      {
        std::lock_guard l(self->mutex);
        if (!self->cancelled) h = self->handler;
      }
      if (h) h(std::move(connection));
    });
  }
};

namespace {

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// True when a listener answers at socket `path`: a connection is accepted or waits in a full
// backlog. A socket file whose listener is gone refuses (ECONNREFUSED); a missing one is absent.
bool liveListenerAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  int r;
  do {
    r = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  const bool live = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(probe);
  return live;
}

// Binds and listens on `path`: parent folders created, a stale socket replaced, a live one left.
int bindPath(const std::filesystem::path& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) {
    setError(error, "socket path unusable: " + p);
    return -1;
  }
  // Folders made here get 0755 whatever the umask: clients of every user must reach the socket,
  // and only the owner (root for the system domain) may add sockets beside it.
  std::error_code ec;
  std::vector<std::filesystem::path> made;
  for (auto dir = path.parent_path(); !dir.empty() && dir != dir.root_path() &&
                                      !std::filesystem::exists(dir, ec);
       dir = dir.parent_path()) {
    made.push_back(dir);
  }
  std::filesystem::create_directories(path.parent_path(), ec);
  for (const auto& dir : made) ::chmod(dir.c_str(), 0755);
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    setError(error, "not a socket: " + p);
    return -1;
  }
  // Bound and listening under a name of its own, then renamed into place: a client never finds
  // the service's name on a socket that does not accept yet.
  const std::string staged = p + "." + std::to_string(::getpid()) + ".new";
  if (staged.size() >= sizeof addr.sun_path) {
    setError(error, "socket path unusable: " + p);
    return -1;
  }
  std::memcpy(addr.sun_path, staged.c_str(), staged.size() + 1);
  ::unlink(staged.c_str());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setError(error, std::string("socket: ") + std::strerror(errno));
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(staged.c_str(), 0666) != 0 || ::listen(fd, 128) != 0) {
    setError(error, "bind " + p + ": " + std::strerror(errno));
    ::unlink(staged.c_str());
    ::close(fd);
    return -1;
  }
  // Only a socket nobody answers on is replaced: a second instance must not take the name from
  // the live one (its clients would be cut off until the next login). Asked last, right before
  // the rename, so the window in which two starting instances both see a stale name is short.
  if (liveListenerAt(p)) {
    setError(error, "service in use: " + p);
    ::unlink(staged.c_str());
    ::close(fd);
    return -1;
  }
  if (::rename(staged.c_str(), p.c_str()) != 0) {
    setError(error, "bind " + p + ": " + std::strerror(errno));
    ::unlink(staged.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

bool isListeningSeqpacket(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    return false;
  }
  len = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
}

}  // namespace

int activatedSocket(std::string_view name) {
  const char* env = std::getenv("NUVRO_XPC_SOCKETS");
  if (env == nullptr || name.empty()) return -1;
  std::string_view list(env);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t eq = entry.rfind('=');
    if (eq == std::string_view::npos || entry.substr(0, eq) != name) continue;
    std::string_view number = entry.substr(eq + 1);
    if (number.empty() || number.size() > 9) return -1;
    int fd = 0;
    for (char c : number) {
      if (c < '0' || c > '9') return -1;
      fd = fd * 10 + (c - '0');
    }
    return fd;
  }
  return -1;
}

Listener::Listener(std::string name, std::filesystem::path path, int fd, bool ownsPath,
                   std::shared_ptr<dispatch::Queue> queue)
    : name_(std::move(name)), path_(std::move(path)), state_(std::make_shared<State>(fd, PeerLimits{})) {
  state_->ownsPath = ownsPath;
  state_->path = path_;
  state_->queue = queue ? std::move(queue)
                        : dispatch::Queue::serial("com.nuvro.xpc.listener." +
                                                  (name_.empty() ? std::string("path") : name_));
}

std::shared_ptr<Listener> Listener::createMachService(std::string_view name,
                                                      std::shared_ptr<dispatch::Queue> queue,
                                                      std::optional<Domain> domain,
                                                      std::string* error) {
  int inherited = activatedSocket(name);
  if (inherited >= 0) {
    if (!isListeningSeqpacket(inherited)) {
      setError(error, "NUVRO_XPC_SOCKETS names no listening socket for " + std::string(name));
      return nullptr;
    }
    // Ours now; not handed on to programs this process starts.
    ::fcntl(inherited, F_SETFD, FD_CLOEXEC);
    return std::shared_ptr<Listener>(
        new Listener(std::string(name), {}, inherited, false, std::move(queue)));
  }
  Domain d = domain ? *domain : (::geteuid() == 0 ? Domain::system() : Domain::gui(::geteuid()));
  std::filesystem::path path = servicePath(name, d);
  if (path.empty()) {
    setError(error, "invalid service name");
    return nullptr;
  }
  int fd = bindPath(path, error);
  if (fd < 0) return nullptr;
  return std::shared_ptr<Listener>(
      new Listener(std::string(name), path, fd, true, std::move(queue)));
}

std::shared_ptr<Listener> Listener::createForPath(const std::filesystem::path& path,
                                                  std::shared_ptr<dispatch::Queue> queue,
                                                  std::string* error) {
  int fd = bindPath(path, error);
  if (fd < 0) return nullptr;
  return std::shared_ptr<Listener>(new Listener("", path, fd, true, std::move(queue)));
}

Listener::~Listener() { cancel(); }

void Listener::setConnectionHandler(ConnectionHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void Listener::setPeerLimits(const PeerLimits& limits) {
  std::lock_guard lock(state_->mutex);
  if (!state_->resumed) state_->budget = std::make_shared<ServiceBudget>(limits);
}

void Listener::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->resumed || state_->cancelled) return;
  state_->resumed = true;
  asio::post(reactor(), [state = state_] { state->armAccept(); });
}

void Listener::cancel() {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->handler = nullptr;
  if (state_->ownsPath && !state_->path.empty()) ::unlink(state_->path.c_str());
  // The wait ends on the reactor; the descriptor closes with the state once nothing uses it.
  asio::post(reactor(), [state = state_] {
    asio::error_code ignored;
    state->desc.cancel(ignored);
    state->retry.cancel();
  });
}

}  // namespace nv::xpc
