/*
 * Keeps one lazily made connection to the daemon's Mach service and sends polls, setting commands
 * and request calls over it. Public calls post a block to the serial queue, and that block gets a
 * proxy, which first connects if there is no connection and the back-off allows it. Each
 * connection carries a generation number, and its handlers and the proxies' error handlers pass
 * that number back so that only the matching connection is dropped. Calls with a completion wrap
 * it in a fire-once object, since a reply, an error, a missing proxy or a timer may each try to
 * finish it.
 */
#include "App/Model/DaemonClient.h"

#include <chrono>
#include <utility>

#include "Daemon/xpc_binding.h"
#include "Platform/Xpc/ObjectConnection.h"

namespace nv::app {
namespace {

dispatch::Duration seconds(double s) {
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

// With a back-off of 2, a last attempt at 10.0 refuses a try at 11.5 (1.5 elapsed) and allows one
// at 12.0, because the bound itself counts as elapsed.
bool shouldAttemptReconnect(std::optional<double> lastAttempt, double now, double backoff,
                            bool force) {
  if (force) return true;
  if (!lastAttempt) return true;
  return now - *lastAttempt >= backoff;  // false for NaN
}

std::shared_ptr<DaemonClient> DaemonClient::create(dispatch::Clock& clock) {
  return create(kNuvroDaemonMachService, clock);
}

std::shared_ptr<DaemonClient> DaemonClient::create(std::string serviceName,
                                                   dispatch::Clock& clock) {
  // The constructor is private, so std::make_shared cannot reach it. The client must be owned by a
  // shared_ptr from the start, because its methods call shared_from_this() and weak_from_this().
  return std::shared_ptr<DaemonClient>(new DaemonClient(std::move(serviceName), clock));
}

DaemonClient::DaemonClient(std::string serviceName, dispatch::Clock& clock)
    : serviceName_(std::move(serviceName)),
      clock_(clock),
      queue_(dispatch::Queue::serial("com.nuvro.app.daemonclient")) {}

void DaemonClient::start() {
  queue_->async([self = shared_from_this()] { self->ensureConnection(false); });
}

// Must run on queue_. It may return with connection_ still null when the back-off refuses, so
// callers check connection_ afterwards. An existing connection wins even over force, which only
// skips the back-off.
void DaemonClient::ensureConnection(bool force) {
  if (connection_) return;
  const double now = monotonicSeconds();
  if (!shouldAttemptReconnect(lastConnectAttempt_, now, kDaemonReconnectBackoff, force)) return;
  lastConnectAttempt_ = now;  // before the connection exists: a failed attempt starts the back-off

  std::shared_ptr<xpc::ObjectConnection> connection =
      xpc::ObjectConnection::connectToService(serviceName_);
  connection->setRemoteInterface(daemon::nuvroDaemonInterface());
  // Counts only attempts that pass the back-off. Dropping a connection leaves the number as it is,
  // so the next connection always gets a higher one than any handler still holds.
  const int64_t generation = ++connectionGeneration_;
  std::weak_ptr<DaemonClient> weak = weak_from_this();
  connection->setInvalidationHandler([weak, generation] {
    if (auto self = weak.lock()) {
      self->queue_->async([self, generation] { self->drop(generation); });
    }
  });
  std::weak_ptr<xpc::ObjectConnection> weakConnection = connection;
  // Captures the connection weakly, because the connection stores this handler and a strong
  // capture would make it own itself.
  connection->setInterruptionHandler([weak, generation, weakConnection] {
    // The peer is gone: this stand-in's connection would otherwise keep itself (its socket and
    // queue) alive for good, also when a newer one has replaced it. Its handlers are
    // generation-guarded, so ending it touches no newer connection.
    auto self = weak.lock();
    if (!self) {
      if (auto gone = weakConnection.lock()) gone->invalidate();
      return;
    }
    self->queue_->async([self, generation, weakConnection] {
      // Drop comes before invalidate, so an invalidation handler that fires as a result finds this
      // generation already forgotten. If a newer connection is current, drop leaves it alone and
      // the check below skips the reconnect, but onInterrupted is still told.
      self->drop(generation);
      if (auto gone = weakConnection.lock()) gone->invalidate();
      if (!self->connection_) self->reconnectAfterInterruption();
      if (self->onInterrupted) self->onInterrupted();
    });
  });
  // The handlers are in place before events can start. One that fires at once only posts to
  // queue_, which is still busy with this function, so its drop runs after connection_ has been
  // set below.
  connection->resume();
  connection_ = std::move(connection);
  // Runs inside the block that caused the connect, so before that block's own message is sent.
  // Commands issued from onConnect queue up behind that message.
  if (onConnect) onConnect();
}

// Hands the connection to the caller, who decides whether to end it as well. For example, a
// handler of generation 1 arriving while generation 2 is current gets null and changes nothing.
std::shared_ptr<xpc::ObjectConnection> DaemonClient::drop(int64_t generation) {
  // An older connection's handler never forgets a newer one. Dropping does not invalidate.
  if (!connection_ || connectionGeneration_ != generation) return nullptr;
  return std::exchange(connection_, nullptr);
}

// Blocks posted to queue_ hold the client strongly, so none of them is pending here. The delayed
// retry holds it weakly and is cancelled.
DaemonClient::~DaemonClient() {
  // The client lives as long as the app; ending its connection here only releases what this
  // stand-in's connection would keep alive by itself.
  if (connection_) connection_->invalidate();
  if (retry_) retry_->cancel();
}

// Reconnects at once if the last attempt is old enough, otherwise once more after the back-off. A
// connection made at 10.0 and lost at 10.5 is refused now (0.5 < 2) and retried at about 12.5. A
// newer interruption replaces the waiting retry, so at most one is kept.
void DaemonClient::reconnectAfterInterruption() {
  ensureConnection(false);
  if (connection_) return;
  std::weak_ptr<DaemonClient> weak = weak_from_this();
  if (retry_) retry_->cancel();
  retry_ = queue_->after(
      seconds(kDaemonReconnectBackoff),
      [weak] {
        if (auto self = weak.lock()) {
          if (!self->connection_) self->ensureConnection(false);
        }
      },
      clock_);
}

void DaemonClient::dropAfterError(int64_t generation, const xpc::CallError& error) {
  // Not logged and not passed on. A connection whose peer went away is ended as well (see the
  // interruption handler); after any other error its calls in flight may still be answered.
  const bool peerGone = error.kind == xpc::CallError::Kind::Interrupted;
  queue_->async([self = shared_from_this(), generation, peerGone] {
    // Null when the interruption handler, or an earlier failed call, has already dropped this
    // generation; then there is nothing left to end here.
    std::shared_ptr<xpc::ObjectConnection> gone = self->drop(generation);
    if (gone && peerGone) gone->invalidate();
  });
}

std::shared_ptr<NuvroDaemonXPC> DaemonClient::proxy() {
  ensureConnection(false);
  if (!connection_) return nullptr;
  // Read after ensureConnection, which may just have raised it; an earlier value would make the
  // error handler's drop miss this connection.
  const int64_t generation = connectionGeneration_;
  std::weak_ptr<DaemonClient> weak = weak_from_this();
  return std::make_shared<daemon::NuvroDaemonProxy>(
      connection_->remoteProxy([weak, generation](const xpc::CallError& error) {
        if (auto self = weak.lock()) self->dropAfterError(generation, error);
      }));
}

// Like proxy(), but the caller also learns of a failed call. A null result does not run
// onUnreachable, so each caller must finish its own completion in that case.
std::shared_ptr<NuvroDaemonXPC> DaemonClient::proxyForCall(bool force,
                                                           std::function<void()> onUnreachable) {
  ensureConnection(force);
  if (!connection_) return nullptr;
  const int64_t generation = connectionGeneration_;
  std::weak_ptr<DaemonClient> weak = weak_from_this();
  return std::make_shared<daemon::NuvroDaemonProxy>(connection_->remoteProxy(
      [weak, generation, onUnreachable = std::move(onUnreachable)](const xpc::CallError& error) {
        if (auto self = weak.lock()) self->dropAfterError(generation, error);
        // Outside the lock check on purpose: the waiting completion must still be answered when
        // the client is already gone.
        onUnreachable();
      }));
}

void DaemonClient::poll() {
  queue_->async([self = shared_from_this()] {
    std::shared_ptr<NuvroDaemonXPC> p = self->proxy();
    if (!p) return;
    // The block holds the client strongly only while it runs. The reply may stay pending for long,
    // so it holds the client weakly and does not prolong its life.
    std::weak_ptr<DaemonClient> weak = self;
    p->getStatus([weak](std::string json) {
      if (auto client = weak.lock()) {
        if (client->onStatus) client->onStatus(std::move(json));
      }
    });
  });
}

// Shared path of the setting calls. The daemon answers each with its protocol version, and only a
// mismatch is reported; a matching reply needs no action.
void DaemonClient::command(
    std::function<void(NuvroDaemonXPC&, NuvroDaemonXPC::IntegerReply)> call) {
  queue_->async([self = shared_from_this(), call = std::move(call)] {
    std::shared_ptr<NuvroDaemonXPC> p = self->proxy();
    if (!p) return;  // dropped: the owner re-sends its settings on the next connection
    std::weak_ptr<DaemonClient> weak = self;
    call(*p, [weak](int64_t daemonVersion) {
      auto client = weak.lock();
      if (!client || nuvroXPCVersionMatches(kNuvroDaemonXPCVersion, daemonVersion)) return;
      if (client->onVersionMismatch) client->onVersionMismatch(daemonVersion);
    });
  });
}

void DaemonClient::setInferenceEnabled(bool enabled) {
  command([enabled](NuvroDaemonXPC& d, NuvroDaemonXPC::IntegerReply r) {
    d.setInferenceEnabled(enabled, kNuvroDaemonXPCVersion, std::move(r));
  });
}

void DaemonClient::setStrengthDb(double db) {
  command([db](NuvroDaemonXPC& d, NuvroDaemonXPC::IntegerReply r) {
    d.setStrengthDb(db, kNuvroDaemonXPCVersion, std::move(r));
  });
}

void DaemonClient::setInputDeviceUID(std::string uid) {
  command([uid = std::move(uid)](NuvroDaemonXPC& d, NuvroDaemonXPC::IntegerReply r) {
    d.setInputDeviceUID(uid, kNuvroDaemonXPCVersion, std::move(r));
  });
}

void DaemonClient::setTelemetryEnabled(bool enabled) {
  command([enabled](NuvroDaemonXPC& d, NuvroDaemonXPC::IntegerReply r) {
    d.setTelemetryEnabled(enabled, kNuvroDaemonXPCVersion, std::move(r));
  });
}

void DaemonClient::stopABPreview(bool cancel) {
  command([cancel](NuvroDaemonXPC& d, NuvroDaemonXPC::IntegerReply r) {
    d.stopABPreview(cancel, kNuvroDaemonXPCVersion, std::move(r));
  });
}

// The request is forced past the back-off because someone waits for its answer. An empty string
// stands for an unreachable daemon, whether no proxy was made or the call failed later.
void DaemonClient::runDiagnostics(std::function<void(std::string)> completion) {
  auto once = std::make_shared<FireOnce<std::string>>(std::move(completion));
  queue_->async([self = shared_from_this(), once] {
    std::shared_ptr<NuvroDaemonXPC> p =
        self->proxyForCall(true, [once] { once->fire(std::string()); });
    if (!p) {
      once->fire(std::string());
      return;
    }
    p->runDiagnostics(kNuvroDaemonXPCVersion,
                      [once](std::string json) { once->fire(std::move(json)); });
  });
}

void DaemonClient::runABPreview(ABCompletion completion) {
  // Bundles the three results into the single value that the fire-once object passes on.
  struct Take {
    NuvroBytes raw, processed;
    std::string meta;
  };
  auto once = std::make_shared<FireOnce<Take>>([completion = std::move(completion)](Take t) {
    completion(std::move(t.raw), std::move(t.processed), std::move(t.meta));
  });
  auto unreachable = [once] {
    once->fire(Take{std::nullopt, std::nullopt, kUnreachableABPreviewMeta});
  };
  queue_->async([self = shared_from_this(), once, unreachable] {
    std::shared_ptr<NuvroDaemonXPC> p = self->proxyForCall(true, unreachable);
    if (!p) {
      unreachable();
      return;
    }
    p->runABPreview(kNuvroDaemonXPCVersion,
                    [once](NuvroBytes raw, NuvroBytes processed, std::string meta) {
                      once->fire(Take{std::move(raw), std::move(processed), std::move(meta)});
                    });
  });
}

// Completes on whichever comes first: the daemon's reply, a call error, no proxy, or the fallback
// timer. The call is not forced, so within the back-off and without a connection it finishes at
// once.
void DaemonClient::relay(std::function<void()> done,
                         std::function<void(NuvroDaemonXPC&, std::function<void()> finish)> call) {
  auto once = std::make_shared<FireOnce<bool>>([done = std::move(done)](bool) {
    if (done) done();
  });
  std::function<void()> finish = [once] { once->fire(true); };
  // Started before the work is queued and on a global queue, so a client queue that is busy or
  // blocked cannot hold up the time limit.
  dispatch::Queue::global(dispatch::Qos::Default)
      ->after(seconds(kBrokerRestartRelayFallback), finish, clock_);
  queue_->async([self = shared_from_this(), finish, call = std::move(call)] {
    std::shared_ptr<NuvroDaemonXPC> p = self->proxyForCall(false, finish);
    if (!p) {
      finish();
      return;
    }
    call(*p, finish);
  });
}

void DaemonClient::prepareForBrokerRestart(std::function<void()> done) {
  std::weak_ptr<DaemonClient> weak = weak_from_this();
  relay(std::move(done), [weak](NuvroDaemonXPC& d, std::function<void()> finish) {
    d.prepareForBrokerRestart(kNuvroDaemonXPCVersion, [weak, finish](int64_t daemonVersion) {
      // The mismatch is reported before finish(), but finish() runs whatever the version is and
      // even when the client is gone.
      if (auto client = weak.lock()) {
        if (!nuvroXPCVersionMatches(kNuvroDaemonXPCVersion, daemonVersion) &&
            client->onVersionMismatch) {
          client->onVersionMismatch(daemonVersion);
        }
      }
      finish();
    });
  });
}

void DaemonClient::resumeAfterBrokerRestart(std::function<void()> done) {
  relay(std::move(done), [](NuvroDaemonXPC& d, std::function<void()> finish) {
    d.resumeAfterBrokerRestart(kNuvroDaemonXPCVersion, [finish](int64_t) { finish(); });
  });
}

}  // namespace nv::app
