/*
 * Carries method calls over a message connection: an outgoing call is checked against the remote
 * interface and packed into a dictionary, and an incoming one is checked against the exported
 * interface and handed to the exported object. Events, replies and local failures go to one serial
 * queue, while a mutex guards the settings that other threads may change. Interfaces, the object
 * and handlers belong in place before resume, because calls can arrive from then on. A resumed
 * object keeps itself alive until the connection becomes invalid.
 */
#include "Platform/Xpc/ObjectConnection.h"


namespace nv::xpc {
namespace {

Object callMessage(std::string_view selector, const Args& args) {
  Object m = Object::dictionary();
  m.setString("selector", selector);
  Object list = Object::array();
  // An empty argument is sent as an explicit null, so later ones keep their position: {a, empty,
  // b} travels as three elements.
  for (const Object& a : args) list.append(a ? a : Object::null());
  m.set("args", list);
  return m;
}

Args argsOf(const Object& list) {
  Args out;
  for (size_t k = 0; k < list.count(); ++k) out.push_back(list.at(k));
  return out;
}

// The text goes under the "error" key, which the reply handler in send reports to the caller as
// BadReply. When no reply can be made for the request, nothing is sent.
void answerError(const std::shared_ptr<Connection>& c, const Object& request, const char* text) {
  Object reply = Object::createReply(request);
  if (!reply) return;
  reply.setString("error", text);
  c->send(reply);
}

}  // namespace

void RemoteProxy::call(std::string_view selector, Args args, ReplyBlock reply) const {
  // A proxy without a connection drops the call, and neither the reply block nor the error handler
  // runs.
  if (connection_) connection_->send(selector, std::move(args), std::move(reply), onError_);
}

ObjectConnection::ObjectConnection(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)),
      queue_(dispatch::Queue::serialOnPool("com.nuvro.xpc.object")) {
  connection_->setTargetQueue(queue_);
}

// Runs only once nothing holds the connection: never resumed (an accepted connection is then
// refused by the Connection's own destructor), or after the final invalid event.
ObjectConnection::~ObjectConnection() = default;

std::shared_ptr<ObjectConnection> ObjectConnection::connectToService(std::string_view name,
                                                                     uint64_t flags) {
  // Owned by a shared_ptr from the start, since remoteProxy and resume call shared_from_this.
  return std::shared_ptr<ObjectConnection>(
      new ObjectConnection(Connection::createMachService(name, nullptr, flags)));
}

std::shared_ptr<ObjectConnection> ObjectConnection::connectToPath(
    const std::filesystem::path& path) {
  return std::shared_ptr<ObjectConnection>(
      new ObjectConnection(Connection::createForPath(path, nullptr)));
}

std::shared_ptr<ObjectConnection> ObjectConnection::accepted(std::shared_ptr<Connection> c) {
  return std::shared_ptr<ObjectConnection>(new ObjectConnection(std::move(c)));
}

void ObjectConnection::setRemoteInterface(Interface interface) {
  std::lock_guard lock(mutex_);
  remote_ = std::move(interface);
}

void ObjectConnection::setExportedInterface(Interface interface) {
  std::lock_guard lock(mutex_);
  exported_ = std::move(interface);
}

void ObjectConnection::setExportedObject(std::shared_ptr<ExportedObject> object) {
  std::lock_guard lock(mutex_);
  object_ = std::move(object);
}

void ObjectConnection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  onInterrupted_ = std::move(handler);
}

void ObjectConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  onInvalidated_ = std::move(handler);
}

RemoteProxy ObjectConnection::remoteProxy(RemoteProxy::ErrorHandler onError) {
  RemoteProxy p;
  // The proxy owns a reference, so the connection object lives at least as long as any proxy made
  // from it.
  p.connection_ = shared_from_this();
  p.onError_ = std::move(onError);
  return p;
}

void ObjectConnection::setCallCheck(std::function<bool()> check) {
  std::lock_guard lock(mutex_);
  // Consulted for every incoming call before its selector is judged; an empty check lets calls
  // through to the interface test.
  callCheck_ = std::move(check);
}

void ObjectConnection::resume() {
  {
    std::lock_guard lock(mutex_);
    if (resumed_) return;
    // Flagged under the lock, so of two threads calling resume one installs the handler and the
    // other returns.
    resumed_ = true;
  }
  // The handler holds this object until the final invalid event releases it.
  connection_->setEventHandler([self = shared_from_this()](const Object& e) { self->onEvent(e); });
  connection_->resume();
}

// Only starts the ending. The handlers and the exported object are released when the invalid event
// reaches onEvent.
void ObjectConnection::invalidate() { connection_->cancel(); }

void ObjectConnection::scheduleSendBarrier(std::function<void()> barrier) {
  connection_->sendBarrier(std::move(barrier));
}

void ObjectConnection::onEvent(const Object& event) {
  if (event.isConnectionInterrupted()) {
    std::function<void()> h;
    {
      std::lock_guard lock(mutex_);
      // Copied, not moved, as a connection can be interrupted more than once. It is called after
      // the lock is released, so the handler may use the setters, which take the same mutex.
      h = onInterrupted_;
    }
    if (h) h();
    return;
  }
  if (event.isConnectionInvalid()) {
    std::function<void()> h;
    {
      std::lock_guard lock(mutex_);
      // Moved out so that it runs once. Dropping the handlers, the check and the object also
      // breaks reference cycles when one of them holds this connection.
      h = std::move(onInvalidated_);
      // The standard leaves a moved-from std::function in an unspecified state, so it is emptied
      // explicitly.
      onInvalidated_ = nullptr;
      onInterrupted_ = nullptr;
      callCheck_ = nullptr;
      object_.reset();
    }
    if (h) h();
    return;
  }
  if (event.isDictionary()) onCall(event);
}

void ObjectConnection::onCall(const Object& message) {
  const char* selector = message.getString("selector");
  Object list = message.get("args");
  std::shared_ptr<ExportedObject> object;
  const MethodSpec* spec = nullptr;
  std::optional<MethodSpec> specCopy;
  std::function<bool()> check;
  {
    std::lock_guard lock(mutex_);
    object = object_;
    check = callCheck_;
    if (selector) spec = exported_.find(selector);
    // The pointer leads into exported_, which setExportedInterface may replace once the lock is
    // gone, so the rest works on a copy.
    if (spec) specCopy = *spec;
  }
  // Runs outside the lock because it is foreign code. A failed check costs the caller the whole
  // connection, whereas a call that merely does not fit is refused and the connection goes on.
  if (check && !check()) {
    answerError(connection_, message, "call refused");
    // Ended once the refusal has left, so the caller learns why its call failed.
    connection_->sendBarrier([connection = connection_] { connection->cancel(); });
    return;
  }
  Args args = argsOf(list);
  // The order counts: specCopy is tested before its args are read, and all of it comes before
  // invoke, so the object sees only arguments that fit the declared types.
  if (!selector || !specCopy || list.type() != Type::Array || !object ||
      !Interface::fits(specCopy->args, args)) {
    answerError(connection_, message, "call refused");  // nothing runs for an unknown call
    return;
  }
  // A reply is owed only for a method with a reply block that was sent expecting one.
  Reply reply;
  if (specCopy->reply && message.expectsReply()) reply = Reply::forRequest(connection_, message);
  object->invoke(selector, args, std::move(reply));
}

void ObjectConnection::send(std::string_view selector, Args args, RemoteProxy::ReplyBlock reply,
                            const RemoteProxy::ErrorHandler& onError) {
  std::optional<MethodSpec> spec;
  {
    std::lock_guard lock(mutex_);
    if (const MethodSpec* s = remote_.find(selector)) spec = *s;
  }
  // Holds its own copy of the handler, since the proxy that supplied it may be gone when the reply
  // arrives.
  auto fail = [onError](CallError::Kind kind, std::string text) {
    if (onError) onError(CallError{kind, std::move(text)});
  };
  if (!spec || !Interface::fits(spec->args, args)) {
    // A bad call is reported only if an answer was expected, by the caller or by the interface; a
    // one-way call that does not fit is dropped silently.
    if (reply || (spec && spec->reply)) {
      // Posted to the queue rather than called here, so the handler does not run inside the
      // caller's own send. The selector is copied because a string_view may not outlive this call.
      queue_->async([fail, name = std::string(selector)] {
        fail(CallError::Kind::BadCall, "call does not fit the remote interface: " + name);
      });
    }
    return;
  }
  Object message = callMessage(selector, args);
  if (!spec->reply) {
    connection_->send(message);
    return;
  }
  std::vector<ArgType> replyTypes = *spec->reply;
  connection_->sendWithReply(
      message, queue_,
      [fail, reply = std::move(reply), replyTypes = std::move(replyTypes)](const Object& r) {
        // Tested before the general error case so an interruption keeps its own kind, letting the
        // caller tell it from an invalid connection.
        if (r.isConnectionInterrupted()) return fail(CallError::Kind::Interrupted, r.stringValue());
        if (r.isError()) return fail(CallError::Kind::Invalid, r.stringValue());
        const char* error = r.getString("error");
        Args values = argsOf(r.get("reply"));
        // The peer's values are checked like incoming arguments, so the reply block sees only
        // declared types. Each outcome leads to either the error handler or the reply block, not
        // both.
        if (error || r.get("reply").type() != Type::Array || !Interface::fits(replyTypes, values)) {
          return fail(CallError::Kind::BadReply, error ? error : "reply does not fit the interface");
        }
        if (reply) reply(values);
      });
}

}  // namespace nv::xpc
