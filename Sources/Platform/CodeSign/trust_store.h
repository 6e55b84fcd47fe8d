// The roots this machine trusts for code, and the anchor rules that requirements name.
//
// Layout under <sysroot>/etc/nuvro-trust (root-owned; read fresh on each load):
//   platform/*.pem   platform roots: the anchor that "anchor apple" names
//   roots/*.pem      other trusted roots (an organisation's own); a chain ending here is valid
//                    but satisfies no anchor clause
//   authorities/*.pem the platform's published intermediate authorities; not trusted by being
//                    here (chains carry their intermediates), only known, so that checks which
//                    pin an intermediate's fingerprint (packages) know the expected values
//
// Anchor rules, over the verified chain leaf <- intermediate <- root (exactly three):
//   anchor apple          root is a platform root and the intermediate carries the Platform
//                         authority marker: the platform's own software.
//   anchor apple generic  root is a platform root and the intermediate carries the Platform or
//                         the Developer marker: anything the platform vouches for, including
//                         third-party developers' signatures.
// Any other chain shape (longer, shorter, an unmarked intermediate) satisfies neither.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CodeSign/ossl.h"
#include "Platform/CodeSign/pki.h"

namespace nv::codesign {

// What a successful chain evaluation found.
struct TrustedChain {
  std::vector<CertPtr> chain;  // leaf first, root last
  bool platformRoot = false;
  std::optional<AuthorityKind> authority;  // marker of the leaf's issuer, when the chain has three

  bool anchorApple() const;
  bool anchorAppleGeneric() const;
};

class TrustStore {
 public:
  // <sysroot>/etc/nuvro-trust
  static std::filesystem::path defaultDir();
  // Reads the PEM files of both folders; missing folders or unreadable files add nothing.
  static TrustStore load(const std::filesystem::path& dir = defaultDir());

  const std::vector<CertPtr>& platformRoots() const { return platform_; }
  const std::vector<CertPtr>& otherRoots() const { return other_; }
  const std::vector<CertPtr>& authorities() const { return authorities_; }

  // Builds and verifies the chain from leaf through the untrusted certificates to a trusted
  // root, at the current time. The leaf must allow code signing (extended key usage).
  // On failure returns nothing and sets *error to OpenSSL's reason (or "not a code signing
  // certificate").
  std::optional<TrustedChain> evaluate(X509* leaf, const std::vector<X509*>& untrusted,
                                       std::string* error) const;

 private:
  std::vector<CertPtr> platform_;
  std::vector<CertPtr> other_;
  std::vector<CertPtr> authorities_;
};

// Installs a certificate into a folder of the trust store (file named by its fingerprint).
// False on I/O error.
enum class TrustFolder { Platform, Roots, Authorities };
bool installTrusted(X509* cert, TrustFolder folder,
                    const std::filesystem::path& dir = TrustStore::defaultDir());
// Shorthand for a root: platform anchor or other trusted root.
bool installTrustedRoot(X509* root, bool platform,
                        const std::filesystem::path& dir = TrustStore::defaultDir());

}  // namespace nv::codesign
