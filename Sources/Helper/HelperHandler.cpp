/*
 * Answers protocol calls by handing the work to the functions the handler was built with and
 * turning their results into replies. The overloads that carry authorization bytes check them
 * before any work; those without them refuse or do nothing.
 */
#include "Helper/HelperHandler.h"

namespace nv::helper {

void HelperHandler::ping(TextReply reply) {
  // Must be a named object: a temporary would end the count before the reply.
  auto b = bracket();
  reply(nuvroPingReplyJSON(f_.buildABI));
}

void HelperHandler::enumerateActiveGuiDomains(TextReply reply) {
  auto b = bracket();
  reply(nuvroGuiDomainsJSON(f_.enumerate()));
}

void HelperHandler::prepareForRemoval(bool, TextReply reply) {
  auto b = bracket();
  reply(kNuvroUnauthorizedReplyJSON);
}

void HelperHandler::removeAppBundle(std::string, FlagReply reply) {
  auto b = bracket();
  reply(false);
}

// There is no reply to refuse with, so the call has no effect.
void HelperHandler::finalizeRemoval() {}

void HelperHandler::installSystemPkg(std::string, std::string, bool, TextReply reply) {
  auto b = bracket();
  reply(kNuvroUnauthorizedReplyJSON);
}

void HelperHandler::prepareForRemoval(Bytes authorization, bool acceptAudioInterruption,
                                      TextReply reply) {
  auto b = bracket();
  // Also refuses when no authorize function was supplied.
  if (!authorized(authorization)) {
    reply(kNuvroUnauthorizedReplyJSON);
    return;
  }
  // The removal runs before the reply is sent, and the call counts as in flight throughout.
  reply(nuvroUninstallResultJSON(f_.uninstall(acceptAudioInterruption)));
}

void HelperHandler::removeAppBundle(Bytes authorization, std::string path, FlagReply reply) {
  auto b = bracket();
  if (!authorized(authorization)) {
    reply(false);
    return;
  }
  reply(f_.removeBundle(path));
}

void HelperHandler::finalizeRemoval(Bytes authorization, FlagReply reply) {
  auto b = bracket();
  if (!authorized(authorization)) {
    reply(false);
    return;
  }
  reply(true);  // the answer leaves before the self-removal is scheduled
  // Still inside the bracket, so the tracker is not idle until this returns.
  f_.finalize();
}

void HelperHandler::installSystemPkg(Bytes authorization, std::string pkgPath,
                                     std::string manifestJSON, bool acceptAudioInterruption,
                                     TextReply reply) {
  auto b = bracket();
  if (!authorized(authorization)) {
    reply(kNuvroUnauthorizedReplyJSON);
    return;
  }
  reply(nuvroInstallResultJSON(f_.install(pkgPath, manifestJSON, acceptAudioInterruption)));
}

}  // namespace nv::helper
