// A tiny HTTP/1.1 server on 127.0.0.1 for tests of the crash-report sender and the updater: one
// thread, one request per connection, request bodies up to 1 MiB. It records every request and
// answers a routed path with its status and body, any other path with the next status from a
// script (200 once the script is used up), or never answers while stalled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nv::test {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();  // listens on an ephemeral port at once
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://<key>@127.0.0.1:<port>/<project>"
  std::string dsn(const std::string& key = "abc123", const std::string& project = "42") const;

  void scriptStatuses(std::vector<int> statuses);
  // Answers GETs of `path` (query ignored) with this status and body from now on.
  void route(const std::string& path, int status, std::string body);
  // While stalled, requests are read and recorded but never answered (the connection is held).
  void setStalled(bool stalled);

  std::vector<HttpRequest> requests() const;
  // Waits until at least n requests were recorded; false after the timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void handle(int fd);

  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<HttpRequest> requests_;
  std::deque<int> statuses_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  bool stalled_ = false;
  std::vector<int> held_;  // stalled connections, closed at the end
};

}  // namespace nv::test
