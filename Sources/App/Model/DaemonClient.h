// The app's one link to the per-user daemon: at most one connection to the Mach service
// "com.nuvro.daemon" speaking the daemon's protocol, made lazily, throttled by a 2 s back-off,
// made again after an interruption, and tagged with a generation so that a late handler of an
// old connection never drops a newer one. On top: the status poll, fire-and-forget setting
// commands with a version check, the two request/response calls that complete exactly once even
// when the daemon cannot be reached, and the broker-restart relay that completes within 2 s.
//
// Threads: public calls from any thread (the model's main thread) return at once; the work runs
// on the client's serial queue "com.nuvro.app.daemonclient", which alone touches the connection
// state. onConnect and onInterrupted run on that queue; onStatus and onVersionMismatch on the
// transport's reply threads; completions where their event arrives. Callers hop themselves.
// Handlers and replies hold the client weakly and do nothing once it is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Daemon/xpc_protocol.h"
#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/Queue.h"

namespace nv::xpc {
class ObjectConnection;
struct CallError;
}  // namespace nv::xpc

namespace nv::app {

// The A/B meta the app answers itself when the daemon cannot be reached (63 characters).
inline constexpr const char* kUnreachableABPreviewMeta =
    R"({"schema":"nuvro.abpreview/1","ok":false,"error":"unreachable"})";
inline constexpr double kDaemonReconnectBackoff = 2.0;
inline constexpr double kBrokerRestartRelayFallback = 2.0;

// True when forced, never tried, or at least `backoff` seconds since the last attempt (a NaN
// comparison refuses).
bool shouldAttemptReconnect(std::optional<double> lastAttempt, double now, double backoff,
                            bool force = false);

// What the model needs of the daemon client; DaemonClient is the real one.
class DaemonClienting {
 public:
  using StatusCallback = std::function<void(std::string json)>;
  using VersionCallback = std::function<void(int64_t daemonVersion)>;
  using ABCompletion = std::function<void(NuvroBytes raw, NuvroBytes processed, std::string meta)>;

  virtual ~DaemonClienting() = default;

  // Set once by the owner before start(), read only afterwards.
  StatusCallback onStatus;
  std::function<void()> onConnect;
  std::function<void()> onInterrupted;
  VersionCallback onVersionMismatch;

  virtual void start() = 0;
  virtual void poll() = 0;
  virtual void setInferenceEnabled(bool enabled) = 0;
  virtual void setStrengthDb(double db) = 0;
  virtual void setInputDeviceUID(std::string uid) = 0;
  virtual void setTelemetryEnabled(bool enabled) = 0;
  virtual void stopABPreview(bool cancel) = 0;
  // Exactly once: the diagnostics JSON, or "" when the daemon cannot be reached.
  virtual void runDiagnostics(std::function<void(std::string)> completion) = 0;
  // Exactly once: the daemon's take, or (none, none, kUnreachableABPreviewMeta).
  virtual void runABPreview(ABCompletion completion) = 0;
  // Exactly once, at the latest 2 s after the call.
  virtual void prepareForBrokerRestart(std::function<void()> done) = 0;
  virtual void resumeAfterBrokerRestart(std::function<void()> done) = 0;
};

class DaemonClient final : public DaemonClienting,
                           public std::enable_shared_from_this<DaemonClient> {
 public:
  // Connects to the Mach service kNuvroDaemonMachService in the user's own domain. `clock`
  // measures the back-off and the delayed retries; it must outlive the client.
  static std::shared_ptr<DaemonClient> create(dispatch::Clock& clock = dispatch::systemClock());
  // The same against another service name (tests).
  static std::shared_ptr<DaemonClient> create(std::string serviceName, dispatch::Clock& clock);
  // Ends the current connection (see the source for why).
  ~DaemonClient() override;

  void start() override;
  void poll() override;
  void setInferenceEnabled(bool enabled) override;
  void setStrengthDb(double db) override;
  void setInputDeviceUID(std::string uid) override;
  void setTelemetryEnabled(bool enabled) override;
  void stopABPreview(bool cancel) override;
  void runDiagnostics(std::function<void(std::string)> completion) override;
  void runABPreview(ABCompletion completion) override;
  void prepareForBrokerRestart(std::function<void()> done) override;
  void resumeAfterBrokerRestart(std::function<void()> done) override;

  // The client's queue (tests flush it with sync()).
  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }
  // Current generation; read on the queue (tests read it through queue()->sync).
  int64_t connectionGeneration() const { return connectionGeneration_; }
  bool connected() const { return connection_ != nullptr; }

 private:
  DaemonClient(std::string serviceName, dispatch::Clock& clock);

  // All on queue_.
  void ensureConnection(bool force = false);
  // Forgets the connection of that generation if it is the current one; returns it.
  std::shared_ptr<xpc::ObjectConnection> drop(int64_t generation);
  void reconnectAfterInterruption();
  // From a proxy's error handler (any thread): drop that generation on the queue.
  void dropAfterError(int64_t generation, const xpc::CallError& error);
  std::shared_ptr<NuvroDaemonXPC> proxy();
  std::shared_ptr<NuvroDaemonXPC> proxyForCall(bool force, std::function<void()> onUnreachable);
  void command(std::function<void(NuvroDaemonXPC&, NuvroDaemonXPC::IntegerReply)> call);
  void relay(std::function<void()> done,
             std::function<void(NuvroDaemonXPC&, std::function<void()> finish)> call);
  double monotonicSeconds() const { return clock_.nowSeconds(); }

  const std::string serviceName_;
  dispatch::Clock& clock_;
  const std::shared_ptr<dispatch::Queue> queue_;
  // Touched only on queue_.
  std::shared_ptr<xpc::ObjectConnection> connection_;
  int64_t connectionGeneration_ = 0;
  std::optional<double> lastConnectAttempt_;
  // The retry after an interruption; the client's end cancels it, so no retry outlives the client
  // (one running during the process's exit would find its statics gone).
  std::shared_ptr<dispatch::DelayedWork> retry_;
};

}  // namespace nv::app
