// XPC values: what a message is made of. An Object is a shared handle to one value, like the
// platform's reference-counted xpc objects: copying the handle shares the value (mutating a
// dictionary through one handle is seen through every other), and copy() makes a deep copy.
//
// Messages are dictionaries of: string, bool, int64, uint64, double, data, file descriptor,
// array, dictionary and null. Connection errors (interrupted, invalid) are Objects of type Error
// delivered to event and reply handlers; they never cross the wire.
//
// Thread contract: a value may be read from several threads at once; a mutation must not overlap
// any other use of the same value. Received messages are only read. Nothing here blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nv::xpc {

enum class Type : uint8_t {
  None,  // the absent object (a default-constructed handle)
  Null,
  Bool,
  Int64,
  Uint64,
  Double,
  String,
  Data,
  Fd,
  Array,
  Dictionary,
  Error,
};

enum class ErrorKind : uint8_t {
  ConnectionInterrupted,  // the peer went away; the service may come back (send again)
  ConnectionInvalid,      // cancelled, refused, or no such service: the connection is over
};

struct ReplyRoute;  // where the reply to a received request goes (connection internals)

class Object {
 public:
  Object() = default;  // the absent object

  static Object null();
  static Object boolean(bool value);
  static Object int64(int64_t value);
  static Object uint64(uint64_t value);
  static Object real(double value);
  static Object string(std::string_view value);
  static Object data(std::span<const uint8_t> bytes);
  static Object data(std::vector<uint8_t>&& bytes);
  // Duplicates `fd` (the caller keeps its own); an absent object when fd is invalid.
  static Object fd(int fd);
  // Takes ownership of `fd` (closed when the last handle goes); absent when fd < 0.
  static Object adoptFd(int fd);
  static Object array();
  static Object dictionary();
  // The two connection errors; each call returns the one shared instance.
  static const Object& errorInterrupted();
  static const Object& errorInvalid();

  explicit operator bool() const { return node_ != nullptr; }
  Type type() const;
  bool isDictionary() const { return type() == Type::Dictionary; }
  bool isError() const { return type() == Type::Error; }
  bool isConnectionInterrupted() const;
  bool isConnectionInvalid() const;

  // Scalar values; a value of another type reads as false, 0, NaN, "", empty or -1.
  bool boolValue() const;
  int64_t int64Value() const;
  uint64_t uint64Value() const;
  double doubleValue() const;
  const std::string& stringValue() const;  // also the description of an error
  std::span<const uint8_t> dataValue() const;
  int fdValue() const;  // borrowed: valid while the object lives; -1 if not an fd
  ErrorKind errorKind() const;

  // Arrays (and the number of entries of a dictionary). Out-of-range index: absent object.
  size_t count() const;
  Object at(size_t index) const;
  void append(Object value);  // ignored unless this is an array and value is present

  // Dictionaries. get() gives the absent object for a missing key; set() with an absent value
  // removes the key. Ignored unless this is a dictionary.
  Object get(std::string_view key) const;
  void set(std::string_view key, Object value);
  bool has(std::string_view key) const { return static_cast<bool>(get(key)); }
  std::vector<std::string> keys() const;  // sorted
  void forEach(const std::function<void(const std::string&, const Object&)>& visit) const;

  // Typed dictionary shortcuts, read as the platform reads them: a missing member or one of
  // another type gives nullptr / false / 0 / NaN / empty / -1.
  void setString(std::string_view key, std::string_view value) { set(key, string(value)); }
  void setBool(std::string_view key, bool value) { set(key, boolean(value)); }
  void setInt64(std::string_view key, int64_t value) { set(key, int64(value)); }
  void setUint64(std::string_view key, uint64_t value) { set(key, uint64(value)); }
  void setDouble(std::string_view key, double value) { set(key, real(value)); }
  void setData(std::string_view key, std::span<const uint8_t> bytes) { set(key, data(bytes)); }
  // Duplicates fd into the message; the caller keeps its own. false if fd cannot be duplicated.
  bool setFd(std::string_view key, int fd);
  const char* getString(std::string_view key) const;
  bool getBool(std::string_view key) const { return get(key).boolValue(); }
  int64_t getInt64(std::string_view key) const { return get(key).int64Value(); }
  uint64_t getUint64(std::string_view key) const { return get(key).uint64Value(); }
  double getDouble(std::string_view key) const { return get(key).doubleValue(); }
  std::span<const uint8_t> getData(std::string_view key) const { return get(key).dataValue(); }
  // A new descriptor for the member (the caller owns and closes it), or -1.
  int dupFd(std::string_view key) const;

  // Deep copy (descriptors duplicated). Reply routing is not copied.
  Object copy() const;

  // Deep equality of values (descriptors compare by the file they refer to).
  bool equals(const Object& other) const;

  // True for a received message whose sender waits for a reply that has not been created yet.
  bool expectsReply() const;

  // The reply to a received request: a new dictionary that the connection sends back to the
  // requester. Absent when `request` was not sent expecting a reply, or a reply was already made.
  static Object createReply(const Object& request);

  // For the connection code: the reply route attached to a received request or created reply.
  std::shared_ptr<ReplyRoute> replyRoute() const;
  void setReplyRoute(std::shared_ptr<ReplyRoute> route);

  // Identity (same underlying value).
  bool same(const Object& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Object(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace nv::xpc
