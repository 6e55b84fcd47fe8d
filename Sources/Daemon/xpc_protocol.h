// The app-to-daemon protocol, shared by the daemon's service and the app's client from this one
// header: the service name, the protocol version and its check, the one-shot reply guard, and the
// ten methods with their arguments and replies as plain C++. The transport binding (method name
// and arguments in a dictionary, the reply in another) encodes exactly what is declared here.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv {

inline constexpr const char* kNuvroDaemonMachService = "com.nuvro.daemon";
inline constexpr int64_t kNuvroDaemonXPCVersion = 12;

// Plain equality: there is no range of compatible versions. Any thread.
constexpr bool nuvroXPCVersionMatches(int64_t sent, int64_t daemon) { return sent == daemon; }

// The A/B reply meta sent when the version does not match (68 characters).
inline constexpr const char* kNuvroABVersionMismatchMeta =
    R"({"schema":"nuvro.abpreview/1","ok":false,"error":"version_mismatch"})";

// Calls a completion at most once, whichever of several threads (the caller's queue, the reply,
// the error handler, a fallback timer) gets there first. Shared by reference (std::shared_ptr).
// fire() from any thread; the completion runs outside the lock, so it may fire other guards or
// take locks of its own. A guard destroyed unfired releases its completion without calling it.
template <typename T>
class FireOnce {
 public:
  explicit FireOnce(std::function<void(T)> body) : body_(std::move(body)) {}
  FireOnce(const FireOnce&) = delete;
  FireOnce& operator=(const FireOnce&) = delete;

  void fire(T value) {
    std::function<void(T)> taken;
    {
      std::lock_guard guard(lock_);
      taken.swap(body_);
    }
    if (taken) taken(std::move(value));
  }

 private:
  std::mutex lock_;
  std::function<void(T)> body_;  // guarded by lock_; empty once fired
};

// Audio of an A/B take: 32-bit float samples, little-endian, mono, 48 kHz; absent on failure.
using NuvroBytes = std::optional<std::vector<uint8_t>>;

// The protocol. Every reply is called exactly once. Integer replies carry the daemon's version.
class NuvroDaemonXPC {
 public:
  using StringReply = std::function<void(std::string)>;
  using IntegerReply = std::function<void(int64_t)>;
  using ABReply = std::function<void(NuvroBytes raw, NuvroBytes processed, std::string meta)>;

  virtual ~NuvroDaemonXPC() = default;

  virtual void getStatus(StringReply reply) = 0;
  virtual void setInferenceEnabled(bool enabled, int64_t version, IntegerReply reply) = 0;
  virtual void setStrengthDb(double db, int64_t version, IntegerReply reply) = 0;
  virtual void runDiagnostics(int64_t version, StringReply reply) = 0;
  virtual void runABPreview(int64_t version, ABReply reply) = 0;
  virtual void stopABPreview(bool cancel, int64_t version, IntegerReply reply) = 0;
  // An empty UID follows the system's default input.
  virtual void setInputDeviceUID(std::string uid, int64_t version, IntegerReply reply) = 0;
  virtual void setTelemetryEnabled(bool enabled, int64_t version, IntegerReply reply) = 0;
  virtual void prepareForBrokerRestart(int64_t version, IntegerReply reply) = 0;
  virtual void resumeAfterBrokerRestart(int64_t version, IntegerReply reply) = 0;
};

// The wire shape of each method, in declaration order, for the transport binding.
enum class NuvroArg { Bool, Integer, Double, String };
enum class NuvroReply { String, Integer, ABTake };

struct NuvroMethod {
  const char* selector;             // the method's wire name
  std::vector<NuvroArg> arguments;  // after the receiver; the version, when there is one, is last
  NuvroReply reply;
};

// The ten methods in declaration order.
const std::vector<NuvroMethod>& nuvroDaemonMethods();
// The method of a selector; null when unknown.
const NuvroMethod* nuvroDaemonMethod(std::string_view selector);

}  // namespace nv
