// The object-protocol layer's vocabulary (NSXPCInterface style): an interface names its methods
// by selector with the types of their arguments and of their reply; a call travels as the
// dictionary {"selector": string, "args": array} and its reply as {"reply": array} (or
// {"error": string} when the callee could not run it). Types are checked on both ends: a call
// whose arguments do not fit the exported interface is not delivered, and a reply that does not
// fit the remote interface goes to the proxy's error handler instead of the reply block.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Xpc/xpc_object.h"

namespace nv::xpc {

class Connection;

enum class ArgType : uint8_t {
  Bool,
  Int64,
  Uint64,
  Double,
  String,
  Data,
  OptionalData,  // data or absent (sent as null)
  Fd,
  Dictionary,
  Array,
};

using Args = std::vector<Object>;

struct MethodSpec {
  std::vector<ArgType> args;
  std::optional<std::vector<ArgType>> reply;  // none: a one-way method
};

class Interface {
 public:
  // Adds a method; `reply` none makes it one-way. Returns *this for chaining.
  Interface& method(std::string selector, std::vector<ArgType> args,
                    std::optional<std::vector<ArgType>> reply);
  const MethodSpec* find(std::string_view selector) const;
  // True when `values` have exactly the count and types of `types`.
  static bool fits(const std::vector<ArgType>& types, const Args& values);

 private:
  std::map<std::string, MethodSpec, std::less<>> methods_;
};

// The reply block of one received call. Copies share one reply: the first call sends it, later
// calls do nothing. If the last copy goes away unanswered, the caller is told (its error handler
// runs), so no caller waits forever. Any thread.
class Reply {
 public:
  Reply() = default;  // the reply of a one-way call: calling it does nothing
  void operator()(const Args& values) const;
  explicit operator bool() const { return state_ != nullptr; }

  // For the connection code: the reply to `request`, received on `connection`.
  static Reply forRequest(std::weak_ptr<Connection> connection, Object request);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What a connection exports. invoke() runs on the connection's queue, one call at a time per
// connection; calls on different connections may run at the same time.
class ExportedObject {
 public:
  virtual ~ExportedObject() = default;
  virtual void invoke(const std::string& selector, const Args& args, Reply reply) = 0;
};

// An exported object made of one function per selector.
class MethodTable final : public ExportedObject {
 public:
  using Method = std::function<void(const Args& args, Reply reply)>;
  MethodTable& on(std::string selector, Method method);
  void invoke(const std::string& selector, const Args& args, Reply reply) override;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace nv::xpc
