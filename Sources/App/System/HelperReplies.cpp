/*
 * Turns the helper's JSON replies into outcome values, and outcomes and registration states into
 * texts for the user. Both parsers go through readCode, pick a kind from the "code" string and
 * read just the members that kind uses; missing or mistyped members become empty values. A reply
 * that can't be understood keeps the default kind, unreachable, so callers need no separate error
 * path.
 */
#include "App/System/HelperReplies.h"

#include <nlohmann/json.hpp>

namespace nv::app {

namespace {

using Json = nlohmann::json;

// The reply's top-level object and its string "code", or nothing when either is missing.
std::optional<std::pair<Json, std::string>> readCode(const std::optional<std::string>& reply) {
  if (!reply) return std::nullopt;
  // The last argument makes malformed text come back as a discarded value instead of an exception.
  Json json = Json::parse(*reply, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto code = json.find("code");
  if (code == json.end() || !code->is_string()) return std::nullopt;
  // Copied out before json is moved from, because code points into json.
  std::string text = code->get<std::string>();
  return std::make_pair(std::move(json), std::move(text));
}

// A payload member: its string, or "" when missing or of another type.
std::string member(const Json& json, const char* key) {
  // find instead of operator[], which on a const object requires the key to exist.
  const auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One element of another type empties the whole list: ["a", 1, "b"] gives {}, not {"a", "b"}, so a
// caller doesn't mistake a partial list for a full one.
std::vector<std::string> stringList(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const Json& element : *it) {
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

const SupportPages& SupportPages::standard() {
  // Built on the first call and kept until the program ends, so the returned reference can serve
  // as a default argument.
  static const SupportPages pages{"https://nuvro.app/support", "https://nuvro.app/download"};
  return pages;
}

// The meaning of path follows the kind: {"code":"incomplete","log_path":"/tmp/u.log"} gives
// incomplete with "/tmp/u.log", while ok takes gui_app_path. An ok without that member stays ok
// with an empty path, so the kind alone doesn't promise one.
PrepareOutcome nuvroParsePrepareReply(const std::optional<std::string>& reply) {
  using Kind = PrepareOutcome::Kind;
  const auto read = readCode(reply);
  if (!read) return {};
  const auto& [json, code] = *read;
  if (code == "audio_active") return {Kind::audioActive, {}};
  if (code == "ok") return {Kind::ok, member(json, "gui_app_path")};
  if (code == "incomplete") return {Kind::incomplete, member(json, "log_path")};
  if (code == "unauthorized") return {Kind::unauthorized, {}};
  return {};
}

// Starts from unreachable and fills only the fields of the matched kind. For example,
// {"code":"downgrade","installed":"2.1","incoming":"2.0"} sets the two versions and leaves
// logPath, reason and folder empty.
InstallOutcome nuvroParseInstallReply(const std::optional<std::string>& reply) {
  using Kind = InstallOutcome::Kind;
  const auto read = readCode(reply);
  InstallOutcome out;
  if (!read) return out;
  const auto& [json, code] = *read;
  if (code == "ok") {
    out.kind = Kind::ok;
    out.changed = stringList(json, "changed");
  } else if (code == "audio_active") {
    out.kind = Kind::audioActive;
  } else if (code == "downgrade") {
    out.kind = Kind::downgrade;
    out.installed = member(json, "installed");
    out.incoming = member(json, "incoming");
  } else if (code == "rolled_back" || code == "install_failed") {
    // Only a rolled-back install may tell the user that it was rolled back.
    out.kind = code == "rolled_back" ? Kind::rolledBack : Kind::failed;
    out.logPath = member(json, "log_path");
  } else if (code == "untrusted_package") {
    out.kind = Kind::untrustedPackage;
    out.reason = member(json, "reason");
  } else if (code == "unauthorized") {
    out.kind = Kind::unauthorized;
  } else if (code == "disk_full") {
    out.kind = Kind::diskFull;
    out.folder = member(json, "folder");
    out.logPath = member(json, "log_path");
  }
  return out;
}

// Blocks only the two states that have advice of their own, before the uninstall has changed
// anything.
UninstallPreflight nuvroUninstallPreflight(HelperRegState state, const SupportPages& pages) {
  switch (state) {
    case HelperRegState::requiresApproval:
      return {true,
              "Can't uninstall — Nuvro's installer helper is turned off. Re-enable Nuvro under "
              "Login Items & Extensions in System Settings, then try again."};
    case HelperRegState::notRegistered:
      return {true,
              "Can't uninstall — Nuvro's installer helper isn't registered on this Mac, so Nuvro's "
              "background components can't be removed automatically. For help removing them, "
              "visit " +
                  pages.support + "."};
    // Not blocked: the flow goes on to ask the helper, and silence from it is worded by
    // nuvroUninstallUnreachableMessage.
    case HelperRegState::registered:
    case HelperRegState::notFound:
    case HelperRegState::unknown:
      break;
  }
  return {};
}

// isWritable covers more than a permission: finishUninstall passes bundlePlaceWritable, which is
// also false for a path that doesn't validate as a Nuvro.app bundle.
BundleRemoval nuvroBundleRemovalStrategy(bool isWritable) {
  return isWritable ? BundleRemoval::fileManager : BundleRemoval::needsPrivilege;
}

std::string nuvroAdminRequiredMessage() {
  return "Changing Nuvro's system components needs an administrator's password. Nothing was "
         "changed.";
}

// Takes no registration state, unlike nuvroHelperUnreachableMessage, since nuvroUninstallPreflight
// has already turned away the states that need their own wording.
std::string nuvroUninstallUnreachableMessage(const SupportPages& pages) {
  return "Uninstall failed — Nuvro's installer helper stopped responding partway through, so some "
         "of Nuvro may still be installed. Restart your Mac, then try again. If that doesn't "
         "help, visit " +
         pages.support + ".";
}

std::string nuvroBundleRemovalFailedMessage() {
  return "Almost done — Nuvro's driver and background components were removed, but the app itself "
         "couldn't be deleted. Drag Nuvro to the Trash to finish.";
}

// reason is the code as the helper sent it. An empty or unlisted one keeps the general phrase, so
// a new code still gives a whole sentence; "wrong_team" gives "…because it was signed by a
// different developer."
std::string nuvroUntrustedPackageMessage(const std::string& reason, const SupportPages& pages) {
  const char* phrase = "it failed verification";
  if (reason == "unsigned") {
    phrase = "it is not signed";
  } else if (reason == "not_notarized") {
    phrase = "it is not notarized by Apple";
  } else if (reason == "not_developer_id") {
    phrase = "it is not signed with a Developer ID certificate";
  } else if (reason == "wrong_team") {
    phrase = "it was signed by a different developer";
  } else if (reason == "unknown_authority" || reason == "chain_truncated") {
    phrase = "its certificate chain is not Apple's";
  } else if (reason == "staging_failed") {
    phrase = "it could not be staged for verification";
  }
  return std::string("Nuvro refused to install its system components because ") + phrase +
         ". The copy of Nuvro.app on this Mac has been altered; reinstall it from " +
         pages.download + ".";
}

// An empty folder means that the reply named none; "/Library" then takes its place in the
// sentence.
std::string nuvroDiskFullMessage(const std::string& folder) {
  return "Install failed — the disk that holds " + (folder.empty() ? std::string("/Library") : folder) +
         " is full. Nothing was changed; free some space on it, then try again.";
}

// Returns an empty string for audioActive and unreachable, so a caller has to handle these two
// first, as applyInstallOutcome does.
std::string nuvroInstallOutcomeMessage(const InstallOutcome& outcome) {
  using Kind = InstallOutcome::Kind;
  switch (outcome.kind) {
    case Kind::ok:
      return "Driver installed.";
    case Kind::downgrade:
      return "A newer version (" + outcome.installed + ") is already installed.";
    case Kind::failed:
      return "Install failed — see " + outcome.logPath + ".";
    case Kind::rolledBack:
      return "Install failed and was rolled back — see " + outcome.logPath + ".";
    case Kind::untrustedPackage:
      return nuvroUntrustedPackageMessage(outcome.reason);
    case Kind::unauthorized:
      return nuvroAdminRequiredMessage();
    case Kind::diskFull:
      return nuvroDiskFullMessage(outcome.folder);
    case Kind::audioActive:
    case Kind::unreachable:
      break;
  }
  return {};
}

}  // namespace nv::app
