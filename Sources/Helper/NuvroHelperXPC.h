// The app-to-helper protocol, the one module both nuvro-app and nuvro-helper include: the Mach
// service, the protocol version, the administrator right's name, the unauthorized reply, the ten
// methods as plain C++, their transport binding, and the readers of the helper's replies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Xpc/ObjectConnection.h"
#include "Platform/Xpc/XpcInterface.h"

namespace nv {

inline constexpr const char* kNuvroHelperMachService = "com.nuvro.helper";
inline constexpr int64_t kNuvroHelperXPCVersion = 6;
inline constexpr const char* kNuvroAdminRight = "com.nuvro.helper.manage-system";
inline constexpr const char* kNuvroUnauthorizedReplyJSON = R"({"code":"unauthorized"})";

// The protocol. Every reply is called exactly once; finalizeRemoval (legacy) is one-way. The
// authorization is the 32-byte external form of an authorization holding kNuvroAdminRight.
// Methods without it are what helpers before version 6 offered; this helper refuses them.
class NuvroHelperProtocol {
 public:
  using TextReply = std::function<void(std::string)>;
  using FlagReply = std::function<void(bool)>;
  using Bytes = std::vector<uint8_t>;

  virtual ~NuvroHelperProtocol() = default;

  virtual void ping(TextReply reply) = 0;
  virtual void enumerateActiveGuiDomains(TextReply reply) = 0;
  virtual void prepareForRemoval(bool acceptAudioInterruption, TextReply reply) = 0;
  virtual void removeAppBundle(std::string path, FlagReply reply) = 0;
  virtual void finalizeRemoval() = 0;
  virtual void installSystemPkg(std::string pkgPath, std::string manifestJSON,
                                bool acceptAudioInterruption, TextReply reply) = 0;
  virtual void prepareForRemoval(Bytes authorization, bool acceptAudioInterruption,
                                 TextReply reply) = 0;
  virtual void removeAppBundle(Bytes authorization, std::string path, FlagReply reply) = 0;
  virtual void finalizeRemoval(Bytes authorization, FlagReply reply) = 0;
  virtual void installSystemPkg(Bytes authorization, std::string pkgPath,
                                std::string manifestJSON, bool acceptAudioInterruption,
                                TextReply reply) = 0;
};

// True exactly when the version is known and at least 6. Any thread.
bool nuvroHelperSupportsAuthorization(std::optional<int64_t> helperVersion);
// True when the text is a JSON object whose "code" is the string "unauthorized".
bool nuvroIsUnauthorizedReply(const std::optional<std::string>& text);
// The "helper_version" of a JSON object when it is a number with an integral value.
std::optional<int64_t> nuvroParseHelperVersion(const std::optional<std::string>& text);

// The interface both ends declare, from the one method table.
xpc::Interface nuvroHelperInterface();

// Exports `target` (kept strongly); each call reaches it on the connection's queue.
std::shared_ptr<xpc::ExportedObject> exportNuvroHelper(std::shared_ptr<NuvroHelperProtocol> target);

// The client side over one connection. A call that fails in transport never reaches its reply;
// the proxy's error handler hears of it instead.
class NuvroHelperProxy final : public NuvroHelperProtocol {
 public:
  explicit NuvroHelperProxy(xpc::RemoteProxy proxy) : proxy_(std::move(proxy)) {}

  void ping(TextReply reply) override;
  void enumerateActiveGuiDomains(TextReply reply) override;
  void prepareForRemoval(bool acceptAudioInterruption, TextReply reply) override;
  void removeAppBundle(std::string path, FlagReply reply) override;
  void finalizeRemoval() override;
  void installSystemPkg(std::string pkgPath, std::string manifestJSON,
                        bool acceptAudioInterruption, TextReply reply) override;
  void prepareForRemoval(Bytes authorization, bool acceptAudioInterruption,
                         TextReply reply) override;
  void removeAppBundle(Bytes authorization, std::string path, FlagReply reply) override;
  void finalizeRemoval(Bytes authorization, FlagReply reply) override;
  void installSystemPkg(Bytes authorization, std::string pkgPath, std::string manifestJSON,
                        bool acceptAudioInterruption, TextReply reply) override;

 private:
  void textCall(const char* selector, xpc::Args args, TextReply reply);
  void flagCall(const char* selector, xpc::Args args, FlagReply reply);
  xpc::RemoteProxy proxy_;
};

}  // namespace nv
