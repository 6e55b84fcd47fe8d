// Installer certificates: the signer type for packages, distinct from the application
// certificates that sign code. An installer leaf carries the code signing usage (so the trust
// store evaluates it like any signer) and, in addition, the package signing usage below, which an
// application certificate never has; the installer refuses packages whose signer lacks it.
// Any thread; pure computation or file I/O.
#pragma once

#include <filesystem>
#include <string_view>

#include "Platform/CodeSign/pki.h"

namespace nv::codesign {

// Extended key usage "package signing" (a UUID-derived arc, needing no registration).
inline constexpr const char* kPackageSigningUsageOid =
    "2.25.311727306045297330427919716532190788187";

// "Developer ID Installer: <name> (<team>)", OU team, O name, below issuer.
Identity createInstallerLeaf(const CertificateAuthority& issuer, std::string_view name,
                             std::string_view team, int validDays = kDefaultValidDays);

// True when cert carries the package signing usage.
bool isInstallerCertificate(const X509* cert);

// The development PKI's installer identity (<dir>/installer), made anew below
// <dir>/developer-ca unless it is already an installer certificate of this name and team.
// False when the authority is missing or the identity cannot be written.
bool ensureInstallerIdentity(const std::filesystem::path& dir, std::string_view team,
                             std::string_view developerName);

}  // namespace nv::codesign
