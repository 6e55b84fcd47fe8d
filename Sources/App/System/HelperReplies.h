// The helper's answers to its two long operations as outcomes the flows switch on, the uninstall
// preflight, the two ways of deleting the app bundle, and the texts the install, repair,
// uninstall and system-update flows show for them. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "App/Model/HelperRegistration.h"

namespace nv::app {

// The maker's web pages that close some texts. Settings of the app; standard() holds the
// shipped addresses.
struct SupportPages {
  std::string support;
  std::string download;
  static const SupportPages& standard();
};

struct PrepareOutcome {
  enum class Kind { ok, incomplete, audioActive, unauthorized, unreachable };
  Kind kind = Kind::unreachable;
  std::string path;  // ok: the app bundle the helper knows; incomplete: the uninstall log
  bool operator==(const PrepareOutcome&) const = default;
};

struct InstallOutcome {
  enum class Kind {
    ok,
    downgrade,
    failed,
    rolledBack,
    untrustedPackage,
    audioActive,
    unauthorized,
    unreachable,
    diskFull
  };
  Kind kind = Kind::unreachable;
  std::vector<std::string> changed;  // ok
  std::string installed;             // downgrade
  std::string incoming;              // downgrade
  std::string logPath;               // failed, rolledBack, diskFull
  std::string reason;                // untrustedPackage, the code as sent
  std::string folder;                // diskFull: a folder on the full disk
  bool operator==(const InstallOutcome&) const = default;
};

struct UninstallPreflight {
  bool blocked = false;
  std::string message;  // blocked only
  bool operator==(const UninstallPreflight&) const = default;
};

enum class BundleRemoval { fileManager, needsPrivilege };

// Both parsers map every input to a case: no reply, text that is not a JSON object, a missing
// or non-string "code" and unknown codes give unreachable. Codes compare case-sensitively.
PrepareOutcome nuvroParsePrepareReply(const std::optional<std::string>& reply);
InstallOutcome nuvroParseInstallReply(const std::optional<std::string>& reply);

UninstallPreflight nuvroUninstallPreflight(HelperRegState state,
                                           const SupportPages& pages = SupportPages::standard());
BundleRemoval nuvroBundleRemovalStrategy(bool isWritable);

std::string nuvroAdminRequiredMessage();
std::string nuvroUninstallUnreachableMessage(const SupportPages& pages = SupportPages::standard());
std::string nuvroBundleRemovalFailedMessage();
std::string nuvroUntrustedPackageMessage(const std::string& reason,
                                         const SupportPages& pages = SupportPages::standard());
// The disk that holds folder is full; nothing was changed.
std::string nuvroDiskFullMessage(const std::string& folder);

// The install and repair flow's text for an outcome (audioActive has none: it raises a dialog;
// unreachable is worded by the helper's registration state, see HelperRepair.h).
std::string nuvroInstallOutcomeMessage(const InstallOutcome& outcome);

}  // namespace nv::app
