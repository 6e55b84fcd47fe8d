// The helper's listener delegate: every new connection's peer must satisfy the client code
// requirement (the app, signed com.nuvro.app by the maker's team) or it is refused and logged;
// an accepted connection gets a handler of its own, bound to the peer's user.
//
// Threads: shouldAcceptNewConnection runs on the listener's queue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Helper/HelperHandler.h"
#include "Platform/Xpc/ObjectListener.h"
#include "Platform/Xpc/audit_token.h"

namespace nv::helper {

// "identifier \"<app>\" and anchor apple generic and certificate leaf[subject.OU] = \"<team>\"".
std::string nuvroClientCodeRequirement(std::string_view teamID, std::string_view appIdentifier);

class ClientValidator {
 public:
  virtual ~ClientValidator() = default;
  virtual bool isAuthorized(const xpc::AuditToken& token) = 0;
};

// The code-signing peer check: the process the token names (same pid and start time) runs
// signed code that satisfies the requirement. A token that names no process never passes, nor
// does anything when the requirement does not compile.
class CodeSignClientValidator final : public ClientValidator {
 public:
  explicit CodeSignClientValidator(std::string requirement) : requirement_(std::move(requirement)) {}
  bool isAuthorized(const xpc::AuditToken& token) override;

 private:
  const std::string requirement_;
};

class HelperService final : public xpc::ListenerDelegate {
 public:
  using MakeHandler = std::function<std::shared_ptr<HelperHandler>(const xpc::AuditToken& peer)>;

  HelperService(std::shared_ptr<ClientValidator> validator, MakeHandler makeHandler)
      : validator_(std::move(validator)), makeHandler_(std::move(makeHandler)) {}

  bool shouldAcceptNewConnection(const std::shared_ptr<xpc::ObjectConnection>& connection) override;

 private:
  const std::shared_ptr<ClientValidator> validator_;
  const MakeHandler makeHandler_;
};

}  // namespace nv::helper
