/*
 * Loads the installed certificates from three folders and decides whether a signing certificate
 * chains up to one of the roots. evaluate() hands the platform and other roots to OpenSSL as
 * anchors, then records which set the chain ended in and what kind of authority issued the leaf.
 * The two anchor tests read just that record. The authorities folder takes no part in evaluate(),
 * so intermediates have to come with the signature.
 */
#include "Platform/CodeSign/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "Platform/SysRoot/sysroot.h"

namespace nv::codesign {
namespace {

// A folder that is missing or cannot be opened yields no certificates rather than an error.
// Directory order is unspecified, so the paths are sorted; callers that take the first root or
// list authorities rely on that order.
void loadFolder(const std::filesystem::path& dir, std::vector<CertPtr>* out) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".pem" && entry.is_regular_file(ec))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    for (CertPtr& cert : loadCertsPem(file)) out->push_back(std::move(cert));
  }
}

// Compares the certificates themselves, not pointers, since the same certificate may be held as
// separate objects.
bool contains(const std::vector<CertPtr>& certs, const X509* cert) {
  return std::any_of(certs.begin(), certs.end(),
                     [cert](const CertPtr& c) { return X509_cmp(c.get(), cert) == 0; });
}

}  // namespace

// Three certificates means leaf, issuing authority and root. Whatever passes here also passes
// anchorAppleGeneric(), which accepts any authority kind.
bool TrustedChain::anchorApple() const {
  return platformRoot && chain.size() == 3 && authority == AuthorityKind::Platform;
}

bool TrustedChain::anchorAppleGeneric() const {
  return platformRoot && chain.size() == 3 && authority.has_value();
}

std::filesystem::path TrustStore::defaultDir() { return nv::sysroot::resolve("/etc/nuvro-trust"); }

TrustStore TrustStore::load(const std::filesystem::path& dir) {
  TrustStore store;
  loadFolder(dir / "platform", &store.platform_);
  loadFolder(dir / "roots", &store.other_);
  loadFolder(dir / "authorities", &store.authorities_);
  return store;
}

std::optional<TrustedChain> TrustStore::evaluate(X509* leaf, const std::vector<X509*>& untrusted,
                                                 std::string* error) const {
  auto fail = [error](std::string text) -> std::optional<TrustedChain> {
    if (error != nullptr) *error = std::move(text);
    ERR_clear_error();
    return std::nullopt;
  };
  if (leaf == nullptr) return fail("no signing certificate");
  // Both tests are needed: without the extension, OpenSSL reports all usages as allowed, so the
  // second test alone would let such a certificate through.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
    return fail("not a code signing certificate");
  }
  std::unique_ptr<X509_STORE, OsslFree<&X509_STORE_free>> store(X509_STORE_new());
  CertStackView chainIn(sk_X509_new_null());
  if (!store || !chainIn) return fail("out of memory");
  for (const auto* set : {&platform_, &other_}) {
    for (const CertPtr& root : *set) {
      // A root that cannot be added is skipped and its error cleared, so one bad entry does not
      // stop the evaluation.
      if (X509_STORE_add_cert(store.get(), root.get()) != 1) ERR_clear_error();
    }
  }
  for (X509* cert : untrusted) {
    if (sk_X509_push(chainIn.get(), cert) <= 0) return fail("out of memory");
  }
  std::unique_ptr<X509_STORE_CTX, OsslFree<&X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chainIn.get()) != 1) {
    return fail("out of memory");
  }
  // No verification time is set, so validity dates are judged against the current time, and a
  // chain that passes today fails once one of its certificates expires.
  if (X509_verify_cert(ctx.get()) != 1) {
    return fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  CertStackOwner verified(X509_STORE_CTX_get1_chain(ctx.get()));
  TrustedChain out;
  for (int i = 0; verified && i < sk_X509_num(verified.get()); ++i) {
    out.chain.push_back(shareCert(sk_X509_value(verified.get(), i)));
  }
  if (out.chain.empty()) return fail("empty chain");
  // The chain runs from leaf to root. Ending at a root from the roots folder still succeeds, but
  // platformRoot stays false and neither anchor test holds.
  out.platformRoot = contains(platform_, out.chain.back().get());
  // Index 1 is the leaf's direct issuer. For any other chain length the authority stays empty.
  if (out.chain.size() == 3) out.authority = authorityKind(out.chain[1].get());
  return out;
}

// Naming the file by fingerprint makes a repeated install write the same file again and keeps
// different certificates apart. The subfolder names and the .pem ending must match what load() and
// loadFolder() look for.
bool installTrusted(X509* cert, TrustFolder folder, const std::filesystem::path& dir) {
  if (cert == nullptr) return false;
  std::string name = fingerprintSha256(cert);
  if (name.empty()) return false;
  const char* sub = folder == TrustFolder::Platform ? "platform"
                    : folder == TrustFolder::Roots  ? "roots"
                                                    : "authorities";
  return writeCertsPem(dir / sub / (name + ".pem"), {cert});
}

bool installTrustedRoot(X509* root, bool platform, const std::filesystem::path& dir) {
  return installTrusted(root, platform ? TrustFolder::Platform : TrustFolder::Roots, dir);
}

}  // namespace nv::codesign
