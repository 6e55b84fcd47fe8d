// Internal to the XPC stand-in: ties a received request to the connection and request id its
// reply must go back to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace nv::xpc {

struct ConnectionCore;
struct WorkToken;

struct ReplyRoute {
  std::weak_ptr<ConnectionCore> connection;
  uint64_t id = 0;
  bool isReply = false;                   // false: on a received request; true: on its reply
  std::atomic<bool> replyCreated{false};  // on a request: createReply() already used
  // The request's claim on its peer's pending work: released when the reply is sent, or when
  // the request and its reply are gone unsent. Shared by the request and its reply.
  std::shared_ptr<WorkToken> work;
};

}  // namespace nv::xpc
