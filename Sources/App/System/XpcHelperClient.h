// The app's client of the privileged helper over the object transport: one connection to the
// helper's Mach service, the helper's protocol version learnt by a ping on each new connection,
// the choice between the authorized and the older methods, and the administrator right (obtained
// through the authorization service, kept 240 s, reused within 120 s, released on an
// "unauthorized" reply).
//
// Threads: all state lives on the client's serial queue "com.nuvro.app.helperclient".
// Completions run once, on the queue, on the connection's thread or on a clock thread; callers
// hop to their own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Model/HelperRegistration.h"
#include "Helper/NuvroHelperXPC.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Xpc/ObjectConnection.h"

namespace nv::app {

// A held administrator right; released when destroyed.
class AdminRight {
 public:
  virtual ~AdminRight() = default;
  // The 32-byte external form, made afresh; nothing when it cannot be made.
  virtual std::optional<std::vector<uint8_t>> externalForm() = 0;
};

// Obtains the right, showing the system's password dialog; blocks until the user answered.
class AdminAuthorizer {
 public:
  virtual ~AdminAuthorizer() = default;
  // Nothing when the user cancelled, the credentials were refused, or no reference could be made.
  virtual std::unique_ptr<AdminRight> acquire() = 0;
};

// Through the authorization service: a new reference asking for kNuvroAdminRight with
// interaction, extend-rights and pre-authorize.
class ServicesAdminAuthorizer final : public AdminAuthorizer {
 public:
  std::unique_ptr<AdminRight> acquire() override;
};

class XpcHelperClient final : public HelperClient,
                              public std::enable_shared_from_this<XpcHelperClient> {
 public:
  static constexpr double adminMinRemainingSeconds = 120.0;
  static constexpr double adminKeepSeconds = 240.0;
  static constexpr double pingDeadlineSeconds = 15.0;

  struct Options {
    // Opens a (not yet configured) connection to the helper; default: the Mach service
    // kNuvroHelperMachService in the system domain.
    std::function<std::shared_ptr<xpc::ObjectConnection>()> connect;
    std::shared_ptr<AdminAuthorizer> authorizer;        // default: ServicesAdminAuthorizer
    dispatch::Clock* clock = &dispatch::systemClock();  // uptime, deadline and expiry
  };
  static std::shared_ptr<XpcHelperClient> create(Options options);
  static std::shared_ptr<XpcHelperClient> create() { return create(Options()); }
  ~XpcHelperClient() override;

  void authorize(std::function<void(HelperAuthorization)> done) override;
  void ping(TextCompletion done) override;
  void enumerateActiveGuiDomains(TextCompletion done) override;
  void prepareForRemoval(bool acceptAudioInterruption, TextCompletion done) override;
  void removeAppBundle(std::string path, FlagCompletion done) override;
  void finalizeRemoval(FlagCompletion done) override;
  void installSystemPkg(std::string pkgPath, std::string manifestJSON, bool acceptAudioInterruption,
                        TextCompletion done) override;

  // The client's queue (tests flush it with sync()).
  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

 private:
  using Proxy = std::shared_ptr<NuvroHelperProtocol>;
  using Body = std::function<void(const Proxy&, std::optional<int64_t> version)>;

  explicit XpcHelperClient(Options options);
  // All on the queue.
  void ensureConnection();
  void dropConnection(const std::weak_ptr<xpc::ObjectConnection>& which);
  Proxy proxy(std::function<void()> onError);
  void withVersion(std::function<void()> onError, Body body);
  void readOnly(TextCompletion done,
                std::function<void(const Proxy&, NuvroHelperProtocol::TextReply)> send);
  void textOperation(
      TextCompletion done, std::function<void(const Proxy&, NuvroHelperProtocol::TextReply)> older,
      std::function<void(const Proxy&, NuvroHelperProtocol::Bytes, NuvroHelperProtocol::TextReply)>
          authorized);
  bool acquireAdmin();
  void keepAdmin();
  void releaseAdmin();
  std::optional<std::vector<uint8_t>> adminForm();
  void noteReply(const std::optional<std::string>& reply);
  dispatch::Duration seconds(double s) const;

  Options options_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<xpc::ObjectConnection> connection_;
  std::optional<int64_t> helperVersion_;
  std::unique_ptr<AdminRight> admin_;
  std::shared_ptr<dispatch::DelayedWork> adminExpiry_;
  double adminAcquiredAt_ = 0;
};

}  // namespace nv::app
