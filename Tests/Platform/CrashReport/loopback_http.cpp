#include "loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace nv::test {
namespace {

constexpr size_t kMaxRequest = (1 << 20) + 16384;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads until the whole request (headers and Content-Length body) is in, with a 5 s bound.
bool readRequest(int fd, HttpRequest* out) {
  std::string data;
  size_t headerEnd = std::string::npos;
  size_t want = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buf[8192];
  for (;;) {
    if (headerEnd != std::string::npos && data.size() >= want) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || data.size() > kMaxRequest) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd == std::string::npos) continue;
      const std::string head = data.substr(0, headerEnd);
      size_t lineEnd = head.find("\r\n");
      const std::string requestLine = head.substr(0, lineEnd);
      const size_t sp1 = requestLine.find(' ');
      const size_t sp2 = requestLine.find(' ', sp1 + 1);
      out->method = requestLine.substr(0, sp1);
      out->path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      while (lineEnd != std::string::npos) {
        const size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(
            lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          out->headers[lower(line.substr(0, colon))] = value;
        }
        lineEnd = next;
      }
      const auto cl = out->headers.find("content-length");
      const size_t length = cl == out->headers.end() ? 0 : std::stoul(cl->second);
      if (length > (1u << 20)) return false;
      want = headerEnd + 4 + length;
    }
  }
  out->body = data.substr(headerEnd + 4, want - headerEnd - 4);
  return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wakeFd_, O_CLOEXEC) != 0)
    throw std::runtime_error("loopback server setup failed");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  const char x = 1;
  (void)!::write(wakeFd_[1], &x, 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

std::string LoopbackHttpServer::dsn(const std::string& key, const std::string& project) const {
  return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/" + project;
}

void LoopbackHttpServer::scriptStatuses(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  statuses_.assign(statuses.begin(), statuses.end());
}

void LoopbackHttpServer::route(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  routes_[path] = {status, std::move(body)};
}

void LoopbackHttpServer::setStalled(bool stalled) {
  std::lock_guard lock(mutex_);
  stalled_ = stalled;
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool LoopbackHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void LoopbackHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handle(fd);
  }
}

void LoopbackHttpServer::handle(int fd) {
  HttpRequest request;
  if (!readRequest(fd, &request)) {
    ::close(fd);
    return;
  }
  int status = 200;
  bool stalled = false;
  std::string body = "{}";
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    stalled = stalled_;
    const auto routed = routes_.find(request.path.substr(0, request.path.find('?')));
    if (!stalled && routed != routes_.end()) {
      status = routed->second.first;
      body = routed->second.second;
    } else if (!stalled && !statuses_.empty()) {
      status = statuses_.front();
      statuses_.pop_front();
    }
    changed_.notify_all();
  }
  if (stalled) {
    held_.push_back(fd);
    return;
  }
  const std::string response =
      "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // A client that stops reading early (a size cap) must not end the test with SIGPIPE.
  size_t sent = 0;
  while (sent < response.size()) {
    const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace nv::test
