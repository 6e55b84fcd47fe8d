// What the helper's work answers, and the reply texts built from it: the results of an install
// and of an uninstall, the package-trust reasons, and the exact JSON of every reply (no blanks,
// members in a fixed order, strings escaped as JSON strings). Any thread; pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nv::helper {

// Why a package was refused; travels as its string value.
enum class NuvroPkgDistrust {
  unreadable,
  unsigned_,
  notNotarized,
  notDeveloperID,
  wrongTeam,
  chainTruncated,
  unknownAuthority,
  stagingFailed,
};
std::string_view distrustRawValue(NuvroPkgDistrust reason);
// Exactly the eight raw values; nothing for any other text.
std::optional<NuvroPkgDistrust> distrustFromRawValue(std::string_view raw);

struct UninstallResult {
  enum class Code { ok, incomplete, audioActive };
  Code code = Code::ok;
  std::string path;  // ok: the app bundle's path; incomplete: the uninstall log

  static UninstallResult ok(std::string guiAppPath) { return {Code::ok, std::move(guiAppPath)}; }
  static UninstallResult incomplete(std::string logPath) {
    return {Code::incomplete, std::move(logPath)};
  }
  static UninstallResult audioActive() { return {Code::audioActive, {}}; }
  bool operator==(const UninstallResult&) const = default;
};

struct InstallResult {
  enum class Code { downgrade, ok, installFailed, rolledBack, untrustedPackage, audioActive, diskFull };
  Code code = Code::ok;
  std::string installed;             // downgrade
  std::string incoming;              // downgrade
  std::vector<std::string> changed;  // ok
  std::string logPath;               // installFailed, rolledBack, diskFull
  std::string folder;                // diskFull: a folder on the disk that is full
  NuvroPkgDistrust reason = NuvroPkgDistrust::unreadable;  // untrustedPackage

  static InstallResult downgrade(std::string installed, std::string incoming);
  static InstallResult ok(std::vector<std::string> changed);
  static InstallResult installFailed(std::string logPath);
  static InstallResult rolledBack(std::string logPath);
  static InstallResult untrustedPackage(NuvroPkgDistrust reason);
  static InstallResult audioActive();
  // Nothing was changed: the disk that holds folder has no room for the install.
  static InstallResult diskFull(std::string folder, std::string logPath);
  bool operator==(const InstallResult&) const = default;
};

std::string nuvroPingReplyJSON(int64_t buildABI);
std::string nuvroGuiDomainsJSON(const std::vector<int64_t>& uids);
std::string nuvroUninstallResultJSON(const UninstallResult& result);
std::string nuvroInstallResultJSON(const InstallResult& result);

// A JSON string of text (quotes included): quotation mark, reverse solidus and control
// characters escaped; ill-formed UTF-8 replaced, so the reply always parses.
std::string jsonString(std::string_view text);

}  // namespace nv::helper
