// A small public-key infrastructure for signing code: a platform root, intermediate authorities
// below it and leaf certificates for signers. Tests build one at test time; development builds
// keep one outside the work tree (tools/codesign/dev-identity.sh) to sign what they produce.
//
// Shape of a chain that the trust rules accept (see trust_store.h):
//   leaf "Developer ID Application: <name> (<team>)", OU <team>
//     <- intermediate carrying the authority marker (Developer, or Platform for the platform's
//        own software)
//       <- root (self-signed), trusted by being in <sysroot>/etc/nuvro-trust
// Keys are ECDSA P-256. Every function here is pure computation or file I/O; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CodeSign/ossl.h"

namespace nv::codesign {

// Which authority an intermediate is. The platform's own software (the audio server) is signed
// below a Platform authority, third-party developers below a Developer authority.
enum class AuthorityKind { Platform, Developer };

// Non-critical extension on intermediates naming their AuthorityKind (a UTF8String "platform" or
// "developer"). The arc is a UUID-derived OID (2.25.x), needing no registration.
inline constexpr const char* kAuthorityMarkerOid = "2.25.145872909090086981569438922879110223925";

inline constexpr int kDefaultValidDays = 3650;

struct CertificateAuthority {
  CertPtr cert;
  KeyPtr key;
};

// A signer: its leaf certificate, private key and the certificates above the leaf (nearest
// first; the root may be left out, verification takes it from the trust store).
struct Identity {
  CertPtr cert;
  KeyPtr key;
  std::vector<CertPtr> chain;
};

// Null / empty results on failure (key generation or signing by OpenSSL failed).
KeyPtr generateKey();
CertificateAuthority createRoot(std::string_view commonName, int validDays = kDefaultValidDays);
CertificateAuthority createIntermediate(const CertificateAuthority& issuer,
                                        std::string_view commonName, AuthorityKind kind,
                                        int validDays = kDefaultValidDays);
// A code signing leaf: CN commonName, O organization, OU team (each left out when empty).
// The chain is the issuer's certificate.
Identity createLeaf(const CertificateAuthority& issuer, std::string_view commonName,
                    std::string_view organization, std::string_view team,
                    int validDays = kDefaultValidDays);

// "Developer ID Application: <name> (<team>)" and its installer counterpart.
std::string developerApplicationName(std::string_view name, std::string_view team);
std::string developerInstallerName(std::string_view name, std::string_view team);

// The authority marker of a certificate, if it has a valid one.
std::optional<AuthorityKind> authorityKind(const X509* cert);

// On-disk forms: a CA is <dir>/cert.pem + key.pem; an identity adds chain.pem.
// save* return false on I/O error; load* return an empty object when a file is missing or bad.
bool saveAuthority(const CertificateAuthority& ca, const std::filesystem::path& dir);
CertificateAuthority loadAuthority(const std::filesystem::path& dir);
bool saveIdentity(const Identity& id, const std::filesystem::path& dir);
Identity loadIdentity(const std::filesystem::path& dir);

// A complete development PKI under dir:
//   root/          platform root "Nuvro Platform Root CA"           (trust it as a platform anchor)
//   platform-ca/   Platform authority "Nuvro Platform Software Signing CA"
//   developer-ca/  Developer authority "Developer ID Certification Authority"
//   platform/      identity "Nuvro Platform Software Signing" (no team) for the platform's own code
//   developer/     identity "Developer ID Application: <name> (<team>)", OU <team>
//   installer/     identity "Developer ID Installer: <name> (<team>)", OU <team>, for packages
// Parts already present (cert.pem and key.pem readable, a leaf still of the requested name and
// team) are kept, so a second call changes nothing; missing parts are made, reusing the
// authorities found. False on failure.
bool ensureDevelopmentPki(const std::filesystem::path& dir, std::string_view team,
                          std::string_view developerName);

}  // namespace nv::codesign
