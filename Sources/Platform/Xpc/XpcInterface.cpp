/*
 * Describes method signatures, checks values against them, and carries the answer of a received
 * call back to its caller. An Interface maps selectors to specs, and a MethodTable maps them to
 * functions that get the arguments and a Reply. Copies of a Reply share one State, whose atomic
 * flag lets a single answer out and whose destructor answers when nobody did.
 */
#include "Platform/Xpc/XpcInterface.h"

#include <atomic>

#include "Platform/Xpc/xpc_connection.h"

namespace nv::xpc {
namespace {

// The type must match exactly, with no conversion: an Int64 holding 5 does not fit Uint64.
bool fitsOne(ArgType t, const Object& v) {
  switch (t) {
    case ArgType::Bool:
      return v.type() == Type::Bool;
    case ArgType::Int64:
      return v.type() == Type::Int64;
    case ArgType::Uint64:
      return v.type() == Type::Uint64;
    case ArgType::Double:
      return v.type() == Type::Double;
    case ArgType::String:
      return v.type() == Type::String;
    case ArgType::Data:
      return v.type() == Type::Data;
    case ArgType::OptionalData:
      return v.type() == Type::Data || v.type() == Type::Null;
    case ArgType::Fd:
      return v.type() == Type::Fd;
    case ArgType::Dictionary:
      return v.type() == Type::Dictionary;
    case ArgType::Array:
      return v.type() == Type::Array;
  }
  return false;
}

}  // namespace

Interface& Interface::method(std::string selector, std::vector<ArgType> args,
                             std::optional<std::vector<ArgType>> reply) {
  // Adding a selector again replaces its earlier spec.
  methods_[std::move(selector)] = MethodSpec{std::move(args), std::move(reply)};
  return *this;
}

const MethodSpec* Interface::find(std::string_view selector) const {
  auto it = methods_.find(selector);
  return it == methods_.end() ? nullptr : &it->second;
}

bool Interface::fits(const std::vector<ArgType>& types, const Args& values) {
  // The count is compared first, which keeps values[k] in range below.
  if (types.size() != values.size()) return false;
  for (size_t k = 0; k < types.size(); ++k) {
    if (!fitsOne(types[k], values[k])) return false;
  }
  return true;
}

struct Reply::State {
  std::weak_ptr<Connection> connection;
  Object request;
  std::atomic<bool> sent{false};

  void send(const Object& body) {
    // The exchange picks one winner even when copies of the Reply are called on several threads at
    // once. The flag is set before the connection is looked up, so an answer that finds it gone is
    // spent too.
    if (sent.exchange(true)) return;
    std::shared_ptr<Connection> c = connection.lock();
    Object reply = Object::createReply(request);
    if (!c || !reply) return;
    body.forEach([&](const std::string& k, const Object& v) { reply.set(k, v); });
    c->send(reply);
  }

  ~State() {
    if (sent.load()) return;
    Object error = Object::dictionary();
    error.setString("error", "no reply");
    send(error);
  }
};

Reply Reply::forRequest(std::weak_ptr<Connection> connection, Object request) {
  Reply r;
  r.state_ = std::make_shared<State>();
  r.state_->connection = std::move(connection);
  r.state_->request = std::move(request);
  return r;
}

void Reply::operator()(const Args& values) const {
  if (!state_) return;
  Object body = Object::dictionary();
  Object list = Object::array();
  // An empty Object becomes an explicit null so that later values keep their positions: {a, empty,
  // b} still travels as three elements.
  for (const Object& v : values) list.append(v ? v : Object::null());
  body.set("reply", list);
  state_->send(body);
}

// The map has no lock, so register every method before calls can arrive.
MethodTable& MethodTable::on(std::string selector, Method method) {
  methods_[std::move(selector)] = std::move(method);
  return *this;
}

void MethodTable::invoke(const std::string& selector, const Args& args, Reply reply) {
  auto it = methods_.find(selector);
  // For an unknown selector `reply` dies unused on return, and if it was the last copy the caller
  // gets the "no reply" error.
  if (it != methods_.end()) it->second(args, std::move(reply));
}

}  // namespace nv::xpc
