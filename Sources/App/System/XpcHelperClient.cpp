/*
 * Runs each helper request as a block on one serial queue, where the connection, the helper's
 * version and the administrator right are read and changed without locks. A request opens the
 * connection if there is none, learns the version by a ping when it matters, then picks the older
 * or the authorized form of the call. Only authorize can bring up the password dialog; the
 * privileged operations just use the right it left behind, so it has to come first. A call error,
 * interruption or invalidation drops connection and version together, and the next request starts
 * afresh.
 */
#include "App/System/XpcHelperClient.h"

#include <atomic>

#include "App/System/NuvroOnce.h"
#include "Platform/Authorization/authorization.h"
#include "Platform/Log/log.h"
#include "Platform/Xpc/xpc_connection.h"

namespace nv::app {

namespace auth = nv::authorization;

namespace {

// Owns the authorization reference and frees it on destruction. The external form stands for that
// live reference, so this object must stay alive until the helper has turned the form back into a
// reference.
class ServicesAdminRight final : public AdminRight {
 public:
  explicit ServicesAdminRight(auth::Authorization reference) : reference_(std::move(reference)) {}
  ~ServicesAdminRight() override { reference_.free(auth::kFlagDefaults); }
  std::optional<std::vector<uint8_t>> externalForm() override {
    auth::ExternalForm form{};
    if (reference_.makeExternalForm(&form) != auth::kStatusOk) return std::nullopt;
    return std::vector<uint8_t>(form.begin(), form.end());
  }

 private:
  auth::Authorization reference_;
};

}  // namespace

std::unique_ptr<AdminRight> ServicesAdminAuthorizer::acquire() {
  auth::Authorization reference;
  if (auth::Authorization::create({}, auth::kFlagDefaults, &reference) != auth::kStatusOk ||
      !reference.valid()) {
    return nullptr;
  }
  // Blocks the calling thread, here the client's queue, while the user answers.
  const auth::OSStatus status = reference.copyRights(
      {kNuvroAdminRight},
      auth::kFlagInteractionAllowed | auth::kFlagExtendRights | auth::kFlagPreAuthorize);
  if (status != auth::kStatusOk) {
    // No ServicesAdminRight has taken the reference over on this path, so it is freed by hand.
    reference.free(auth::kFlagDefaults);
    return nullptr;
  }
  return std::make_unique<ServicesAdminRight>(std::move(reference));
}

std::shared_ptr<XpcHelperClient> XpcHelperClient::create(Options options) {
  if (!options.connect) {
    options.connect = [] {
      return xpc::ObjectConnection::connectToService(kNuvroHelperMachService,
                                                     xpc::kConnectionPrivileged);
    };
  }
  if (!options.authorizer) options.authorizer = std::make_shared<ServicesAdminAuthorizer>();
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because every queued block starts from weak_from_this.
  return std::shared_ptr<XpcHelperClient>(new XpcHelperClient(std::move(options)));
}

XpcHelperClient::XpcHelperClient(Options options)
    : options_(std::move(options)), queue_(dispatch::Queue::serial("com.nuvro.app.helperclient")) {}

// Runs without a hop to the queue: blocks there hold the client weakly, so none can still be using
// it. The held right is freed with its member.
XpcHelperClient::~XpcHelperClient() {
  if (adminExpiry_) adminExpiry_->cancel();
  if (connection_) connection_->invalidate();
}

dispatch::Duration XpcHelperClient::seconds(double s) const {
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
}

// ---- Connection ----

void XpcHelperClient::ensureConnection() {
  // Opens lazily. When connect gives nothing, connection_ stays empty and the next request tries
  // again.
  if (connection_) return;
  std::shared_ptr<xpc::ObjectConnection> connection = options_.connect();
  if (!connection) return;
  connection->setRemoteInterface(nuvroHelperInterface());
  // The connection stores these handlers and the client owns the connection, so a strong capture
  // of either would form a cycle and keep it alive.
  std::weak_ptr<XpcHelperClient> weak = weak_from_this();
  std::weak_ptr<xpc::ObjectConnection> which = connection;
  auto drop = [weak, which] {
    if (auto self = weak.lock()) {
      self->queue_->async([weak, which] {
        if (auto client = weak.lock()) client->dropConnection(which);
      });
    }
  };
  connection->setInvalidationHandler(drop);
  // An interruption is treated like an invalidation: the helper that answers next may be another
  // process with another version, so the cached one can't be kept.
  connection->setInterruptionHandler(drop);
  // Handlers and interface are set before this, since messages and events can arrive as soon as
  // the connection is resumed.
  connection->resume();
  connection_ = std::move(connection);
}

void XpcHelperClient::dropConnection(const std::weak_ptr<xpc::ObjectConnection>& which) {
  // Only the connection that asked: a late invalidation of an older one leaves the current alone.
  std::shared_ptr<xpc::ObjectConnection> asked = which.lock();
  // Also ends the recursion: the invalidate below fires the drop handler again, which then finds
  // connection_ empty or replaced and returns.
  if (!asked || asked != connection_) return;
  connection_.reset();
  helperVersion_.reset();
  // Never reused, so ended now rather than kept alive by the transport.
  asked->invalidate();
}

// Returns null when no connection could be opened, without calling onError; the caller has to
// answer for that case itself. Later, onError runs for a failure of any call sent through the
// proxy.
XpcHelperClient::Proxy XpcHelperClient::proxy(std::function<void()> onError) {
  ensureConnection();
  if (!connection_) return nullptr;
  std::weak_ptr<XpcHelperClient> weak = weak_from_this();
  std::weak_ptr<xpc::ObjectConnection> which = connection_;
  return std::make_shared<NuvroHelperProxy>(connection_->remoteProxy(
      [weak, which, onError = std::move(onError)](const xpc::CallError& error) {
        log::nslog("nuvro-app: helper XPC error: %@", error.description);
        if (auto self = weak.lock()) {
          self->queue_->async([weak, which] {
            if (auto client = weak.lock()) client->dropConnection(which);
          });
        }
        // Runs on the thread that reported the error, not on the queue, so onError must not touch
        // the client's state.
        onError();
      }));
}

// Calls body on the queue with the version, or onError when there is no connection or a call
// fails. The body's own call goes through the same proxy, so its failure reaches the same onError.
void XpcHelperClient::withVersion(std::function<void()> onError, Body body) {
  Proxy helper = proxy(onError);
  if (!helper) {
    onError();
    return;
  }
  if (helperVersion_) {
    body(helper, helperVersion_);
    return;
  }
  std::weak_ptr<XpcHelperClient> weak = weak_from_this();
  helper->ping([weak, helper, body = std::move(body)](std::string reply) {
    auto self = weak.lock();
    if (!self) return;
    self->queue_->async([weak, helper, body, reply = std::move(reply)] {
      auto client = weak.lock();
      if (!client) return;
      // A reply that yields no version leaves the cache empty: this body sees an empty version and
      // the next request pings again.
      client->helperVersion_ = nuvroParseHelperVersion(reply);
      body(helper, client->helperVersion_);
    });
  });
}

// ---- Operations ----

void XpcHelperClient::readOnly(
    TextCompletion done, std::function<void(const Proxy&, NuvroHelperProtocol::TextReply)> send) {
  // The error handler and the reply can both try to answer, hence the once wrapper. If the client
  // is destroyed first, done is not called at all, so the caller must keep the client until the
  // answer.
  done = nuvroOnce(std::move(done));
  queue_->async([weak = weak_from_this(), done, send = std::move(send)] {
    auto self = weak.lock();
    if (!self) return;
    Proxy helper = self->proxy([done] { done(std::nullopt); });
    if (!helper) return done(std::nullopt);
    send(helper, [done](std::string reply) { done(std::move(reply)); });
  });
}

void XpcHelperClient::ping(TextCompletion done) {
  readOnly(std::move(done), [](const Proxy& helper, NuvroHelperProtocol::TextReply reply) {
    helper->ping(std::move(reply));
  });
}

void XpcHelperClient::enumerateActiveGuiDomains(TextCompletion done) {
  readOnly(std::move(done), [](const Proxy& helper, NuvroHelperProtocol::TextReply reply) {
    helper->enumerateActiveGuiDomains(std::move(reply));
  });
}

void XpcHelperClient::textOperation(
    TextCompletion done, std::function<void(const Proxy&, NuvroHelperProtocol::TextReply)> older,
    std::function<void(const Proxy&, NuvroHelperProtocol::Bytes, NuvroHelperProtocol::TextReply)>
        authorized) {
  // Wrapped before it is copied into the error path, the older path and the authorized path, so
  // that all of them share one single answer.
  done = nuvroOnce(std::move(done));
  queue_->async([weak = weak_from_this(), done, older, authorized] {
    auto self = weak.lock();
    if (!self) return;
    self->withVersion(
        [done] { done(std::nullopt); },
        [weak, done, older, authorized](const Proxy& helper, std::optional<int64_t> version) {
          auto client = weak.lock();
          if (!client) return;
          if (!nuvroHelperSupportsAuthorization(version)) {
            older(helper, [done](std::string reply) { done(std::move(reply)); });
            return;
          }
          std::optional<std::vector<uint8_t>> form = client->adminForm();
          // Without a held right nothing is sent and no dialog appears; the caller gets the
          // unauthorized reply as text, not the empty answer that means a failed call.
          if (!form) return done(std::string(kNuvroUnauthorizedReplyJSON));
          authorized(helper, std::move(*form), [weak, done](std::string reply) {
            if (auto c = weak.lock()) {
              // Queued before done is called, so an authorize made from the completion lands
              // behind it and finds the refused right already released.
              c->queue_->async([weak, reply] {
                if (auto again = weak.lock()) again->noteReply(reply);
              });
            }
            done(std::move(reply));
          });
        });
  });
}

void XpcHelperClient::prepareForRemoval(bool acceptAudioInterruption, TextCompletion done) {
  textOperation(
      std::move(done),
      [acceptAudioInterruption](const Proxy& helper, NuvroHelperProtocol::TextReply reply) {
        helper->prepareForRemoval(acceptAudioInterruption, std::move(reply));
      },
      [acceptAudioInterruption](const Proxy& helper, NuvroHelperProtocol::Bytes form,
                                NuvroHelperProtocol::TextReply reply) {
        helper->prepareForRemoval(std::move(form), acceptAudioInterruption, std::move(reply));
      });
}

void XpcHelperClient::installSystemPkg(std::string pkgPath, std::string manifestJSON,
                                       bool acceptAudioInterruption, TextCompletion done) {
  textOperation(
      std::move(done),
      [=](const Proxy& helper, NuvroHelperProtocol::TextReply reply) {
        helper->installSystemPkg(pkgPath, manifestJSON, acceptAudioInterruption, std::move(reply));
      },
      [=](const Proxy& helper, NuvroHelperProtocol::Bytes form,
          NuvroHelperProtocol::TextReply reply) {
        helper->installSystemPkg(std::move(form), pkgPath, manifestJSON, acceptAudioInterruption,
                                 std::move(reply));
      });
}

// False covers no connection, a failed call, no held right and the helper's own refusal alike. A
// flag carries no reason, so unlike the text operations it never releases the right.
void XpcHelperClient::removeAppBundle(std::string path, FlagCompletion done) {
  done = nuvroOnce(std::move(done));
  queue_->async([weak = weak_from_this(), done, path] {
    auto self = weak.lock();
    if (!self) return;
    self->withVersion([done] { done(false); },
                      [weak, done, path](const Proxy& helper, std::optional<int64_t> version) {
                        auto client = weak.lock();
                        if (!client) return;
                        if (!nuvroHelperSupportsAuthorization(version)) {
                          helper->removeAppBundle(path, done);
                          return;
                        }
                        std::optional<std::vector<uint8_t>> form = client->adminForm();
                        if (!form) return done(false);
                        helper->removeAppBundle(std::move(*form), path, done);
                      });
  });
}

void XpcHelperClient::finalizeRemoval(FlagCompletion done) {
  done = nuvroOnce(std::move(done));
  queue_->async([weak = weak_from_this(), done] {
    auto self = weak.lock();
    if (!self) return;
    self->withVersion([done] { done(false); },
                      [weak, done](const Proxy& helper, std::optional<int64_t> version) {
                        auto client = weak.lock();
                        if (!client) return;
                        if (!nuvroHelperSupportsAuthorization(version)) {
                          // One-way: sent is all that can be known.
                          helper->finalizeRemoval();
                          // A drop may have run on the queue between the ping's reply and this
                          // body, so connection_ can be empty here.
                          if (client->connection_) {
                            // The barrier holds the answer back until the message has gone out;
                            // otherwise a caller that quits on true could end the process with it
                            // still pending.
                            client->connection_->scheduleSendBarrier([done] { done(true); });
                          } else {
                            done(true);
                          }
                          return;
                        }
                        std::optional<std::vector<uint8_t>> form = client->adminForm();
                        if (!form) return done(false);
                        helper->finalizeRemoval(std::move(*form), done);
                      });
  });
}

// ---- Administrator right ----

void XpcHelperClient::authorize(std::function<void(HelperAuthorization)> done) {
  // The deadline timer is not cancelled on success. It still fires after 15 s, and the once
  // wrapper discards its answer.
  done = nuvroOnce(std::move(done));
  auto deadlinePassed = std::make_shared<std::atomic<bool>>(false);
  // The deadline bounds the wait for the helper's version. A probe that slow means no right
  // could be asked for, so the helper counts as unreachable rather than as refusing.
  queue_->after(
      seconds(pingDeadlineSeconds),
      [deadlinePassed, done] {
        // Set before answering, so a version that arrives late cannot open a password dialog for a
        // caller already told the helper is unreachable.
        deadlinePassed->store(true);
        done(HelperAuthorization::unreachable);
      },
      *options_.clock);
  queue_->async([weak = weak_from_this(), done, deadlinePassed] {
    auto self = weak.lock();
    if (!self) return;
    self->withVersion(
        [done] { done(HelperAuthorization::proceed); },
        [weak, done, deadlinePassed](const Proxy&, std::optional<int64_t> version) {
          auto client = weak.lock();
          if (!client || deadlinePassed->load()) return;
          if (!nuvroHelperSupportsAuthorization(version)) {
            return done(HelperAuthorization::proceed);
          }
          // The queue is blocked while the dialog is open, so other requests wait behind it.
          done(client->acquireAdmin() ? HelperAuthorization::proceed : HelperAuthorization::denied);
        });
  });
}

bool XpcHelperClient::acquireAdmin() {
  if (admin_) {
    const double remaining = adminKeepSeconds - (options_.clock->nowSeconds() - adminAcquiredAt_);
    // Reuse needs enough time left for the operation that follows. Acquired at 1000 s, the right
    // has 140 s left at 1100 s and is reused; at 1121 s it has 119 s, so it is released and the
    // user is asked again. Reuse does not extend the 240 s.
    if (remaining >= adminMinRemainingSeconds) return true;
    releaseAdmin();
  }
  admin_ = options_.authorizer->acquire();
  if (!admin_) return false;
  adminAcquiredAt_ = options_.clock->nowSeconds();
  keepAdmin();
  return true;
}

void XpcHelperClient::keepAdmin() {
  // A timer left from an earlier right would otherwise release the new one too soon.
  if (adminExpiry_) adminExpiry_->cancel();
  adminExpiry_ = queue_->after(
      seconds(adminKeepSeconds),
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->releaseAdmin();
      },
      *options_.clock);
}

// Works with nothing held, and also when called from the expiry timer itself.
void XpcHelperClient::releaseAdmin() {
  if (adminExpiry_) adminExpiry_->cancel();
  adminExpiry_.reset();
  admin_.reset();
}

// Neither asks the user nor checks the age; the expiry timer and noteReply are what empty admin_.
std::optional<std::vector<uint8_t>> XpcHelperClient::adminForm() {
  if (!admin_) return std::nullopt;
  return admin_->externalForm();
}

void XpcHelperClient::noteReply(const std::optional<std::string>& reply) {
  if (nuvroIsUnauthorizedReply(reply)) releaseAdmin();
}

}  // namespace nv::app
