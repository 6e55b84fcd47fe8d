/*
 * Turns calls in a client process into XPC requests to the service and the replies into status
 * codes. All calls share one connection, created on first use and again after a failure, and each
 * new connection gets a higher generation number. An Authorization keeps its handle together with
 * the generation it came from, because the service forgets handles when their connection closes.
 * Methods that use a handle therefore compare generations first and give kStatusInvalidRef for an
 * outdated one. The rule functions and checkRight need no handle and work over whichever
 * connection is there.
 */
#include "Platform/Authorization/authorization.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "Platform/Authorization/rule_codec.h"
#include "Platform/Xpc/xpc_connection.h"

namespace nv::authorization {
namespace {

// One connection per process, as the platform keeps one per client. Leaked on purpose: its queue
// must not be torn down by static destruction while another thread still calls.
class Client {
 public:
  // Initialization of a local static is thread-safe, so the first calls may come from several
  // threads at once.
  static Client& shared() {
    static Client* client = new Client();
    return *client;
  }

  // Sends request and waits for the reply; null when the service cannot be reached.
  // *generation (when given) receives the connection the reply came over.
  xpc::Object call(const xpc::Object& request, uint64_t* generation = nullptr) {
    // This copy keeps the connection alive while the call waits, even if another thread drops it
    // from connection_ in the meantime.
    std::shared_ptr<xpc::Connection> connection;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mutex_);
      if (!connection_) {
        ++generation_;
        connection_ = xpc::Connection::createMachService(kServiceName, nullptr,
                                                         xpc::kConnectionPrivileged);
        // Captured by value, so a late error event from an old connection names its own generation
        // and can't drop the one that replaced it.
        const uint64_t mine = generation_;
        connection_->setEventHandler([this, mine](const xpc::Object& event) {
          // The service went away or refused us: every reference it kept is gone with it.
          if (event.isError()) drop(mine);
        });
        connection_->resume();
      }
      connection = connection_;
      gen = generation_;
    }
    // Sent without the mutex, because the reply may take as long as a user needs to answer a
    // prompt and other threads must be able to call meanwhile.
    xpc::Object reply = connection->sendWithReplySync(request);
    if (!reply.isDictionary()) {
      // The failed call is not repeated. The next call finds no connection and makes a new one.
      drop(gen);
      return {};
    }
    // Uses the number saved with the connection, as generation_ may have moved on while the call
    // waited.
    if (generation != nullptr) *generation = gen;
    return reply;
  }

  // False as soon as the connection is dropped, even before a new one exists.
  bool current(uint64_t generation) {
    std::lock_guard lock(mutex_);
    return connection_ && generation == generation_;
  }

 private:
  // Both the event handler and a failed call may report the same connection, and only the first
  // report counts. If generation 3 fails and a new call has already made 4, a late drop(3) changes
  // nothing.
  void drop(uint64_t generation) {
    std::shared_ptr<xpc::Connection> old;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_ || !connection_) return;
      old = std::move(connection_);
    }
    // Canceled after the lock is released, since canceling brings another error event whose
    // handler takes the same mutex.
    old->cancel();
  }

  std::mutex mutex_;
  std::shared_ptr<xpc::Connection> connection_;
  uint64_t generation_ = 0;
};

xpc::Object request(const char* op) {
  xpc::Object message = xpc::Object::dictionary();
  message.setString(wire::kOp, op);
  return message;
}

// A null reply, from a service that couldn't be reached, ends up here too. The type is tested so
// that a missing status is reported as an internal error and not read as a number.
OSStatus statusOf(const xpc::Object& reply) {
  if (!reply.isDictionary() || reply.get(wire::kStatus).type() != xpc::Type::Int64) {
    return kStatusInternal;
  }
  return static_cast<OSStatus>(reply.getInt64(wire::kStatus));
}

// A new reference from a reply carrying the service's handle for it.
OSStatus adopt(const xpc::Object& reply, uint64_t* handle) {
  OSStatus status = statusOf(reply);
  if (status != kStatusOk) return status;
  *handle = reply.getUint64(wire::kHandle);
  // The service numbers handles from 1, so 0 in a successful reply means that no usable reference
  // came with it.
  return *handle != 0 ? kStatusOk : kStatusInternal;
}

xpc::Object stringArray(const std::vector<std::string>& items) {
  xpc::Object array = xpc::Object::array();
  for (const std::string& item : items) array.append(xpc::Object::string(item));
  return array;
}

}  // namespace

Authorization::~Authorization() {
  if (valid()) free();
}

Authorization::Authorization(Authorization&& other) noexcept
    : handle_(other.handle_), generation_(other.generation_) {
  // The source gives up its handle, so the reference is freed by one object only.
  other.handle_ = 0;
}

Authorization& Authorization::operator=(Authorization&& other) noexcept {
  // Without this test, moving an object onto itself would free its reference and then lose it.
  if (this != &other) {
    if (valid()) free();
    handle_ = other.handle_;
    generation_ = other.generation_;
    other.handle_ = 0;
  }
  return *this;
}

OSStatus Authorization::create(const std::vector<std::string>& rights, uint32_t flags,
                               Authorization* out) {
  if (out == nullptr) return kStatusInvalidPointer;
  // The reference is built in a temporary, so a failed call leaves *out as it was.
  Authorization made;
  xpc::Object reply = Client::shared().call(request(wire::kOpCreate), &made.generation_);
  OSStatus status = adopt(reply, &made.handle_);
  if (status != kStatusOk) return status;
  *out = std::move(made);
  if (rights.empty()) return kStatusOk;
  // *out already owns the new reference here. If the rights are refused, the caller gets that
  // status but still has a usable authorization and can ask again.
  return out->copyRights(rights, flags);
}

OSStatus Authorization::createFromExternalForm(const ExternalForm& form, Authorization* out) {
  if (out == nullptr) return kStatusInvalidPointer;
  xpc::Object message = request(wire::kOpFromExternal);
  message.setData(wire::kForm, form);
  Authorization made;
  xpc::Object reply = Client::shared().call(message, &made.generation_);
  OSStatus status = adopt(reply, &made.handle_);
  if (status != kStatusOk) return status;
  *out = std::move(made);
  return kStatusOk;
}

OSStatus Authorization::copyRights(const std::vector<std::string>& rights, uint32_t flags,
                                   std::vector<std::string>* granted) {
  // Cleared before any test, so an early return never leaves names from a previous call.
  if (granted != nullptr) granted->clear();
  if (!valid() || !Client::shared().current(generation_)) return kStatusInvalidRef;
  if (rights.empty()) return kStatusInvalidSet;
  // All names are checked before anything is sent, so one invalid name means that none of the
  // rights is requested.
  for (const std::string& right : rights) {
    if (!isValidRightName(right)) return kStatusInvalidTag;
  }
  xpc::Object message = request(wire::kOpCopyRights);
  message.setUint64(wire::kHandle, handle_);
  message.set(wire::kRights, stringArray(rights));
  message.setUint64(wire::kFlags, flags);
  xpc::Object reply = Client::shared().call(message);
  // Filled whatever the status is: without partial rights, a refusal can still come with the
  // rights obtained before the one that failed.
  if (granted != nullptr) {
    xpc::Object list = reply.get(wire::kGranted);
    for (size_t i = 0; i < list.count(); ++i) {
      if (list.at(i).type() == xpc::Type::String) granted->push_back(list.at(i).stringValue());
    }
  }
  return statusOf(reply);
}

OSStatus Authorization::makeExternalForm(ExternalForm* out) const {
  if (out == nullptr) return kStatusInvalidPointer;
  if (!valid() || !Client::shared().current(generation_)) return kStatusInvalidRef;
  xpc::Object message = request(wire::kOpExternalize);
  message.setUint64(wire::kHandle, handle_);
  xpc::Object reply = Client::shared().call(message);
  OSStatus status = statusOf(reply);
  if (status != kStatusOk) return status;
  std::span<const uint8_t> bytes = reply.getData(wire::kForm);
  // The length is checked before the copy, which would otherwise read past the end of a short
  // reply.
  if (bytes.size() != kExternalFormLength) return kStatusInternal;
  std::memcpy(out->data(), bytes.data(), kExternalFormLength);
  return kStatusOk;
}

OSStatus Authorization::free(uint32_t flags) {
  if (!valid()) return kStatusInvalidRef;
  const uint64_t handle = handle_;
  const uint64_t generation = generation_;
  // Cleared before the service is asked, so the object is empty whatever the outcome and a second
  // free returns kStatusInvalidRef.
  handle_ = 0;
  // If the connection has been replaced, the service already released the reference when the old
  // one closed. The same number on the new connection could belong to another Authorization.
  if (!Client::shared().current(generation)) return kStatusInvalidRef;
  xpc::Object message = request(wire::kOpFree);
  message.setUint64(wire::kHandle, handle);
  message.setUint64(wire::kFlags, flags);
  return statusOf(Client::shared().call(message));
}

OSStatus rightSet(std::string_view right, const Rule& rule, std::string_view description) {
  if (!isValidRightName(right)) return kStatusInvalidTag;
  std::optional<xpc::Object> encoded = ruleToXpc(rule);
  // The rule must both be encodable and pass ruleProblem. The service tests it again, as it can't
  // rely on its callers.
  if (!encoded || !ruleProblem(rule).empty()) return kStatusInvalidSet;
  xpc::Object message = request(wire::kOpRightSet);
  message.setString(wire::kRight, right);
  message.set(wire::kRule, *encoded);
  message.setString(wire::kDescription, description);
  return statusOf(Client::shared().call(message));
}

OSStatus rightGet(std::string_view right, Rule* rule) {
  if (rule == nullptr) return kStatusInvalidPointer;
  if (!isValidRightName(right)) return kStatusInvalidTag;
  xpc::Object message = request(wire::kOpRightGet);
  message.setString(wire::kRight, right);
  xpc::Object reply = Client::shared().call(message);
  OSStatus status = statusOf(reply);
  if (status != kStatusOk) return status;
  std::optional<Rule> decoded = ruleFromXpc(reply.get(wire::kRule));
  // *rule is written only after the reply has been decoded, so the caller's rule survives a
  // failure.
  if (!decoded) return kStatusInternal;
  *rule = std::move(*decoded);
  return kStatusOk;
}

OSStatus rightRemove(std::string_view right) {
  if (!isValidRightName(right)) return kStatusInvalidTag;
  xpc::Object message = request(wire::kOpRightRemove);
  message.setString(wire::kRight, right);
  return statusOf(Client::shared().call(message));
}

// Takes the form itself, so the caller needs no reference to the session. The service answers only
// root, and only when forUser owns the session.
OSStatus checkRight(const ExternalForm& form, std::string_view right, uid_t forUser) {
  if (!isValidRightName(right)) return kStatusInvalidTag;
  xpc::Object message = request(wire::kOpCheck);
  message.setData(wire::kForm, form);
  message.setString(wire::kRight, right);
  message.setUint64(wire::kUid, forUser);
  return statusOf(Client::shared().call(message));
}

// Accepts exactly kExternalFormLength bytes: a shorter or longer buffer is refused, not padded or
// cut.
std::optional<ExternalForm> externalFormFromBytes(const uint8_t* data, size_t size) {
  if (data == nullptr || size != kExternalFormLength) return std::nullopt;
  ExternalForm form{};
  std::memcpy(form.data(), data, kExternalFormLength);
  return form;
}

}  // namespace nv::authorization
