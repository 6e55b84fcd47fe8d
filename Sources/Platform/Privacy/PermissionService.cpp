#include "Platform/Privacy/PermissionService.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "Platform/CodeSign/code.h"
#include "Platform/Console/console_user.h"
#include "Platform/Host/process_integrity.h"
#include "Platform/Log/log.h"
#include "Platform/Privacy/permission_client.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::privacy {

bool SettingConsentAgent::ask(uid_t, const std::string&) {
  std::ifstream in(sysroot::resolve("/etc/nuvro-privacy/consent"));
  std::string word;
  in >> word;
  return word == "allow";
}

namespace {

// The user whose decisions the caller may set: root sets the console user's, the console user
// sets their own through the pane program installed under the system root, owned by root and
// writable by nobody else. The program is the very file the process runs (same inode as the
// installed one), opened by copyGuest while the token's process still ran.
std::optional<uid_t> settingsUser(const xpc::AuditToken& token, const codesign::Code& code) {
  const std::optional<console::ConsoleUser> console = console::consoleUser();
  if (!console) return std::nullopt;
  if (token.euid == 0) return console->uid;
  if (token.euid != console->uid) return std::nullopt;
  struct stat running {};
  struct stat installed {};
  if (::fstat(code.descriptor(), &running) != 0 ||
      ::stat(sysroot::resolve(kPrivacyPaneProgram).c_str(), &installed) != 0)
    return std::nullopt;
  const bool sameFile = running.st_dev == installed.st_dev && running.st_ino == installed.st_ino;
  if (!sameFile || installed.st_uid != 0 || (installed.st_mode & 022) != 0) return std::nullopt;
  return console->uid;
}

}  // namespace

bool PermissionService::decide(uid_t user, const std::string& appId, int64_t raw) {
  // The pane's switch has two positions; "not determined" is the service's own to leave.
  if (appId.empty() || (raw != static_cast<int64_t>(MicrophoneStatus::authorized) &&
                        raw != static_cast<int64_t>(MicrophoneStatus::denied)))
    return false;
  if (!setMicrophoneStatus(appId, user, static_cast<MicrophoneStatus>(raw))) {
    log::defaultLog().error("privacyd: cannot store the microphone decision for uid %u", user);
    return false;
  }
  log::defaultLog().info(
      "privacyd: microphone %s for %s (uid %u) from the settings",
      raw == static_cast<int64_t>(MicrophoneStatus::authorized) ? "allowed" : "denied", appId,
      user);
  return true;
}

MicrophoneStatus PermissionService::answer(uid_t user, const std::string& appId) {
  {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return asking_.count(user) == 0; });
    const MicrophoneStatus stored = microphoneStatus(appId, user);
    if (stored != MicrophoneStatus::notDetermined) return stored;
    asking_.insert(user);
  }
  const MicrophoneStatus decided =
      agent_->ask(user, appId) ? MicrophoneStatus::authorized : MicrophoneStatus::denied;
  if (!setMicrophoneStatus(appId, user, decided)) {
    log::defaultLog().error("privacyd: cannot store the microphone answer for uid %u", user);
  }
  {
    std::lock_guard lock(mutex_);
    asking_.erase(user);
  }
  answered_.notify_all();
  return decided;
}

namespace {

// The signed identifier of the connection's sender: the process that connected, still running the
// program it ran then, validly signed by a trusted signer and showing no injected code. "" when
// it cannot be vouched for.
std::string senderIdentifier(const xpc::ObjectConnection& connection) {
  const xpc::AuditToken token = connection.auditToken();
  std::string description;
  if (!connection.peerUnchanged(&description)) {
    log::defaultLog().info("privacyd: refused pid %d: %s", token.pid, description);
    return "";
  }
  codesign::Code code;
  if (codesign::Code::copyGuest(token.pid, token.startTime, &code) != codesign::kStatusOk)
    return "";
  codesign::SigningInfo info;
  const codesign::TrustStore trust = codesign::TrustStore::load();
  if (codesign::checkValidity(code, nullptr, trust, &description, &info) != codesign::kStatusOk) {
    log::defaultLog().info("privacyd: refused pid %d: %s", token.pid, description);
    return "";
  }
  description = host::injectedCodeReason(token.pid);
  // Asked again after the code check (an exec meanwhile); its text is set only on a failure.
  if (description.empty()) connection.peerUnchanged(&description);
  if (!description.empty()) {
    log::defaultLog().info("privacyd: refused pid %d: %s", token.pid, description);
    return "";
  }
  return info.directory.identifier;
}

}  // namespace

bool PermissionService::shouldAcceptNewConnection(
    const std::shared_ptr<xpc::ObjectConnection>& connection) {
  const xpc::AuditToken token = connection->auditToken();
  codesign::Code code;
  if (codesign::Code::copyGuest(token.pid, token.startTime, &code) != codesign::kStatusOk)
    return false;
  // The settings pane is not a signed application: it is admitted for its one request only.
  const std::optional<uid_t> settingsFor = settingsUser(token, code);
  const std::string appId = senderIdentifier(*connection);
  if (appId.empty() && !settingsFor) return false;
  const uid_t user = token.euid;
  // Every request is checked at its sender again: the same program must still be asking.
  std::weak_ptr<xpc::ObjectConnection> weakConnection = connection;
  connection->setCallCheck([weakConnection, appId] {
    auto c = weakConnection.lock();
    if (!c) return false;
    if (appId.empty()) {
      std::string description;
      return c->peerUnchanged(&description);
    }
    return senderIdentifier(*c) == appId;
  });
  std::weak_ptr<PermissionService> weak = weak_from_this();
  auto methods = std::make_shared<xpc::MethodTable>();
  // Every admitted caller gets an answer to the pane's request: false unless it is the pane.
  methods->on(kSetMicrophoneDecisionSelector,
              [weak, settingsFor, token](const xpc::Args& args, xpc::Reply reply) {
                auto self = weak.lock();
                if (!self) return;
                const bool stored =
                    settingsFor && token.isSameProcessRunning() &&
                    self->decide(*settingsFor, args.at(0).stringValue(), args.at(1).int64Value());
                reply({xpc::Object::boolean(stored)});
              });
  if (settingsFor) {
    const uid_t settingsUid = *settingsFor;
    methods->on(kMicrophoneDecisionsSelector, [settingsUid](const xpc::Args&, xpc::Reply reply) {
      std::string lines;
      for (const auto& [id, status] : microphoneDecisions(settingsUid))
        lines += std::to_string(static_cast<int64_t>(status)) + " " + id + "\n";
      reply({xpc::Object::string(lines)});
    });
  }
  if (!appId.empty()) {
    methods->on(kMicrophoneStatusSelector, [user](const xpc::Args& args, xpc::Reply reply) {
      // The caller's own user only: another user's decisions are not its to read.
      const std::string asked = args.at(0).stringValue();
      reply({xpc::Object::int64(static_cast<int64_t>(microphoneStatus(asked, user)))});
    });
    methods->on(kRequestMicrophoneSelector,
                [weak, user, appId](const xpc::Args&, xpc::Reply reply) {
                  auto self = weak.lock();
                  if (!self) return;
                  reply({xpc::Object::int64(static_cast<int64_t>(self->answer(user, appId)))});
                });
  }
  connection->setExportedInterface(permissionInterface());
  connection->setExportedObject(methods);
  connection->resume();
  return true;
}

}  // namespace nv::privacy
