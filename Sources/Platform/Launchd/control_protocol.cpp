/*
 * Codes control requests and replies as JSON and carries out the client's side of one exchange.
 * Both sendRequest overloads go through request, which connects, sends the encoded argv as one
 * message, waits for one reply and closes the socket. Failures come back as a Reply with a status
 * and text. Nothing is shared between calls, since each opens its own socket.
 */
#include "Platform/Launchd/control_protocol.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Platform/SysRoot/sysroot.h"

namespace nv::launchd {

std::filesystem::path controlSocketPath() {
  return nv::sysroot::resolve("/var/run/nuvro-launchd.sock");
}

std::string encodeRequest(const std::vector<std::string>& argv) {
  return nlohmann::json{{"argv", argv}}.dump();
}

std::optional<std::vector<std::string>> decodeRequest(std::string_view bytes) {
  // With exceptions turned off, bad JSON yields a discarded value, which has to be tested before
  // any member is looked up.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("argv") || !j["argv"].is_array())
    return std::nullopt;
  std::vector<std::string> argv;
  for (const auto& a : j["argv"]) {
    // One element that is not a string rejects the whole request, so arguments never shift
    // position. An empty array is accepted and gives an empty argv.
    if (!a.is_string()) return std::nullopt;
    argv.push_back(a.get<std::string>());
  }
  return argv;
}

std::string encodeReply(const Reply& reply) {
  // Invalid UTF-8 in a path must not make the reply unencodable.
  return nlohmann::json{{"status", reply.status}, {"out", reply.out}, {"err", reply.err}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Reply> decodeReply(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  if (!j.contains("status") || !j["status"].is_number_integer()) return std::nullopt;
  Reply r;
  r.status = j["status"].get<int>();
  // Only status is required; out or err stays empty when absent or not a string.
  if (j.contains("out") && j["out"].is_string()) r.out = j["out"].get<std::string>();
  if (j.contains("err") && j["err"].is_string()) r.err = j["err"].get<std::string>();
  return r;
}

namespace {

using Clock = std::chrono::steady_clock;

// What is left of the deadline as a timeval for SO_SNDTIMEO/SO_RCVTIMEO (at least 1 ms, as 0
// would mean no limit).
timeval timeLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  timeval tv{};
  // With 2.5 s left, 2500000 microseconds become tv_sec 2 and tv_usec 500000. A deadline already
  // past gives 0 and 1000.
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  return tv;
}

bool timedOut(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}

Reply request(const std::vector<std::string>& argv, std::optional<Clock::time_point> until) {
  Reply fail;
  fail.status = kStatusNoManager;
  fail.err = "cannot reach the service manager";
  Reply late;
  late.status = kStatusTimedOut;
  late.err = "the service manager did not answer in time";
  std::string path = controlSocketPath().string();
  sockaddr_un addr{};
  // The path needs room for its terminating NUL, which the memcpy below copies too.
  if (path.size() >= sizeof addr.sun_path) return fail;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail;
  auto done = [&](Reply r) {
    ::close(fd);
    return r;
  };
  // Each step gets what is left of the deadline; a connect to a full backlog waits too.
  auto limit = [&](int option) {
    if (!until) return;
    const timeval tv = timeLeft(*until);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
  };
  limit(SO_SNDTIMEO);
  // errno is read to choose the result before done closes fd, which could overwrite it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return done(until && timedOut(errno) ? late : fail);
  // From here on something listens: every answer, a failed one too, names its account.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    fail.managerUid = static_cast<int64_t>(cred.uid);
    late.managerUid = fail.managerUid;
  }
  std::string msg = encodeRequest(argv);
  if (msg.size() > kMaxMessage) {
    fail.status = kStatusUsage;
    fail.err = "command line too long";
    return done(fail);
  }
  ssize_t sent;
  do {
    limit(SO_SNDTIMEO);
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    sent = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR && (!until || Clock::now() < *until));
  if (sent < 0 && until && timedOut(errno)) return done(late);
  if (sent != static_cast<ssize_t>(msg.size())) return done(fail);
  std::string buffer(kMaxMessage, '\0');
  ssize_t got;
  do {
    // Set again on every pass, because a retry after EINTR would otherwise get the full earlier
    // timeout again and overrun the deadline.
    limit(SO_RCVTIMEO);
    got = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (got < 0 && errno == EINTR && (!until || Clock::now() < *until));
  // With a deadline, EINTR leaves the loop only once that deadline has passed, so it counts as
  // late.
  if (got < 0 && until && (timedOut(errno) || errno == EINTR)) return done(late);
  // Zero means the peer closed the connection without replying.
  if (got <= 0) return done(fail);
  std::optional<Reply> reply =
      decodeReply(std::string_view(buffer.data(), static_cast<size_t>(got)));
  if (!reply) return done(fail);
  // decodeReply leaves managerUid at -1, so the uid read from the socket is filled in here.
  reply->managerUid = fail.managerUid;
  return done(*reply);
}

}  // namespace

Reply sendRequest(const std::vector<std::string>& argv) { return request(argv, std::nullopt); }

Reply sendRequest(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  // The deadline becomes one fixed point in time, so the steps share it: after 300 ms of a 1000 ms
  // deadline spent connecting, 700 ms remain for sending and receiving.
  return request(argv, Clock::now() + deadline);
}

}  // namespace nv::launchd
