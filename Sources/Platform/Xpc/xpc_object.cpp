/*
 * Keeps each message value in a reference-counted node, with a handle being no more than a shared
 * pointer to it. Factories build a node with a type tag and the payload that goes with it;
 * accessors check the tag before touching the payload, so a mismatch or an empty handle gives a
 * neutral value instead of a failure. Containers hold further handles, so a message is a tree
 * shared by reference until copy() rebuilds it. A request that wants an answer also carries a
 * route in its node, and createReply() claims that route once and hangs a derived one on a new
 * dictionary.
 */
#include "Platform/Xpc/xpc_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "Platform/Xpc/reply_route.h"

namespace nv::xpc {

// One struct serves all types: only the fields that match `type` mean anything, the rest keep
// their defaults. It cannot be copied because the destructor closes `fd`, and two nodes holding
// the same number would close it twice.
struct Object::Node {
  explicit Node(Type t) : type(t) {}
  ~Node() {
    if (fd >= 0) ::close(fd);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Type type;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<uint8_t> bytes;
  int fd = -1;
  std::vector<Object> items;
  // The transparent std::less<> lets find() take a string_view without building a std::string. The
  // map's ordering also gives keys() its sorted result and lets equals() walk two dictionaries in
  // step.
  std::map<std::string, Object, std::less<>> members;
  ErrorKind error = ErrorKind::ConnectionInvalid;
  // Null unless setReplyRoute() or createReply() attached one; expectsReply() and createReply()
  // treat null as "no reply wanted".
  std::shared_ptr<ReplyRoute> route;
};

namespace {

// stringValue() returns a reference, so its mismatch case needs a string that outlives the call.
const std::string kEmpty;

}  // namespace

Object Object::null() { return Object(std::make_shared<Node>(Type::Null)); }

Object Object::boolean(bool value) {
  auto n = std::make_shared<Node>(Type::Bool);
  n->b = value;
  return Object(n);
}

Object Object::int64(int64_t value) {
  auto n = std::make_shared<Node>(Type::Int64);
  n->i = value;
  return Object(n);
}

Object Object::uint64(uint64_t value) {
  auto n = std::make_shared<Node>(Type::Uint64);
  n->u = value;
  return Object(n);
}

Object Object::real(double value) {
  auto n = std::make_shared<Node>(Type::Double);
  n->d = value;
  return Object(n);
}

Object Object::string(std::string_view value) {
  auto n = std::make_shared<Node>(Type::String);
  n->s.assign(value);
  return Object(n);
}

Object Object::data(std::span<const uint8_t> bytes) {
  auto n = std::make_shared<Node>(Type::Data);
  n->bytes.assign(bytes.begin(), bytes.end());
  return Object(n);
}

// Takes over the caller's buffer, so large payloads are not copied as they are in the span
// overload.
Object Object::data(std::vector<uint8_t>&& bytes) {
  auto n = std::make_shared<Node>(Type::Data);
  n->bytes = std::move(bytes);
  return Object(n);
}

Object Object::fd(int fd) {
  if (fd < 0) return {};
  // Duplicating and setting close-on-exec in one call leaves no moment in which another thread's
  // fork and exec could inherit the copy. On failure the result is -1, which adoptFd() turns into
  // the absent object.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return adoptFd(copy);
}

Object Object::adoptFd(int fd) {
  if (fd < 0) return {};
  auto n = std::make_shared<Node>(Type::Fd);
  n->fd = fd;
  return Object(n);
}

Object Object::array() { return Object(std::make_shared<Node>(Type::Array)); }

Object Object::dictionary() { return Object(std::make_shared<Node>(Type::Dictionary)); }

const Object& Object::errorInterrupted() {
  // A function-local static is initialised once even when several threads make the first call
  // together. The object is never deleted, so the reference stays valid during static destruction
  // too.
  static const Object* e = [] {
    auto n = std::make_shared<Node>(Type::Error);
    n->error = ErrorKind::ConnectionInterrupted;
    n->s = "Connection interrupted";
    return new Object(n);
  }();
  return *e;
}

const Object& Object::errorInvalid() {
  static const Object* e = [] {
    auto n = std::make_shared<Node>(Type::Error);
    n->error = ErrorKind::ConnectionInvalid;
    n->s = "Connection invalid";
    return new Object(n);
  }();
  return *e;
}

// An empty handle reports None, which is why accessors that test type() first can dereference
// node_ without a null check of their own.
Type Object::type() const { return node_ ? node_->type : Type::None; }

bool Object::isConnectionInterrupted() const {
  return isError() && node_->error == ErrorKind::ConnectionInterrupted;
}

bool Object::isConnectionInvalid() const {
  return isError() && node_->error == ErrorKind::ConnectionInvalid;
}

bool Object::boolValue() const { return type() == Type::Bool && node_->b; }
int64_t Object::int64Value() const { return type() == Type::Int64 ? node_->i : 0; }
uint64_t Object::uint64Value() const { return type() == Type::Uint64 ? node_->u : 0; }
double Object::doubleValue() const { return type() == Type::Double ? node_->d : std::nan(""); }

const std::string& Object::stringValue() const {
  return (type() == Type::String || type() == Type::Error) ? node_->s : kEmpty;
}

std::span<const uint8_t> Object::dataValue() const {
  if (type() != Type::Data) return {};
  return {node_->bytes.data(), node_->bytes.size()};
}

int Object::fdValue() const { return type() == Type::Fd ? node_->fd : -1; }

ErrorKind Object::errorKind() const {
  return isError() ? node_->error : ErrorKind::ConnectionInvalid;
}

size_t Object::count() const {
  if (type() == Type::Array) return node_->items.size();
  if (type() == Type::Dictionary) return node_->members.size();
  return 0;
}

Object Object::at(size_t index) const {
  if (type() != Type::Array || index >= node_->items.size()) return {};
  return node_->items[index];
}

void Object::append(Object value) {
  // The array stores the handle, not a clone: later changes made through the caller's handle show
  // up in the array.
  if (type() == Type::Array && value) node_->items.push_back(std::move(value));
}

Object Object::get(std::string_view key) const {
  if (type() != Type::Dictionary) return {};
  auto it = node_->members.find(key);
  return it == node_->members.end() ? Object() : it->second;
}

void Object::set(std::string_view key, Object value) {
  if (type() != Type::Dictionary) return;
  auto it = node_->members.find(key);
  if (!value) {
    if (it != node_->members.end()) node_->members.erase(it);
    return;
  }
  // Replacing assigns only the handle and keeps the stored key; a key string is built only for a
  // new entry.
  if (it != node_->members.end()) {
    it->second = std::move(value);
  } else {
    node_->members.emplace(std::string(key), std::move(value));
  }
}

std::vector<std::string> Object::keys() const {
  std::vector<std::string> out;
  if (type() != Type::Dictionary) return out;
  for (const auto& [k, v] : node_->members) out.push_back(k);
  return out;
}

void Object::forEach(const std::function<void(const std::string&, const Object&)>& visit) const {
  if (type() != Type::Dictionary) return;
  // The visitor gets references into the live map, so it must not remove the key being visited
  // from this dictionary: that would invalidate the iterator the loop stands on.
  for (const auto& [k, v] : node_->members) visit(k, v);
}

bool Object::setFd(std::string_view key, int fd) {
  Object o = Object::fd(fd);
  // Leaving before set() preserves a member already stored under the key, since set() with an
  // absent value would erase it.
  if (!o) return false;
  set(key, std::move(o));
  return true;
}

const char* Object::getString(std::string_view key) const {
  Object o = get(key);
  if (o.type() != Type::String) return nullptr;
  return o.node_->s.c_str();  // the member keeps the node alive
}

int Object::dupFd(std::string_view key) const {
  int fd = get(key).fdValue();
  return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Containers are rebuilt level by level, so changing the copy never reaches the original. New
// nodes start without a route: the copy of a request answers false to expectsReply() and cannot be
// given to createReply().
Object Object::copy() const {
  switch (type()) {
    case Type::None:
      return {};
    case Type::Error:
      return *this;  // errors are shared singletons
    case Type::Fd:
      return Object::fd(node_->fd);
    case Type::Array: {
      Object out = array();
      for (const Object& item : node_->items) out.append(item.copy());
      return out;
    }
    case Type::Dictionary: {
      Object out = dictionary();
      for (const auto& [k, v] : node_->members) out.node_->members.emplace(k, v.copy());
      return out;
    }
    // Only the field matching the type holds anything but its default, so copying all of them
    // covers null, the numbers, strings and data without a case for each.
    default: {
      auto n = std::make_shared<Node>(node_->type);
      n->b = node_->b;
      n->i = node_->i;
      n->u = node_->u;
      n->d = node_->d;
      n->s = node_->s;
      n->bytes = node_->bytes;
      return Object(n);
    }
  }
}

bool Object::equals(const Object& other) const {
  // There is no numeric conversion: int64 5 and uint64 5 are unequal. Past this check both handles
  // have the same type, so each case may read the same field on both sides.
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::None:
    case Type::Null:
      return true;
    case Type::Bool:
      return node_->b == other.node_->b;
    case Type::Int64:
      return node_->i == other.node_->i;
    case Type::Uint64:
      return node_->u == other.node_->u;
    case Type::Double:
      // NaN never compares equal to itself, so without the second test a NaN value would differ
      // from its own copy.
      return node_->d == other.node_->d || (std::isnan(node_->d) && std::isnan(other.node_->d));
    case Type::String:
      return node_->s == other.node_->s;
    case Type::Data:
      return node_->bytes == other.node_->bytes;
    case Type::Fd: {
      // Duplicates have different numbers, so device and inode are compared instead. Two separate
      // opens of one file therefore count as equal, and a failing fstat counts as unequal.
      struct stat a {}, b {};
      if (::fstat(node_->fd, &a) != 0 || ::fstat(other.node_->fd, &b) != 0) return false;
      return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    case Type::Array:
      if (node_->items.size() != other.node_->items.size()) return false;
      for (size_t k = 0; k < node_->items.size(); ++k) {
        if (!node_->items[k].equals(other.node_->items[k])) return false;
      }
      return true;
    case Type::Dictionary: {
      if (node_->members.size() != other.node_->members.size()) return false;
      auto a = node_->members.begin();
      auto b = other.node_->members.begin();
      // The sizes were found equal above, so testing `a` alone also keeps `b` within its map.
      for (; a != node_->members.end(); ++a, ++b) {
        if (a->first != b->first || !a->second.equals(b->second)) return false;
      }
      return true;
    }
    case Type::Error:
      return node_->error == other.node_->error;
  }
  return false;
}

bool Object::expectsReply() const {
  if (!node_ || !node_->route || node_->route->isReply) return false;
  // The answer is only a snapshot: another thread may create the reply right afterwards, so
  // callers still have to check what createReply() returns.
  return !node_->route->replyCreated.load(std::memory_order_acquire);
}

Object Object::createReply(const Object& request) {
  if (!request.node_ || request.type() != Type::Dictionary) return {};
  const std::shared_ptr<ReplyRoute>& route = request.node_->route;
  if (!route || route->isReply) return {};
  // The exchange decides the winner atomically. If two threads answer one request, the first reads
  // false and goes on, the second reads true and gets the absent object.
  if (route->replyCreated.exchange(true, std::memory_order_acq_rel)) return {};
  // The reply gets a route of its own with the request's connection and id. Marking the shared one
  // as a reply would change the request too; here isReply just stops a reply from being answered
  // in turn.
  auto replyRoute = std::make_shared<ReplyRoute>();
  replyRoute->connection = route->connection;
  replyRoute->id = route->id;
  replyRoute->isReply = true;
  replyRoute->work = route->work;
  Object reply = dictionary();
  reply.node_->route = std::move(replyRoute);
  return reply;
}

std::shared_ptr<ReplyRoute> Object::replyRoute() const { return node_ ? node_->route : nullptr; }

void Object::setReplyRoute(std::shared_ptr<ReplyRoute> route) {
  if (node_) node_->route = std::move(route);
}

}  // namespace nv::xpc
