/*
 * Builds and stores a three-level certificate tree: a self-signed root, marked intermediates and
 * signing leaves. The create functions share one path: generate a key, build the name, let
 * makeCert fill in the common parts, add the extensions for that level, and sign last. Failures
 * yield empty objects, which isUsable detects and the save functions refuse. ensureDevelopmentPki
 * works from the root down, loading what is on disk and making again whatever is unusable or was
 * issued by a replaced parent.
 */
#include "Platform/CodeSign/pki.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

namespace nv::codesign {
namespace {

constexpr std::string_view kPlatformMarker = "platform";
constexpr std::string_view kDeveloperMarker = "developer";

using NameFree = OsslFree<&X509_NAME_free>;
using ExtFree = OsslFree<&X509_EXTENSION_free>;
using ObjFree = OsslFree<&ASN1_OBJECT_free>;
using OctetFree = OsslFree<&ASN1_OCTET_STRING_free>;
using Utf8Free = OsslFree<&ASN1_UTF8STRING_free>;

// An empty value counts as success and adds nothing, which is how roots and intermediates end up
// with a common name only. The -1 and 0 append the value as a separate component, so the order of
// calls is the order in the name.
bool addEntry(X509_NAME* name, int nid, std::string_view value) {
  if (value.empty()) return true;
  return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates: the subject key identifier is computed
  // from cert, the authority key identifier is copied from issuer. For a self-signed certificate
  // the two are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so the local extension is still freed here.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// DER of a UTF8String holding the marker text: the extension's value.
std::string markerDer(std::string_view text) {
  std::unique_ptr<ASN1_UTF8STRING, Utf8Free> s(ASN1_UTF8STRING_new());
  if (!s || ASN1_STRING_set(s.get(), text.data(), static_cast<int>(text.size())) != 1) return {};
  // With a null pointer i2d allocates the buffer itself, so it must be freed with OPENSSL_free.
  // For "platform" the result is ten bytes: tag 0x0C, length 0x08 and the eight letters.
  unsigned char* der = nullptr;
  int size = i2d_ASN1_UTF8STRING(s.get(), &der);
  if (size <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

bool addMarker(X509* cert, AuthorityKind kind) {
  std::unique_ptr<ASN1_OBJECT, ObjFree> oid(OBJ_txt2obj(kAuthorityMarkerOid, 1));
  // The marker is wrapped twice: the text as a DER UTF8String, and that DER as the octet string
  // each extension value is. authorityKind compares the inner bytes, so both sides must go through
  // markerDer.
  std::string der = markerDer(kind == AuthorityKind::Platform ? kPlatformMarker : kDeveloperMarker);
  std::unique_ptr<ASN1_OCTET_STRING, OctetFree> value(ASN1_OCTET_STRING_new());
  if (!oid || der.empty() || !value ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<int>(der.size())) != 1) {
    return false;
  }
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// An unsigned certificate for key, named subject, issued by issuerCert (itself when null).
CertPtr makeCert(EVP_PKEY* key, X509_NAME* subject, X509* issuerCert, int validDays) {
  CertPtr cert(X509_new());
  // Version numbers are stored from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  // 159-bit random serial: positive and unique enough for a private PKI.
  unsigned char serial[20];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit, for example 0xF3 to 0x73, keeps the encoded integer within 20 bytes;
  // with the bit set DER would need a leading zero byte to keep it positive.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, OsslFree<&BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return nullptr;
  }
  // Valid from an hour ago, so clocks a little apart still accept a fresh certificate.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), validDays, 0, nullptr) == nullptr) {
    return nullptr;
  }
  X509* issuer = issuerCert != nullptr ? issuerCert : cert.get();
  // The public key has to be in place before the extensions below, because "hash" derives the
  // subject key identifier from it.
  if (X509_set_subject_name(cert.get(), subject) != 1 ||
      X509_set_issuer_name(
          cert.get(), issuerCert != nullptr ? X509_get_subject_name(issuerCert) : subject) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  if (!addExt(cert.get(), issuer, NID_subject_key_identifier, "hash")) return nullptr;
  // A root skips this, having no issuer above it. With "keyid:always" the call fails if the issuer
  // has no subject key identifier; those made here do, since this function adds one to each
  // certificate.
  if (issuerCert != nullptr &&
      !addExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always")) {
    return nullptr;
  }
  return cert;
}

// The signature covers the names, key and extensions, so this must be the last step; an extension
// added afterwards would make the signature invalid.
bool signCert(X509* cert, EVP_PKEY* issuerKey) {
  return X509_sign(cert, issuerKey, EVP_sha256()) > 0;
}

std::unique_ptr<X509_NAME, NameFree> makeName(std::string_view cn, std::string_view o,
                                              std::string_view ou) {
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (!name || !addEntry(name.get(), NID_commonName, cn) ||
      !addEntry(name.get(), NID_organizationalUnitName, ou) ||
      !addEntry(name.get(), NID_organizationName, o)) {
    return nullptr;
  }
  return name;
}

bool isUsable(const CertificateAuthority& ca) { return ca.cert && ca.key; }
bool isUsable(const Identity& id) { return id.cert && id.key; }

}  // namespace

KeyPtr generateKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) ERR_clear_error();
  return key;
}

// A null issuer makes makeCert use the subject as issuer name too, and signing with the
// certificate's own key completes the self-signed root. ca is filled only after each step has
// succeeded, so a failure never returns a certificate without its key.
CertificateAuthority createRoot(std::string_view commonName, int validDays) {
  CertificateAuthority ca;
  KeyPtr key = generateKey();
  auto name = makeName(commonName, {}, {});
  if (!key || !name) return ca;
  CertPtr cert = makeCert(key.get(), name.get(), nullptr, validDays);
  if (!cert || !addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !signCert(cert.get(), key.get())) {
    return ca;
  }
  ca.cert = std::move(cert);
  ca.key = std::move(key);
  return ca;
}

CertificateAuthority createIntermediate(const CertificateAuthority& issuer,
                                        std::string_view commonName, AuthorityKind kind,
                                        int validDays) {
  CertificateAuthority ca;
  if (!isUsable(issuer)) return ca;
  KeyPtr key = generateKey();
  auto name = makeName(commonName, {}, {});
  if (!key || !name) return ca;
  CertPtr cert = makeCert(key.get(), name.get(), issuer.cert.get(), validDays);
  // The pathlen:0 constraint lets this authority issue leaves but no further authorities. The root
  // has no such limit, since intermediates must fit below it.
  if (!cert ||
      !addExt(cert.get(), issuer.cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExt(cert.get(), issuer.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addMarker(cert.get(), kind) || !signCert(cert.get(), issuer.key.get())) {
    return ca;
  }
  ca.cert = std::move(cert);
  ca.key = std::move(key);
  return ca;
}

Identity createLeaf(const CertificateAuthority& issuer, std::string_view commonName,
                    std::string_view organization, std::string_view team, int validDays) {
  Identity id;
  if (!isUsable(issuer)) return id;
  KeyPtr key = generateKey();
  auto name = makeName(commonName, organization, team);
  if (!key || !name) return id;
  CertPtr cert = makeCert(key.get(), name.get(), issuer.cert.get(), validDays);
  // CA:FALSE together with digitalSignature alone means a leaf can sign code but not certificates.
  // createInstallerLeaf later replaces the extended usage set here, so that extension must stay
  // separate from the others.
  if (!cert || !addExt(cert.get(), issuer.cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), issuer.cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(cert.get(), issuer.cert.get(), NID_ext_key_usage, "critical,codeSigning") ||
      !signCert(cert.get(), issuer.key.get())) {
    return id;
  }
  id.cert = std::move(cert);
  id.key = std::move(key);
  // The chain takes a counted reference rather than a copy, so the identity stays valid after the
  // issuer object is destroyed.
  id.chain.push_back(shareCert(issuer.cert.get()));
  return id;
}

// For name "Example" and team "T1" this gives "Developer ID Application: Example (T1)".
// ensureDevelopmentPki compares the whole text to decide whether a stored leaf still fits, so a
// change of format causes stored leaves to be issued again.
std::string developerApplicationName(std::string_view name, std::string_view team) {
  return "Developer ID Application: " + std::string(name) + " (" + std::string(team) + ")";
}

std::string developerInstallerName(std::string_view name, std::string_view team) {
  return "Developer ID Installer: " + std::string(name) + " (" + std::string(team) + ")";
}

std::optional<AuthorityKind> authorityKind(const X509* cert) {
  std::unique_ptr<ASN1_OBJECT, ObjFree> oid(OBJ_txt2obj(kAuthorityMarkerOid, 1));
  if (!oid || cert == nullptr) return std::nullopt;
  // The search starts before the first extension; the second search below starts after the hit, so
  // it finds only a further marker.
  int index = X509_get_ext_by_OBJ(cert, oid.get(), -1);
  if (index < 0) return std::nullopt;
  // Two markers make the certificate ambiguous: accept none.
  if (X509_get_ext_by_OBJ(cert, oid.get(), index) >= 0) return std::nullopt;
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, index));
  std::string_view der(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(ASN1_STRING_length(value)));
  // The comparison is exact on the DER bytes: another string type, other letter case or extra
  // trailing bytes give no kind at all.
  if (der == markerDer(kPlatformMarker)) return AuthorityKind::Platform;
  if (der == markerDer(kDeveloperMarker)) return AuthorityKind::Developer;
  return std::nullopt;
}

bool saveAuthority(const CertificateAuthority& ca, const std::filesystem::path& dir) {
  // The key is written before the certificate and the first failure stops the rest. If only the
  // new key reaches the disk beside an old certificate, loadAuthority finds that they do not match
  // and treats the pair as absent.
  return isUsable(ca) && writeKeyPem(dir / "key.pem", ca.key.get()) &&
         writeCertsPem(dir / "cert.pem", {ca.cert.get()});
}

CertificateAuthority loadAuthority(const std::filesystem::path& dir) {
  CertificateAuthority ca;
  std::vector<CertPtr> certs = loadCertsPem(dir / "cert.pem");
  KeyPtr key = loadKeyPem(dir / "key.pem");
  // Exactly one certificate is accepted, and it must belong to the key. Anything else gives an
  // empty authority, which ensureDevelopmentPki takes as a request to make a new one.
  if (certs.size() != 1 || !key || X509_check_private_key(certs[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return ca;
  }
  ca.cert = std::move(certs[0]);
  ca.key = std::move(key);
  return ca;
}

bool saveIdentity(const Identity& id, const std::filesystem::path& dir) {
  if (!isUsable(id)) return false;
  std::vector<X509*> chain;
  // These are borrowed pointers; id keeps ownership and outlives the write.
  for (const CertPtr& c : id.chain) chain.push_back(c.get());
  return writeKeyPem(dir / "key.pem", id.key.get()) &&
         writeCertsPem(dir / "cert.pem", {id.cert.get()}) &&
         writeCertsPem(dir / "chain.pem", chain);
}

Identity loadIdentity(const std::filesystem::path& dir) {
  Identity id;
  // An identity keeps its leaf and key under the same file names as an authority, so the same
  // loader checks that they match. A missing chain.pem only leaves the chain empty and does not
  // fail the load.
  CertificateAuthority leaf = loadAuthority(dir);
  if (!isUsable(leaf)) return id;
  id.cert = std::move(leaf.cert);
  id.key = std::move(leaf.key);
  id.chain = loadCertsPem(dir / "chain.pem");
  return id;
}

// If only developer-ca is missing, for example, the root, platform-ca and platform parts are kept,
// while developer-ca and both leaves below it are made again.
bool ensureDevelopmentPki(const std::filesystem::path& dir, std::string_view team,
                          std::string_view developerName) {
  // A part made afresh invalidates everything it issued, so freshness cascades downwards.
  CertificateAuthority root = loadAuthority(dir / "root");
  bool freshRoot = !isUsable(root);
  if (freshRoot) {
    root = createRoot("Nuvro Platform Root CA");
    if (!saveAuthority(root, dir / "root")) return false;
  }
  auto ensureCa = [&](const char* sub, std::string_view cn, AuthorityKind kind, bool* fresh) {
    // After a new root the stored authority is not even loaded: it would look usable, but its
    // signature comes from the old root's key.
    CertificateAuthority ca = freshRoot ? CertificateAuthority{} : loadAuthority(dir / sub);
    *fresh = !isUsable(ca);
    if (*fresh) {
      ca = createIntermediate(root, cn, kind);
      // An empty authority reports the failure, whether creation or writing failed, and the
      // isUsable check after both calls picks it up.
      if (!saveAuthority(ca, dir / sub)) return CertificateAuthority{};
    }
    return ca;
  };
  auto ensureLeaf = [&](const char* sub, const CertificateAuthority& ca, bool freshCa,
                        std::string_view cn, std::string_view org, std::string_view ou) {
    // Kept only while it still names the requested signer (the team may have changed).
    Identity kept = freshCa ? Identity{} : loadIdentity(dir / sub);
    // Only the common name is compared, which is enough for developer leaves because it contains
    // both the name and the team that also fill O and OU.
    if (isUsable(kept) && commonName(kept.cert.get()) == cn) return true;
    return saveIdentity(createLeaf(ca, cn, org, ou), dir / sub);
  };
  bool freshPlatform = false;
  bool freshDeveloper = false;
  CertificateAuthority platformCa = ensureCa("platform-ca", "Nuvro Platform Software Signing CA",
                                             AuthorityKind::Platform, &freshPlatform);
  CertificateAuthority developerCa =
      ensureCa("developer-ca", "Developer ID Certification Authority", AuthorityKind::Developer,
               &freshDeveloper);
  // This check comes before any leaf is touched, so a failed authority leaves the stored leaves
  // unchanged.
  if (!isUsable(platformCa) || !isUsable(developerCa)) return false;
  // The leaves are handled in order and the first failure skips the rest; parts already written
  // stay and are reused by the next call. The installer leaf made here carries the code signing
  // usage only, and ensureInstallerIdentity replaces it with one that also has the package usage.
  return ensureLeaf("platform", platformCa, freshPlatform, "Nuvro Platform Software Signing",
                    "Nuvro Platform", {}) &&
         ensureLeaf("developer", developerCa, freshDeveloper,
                    developerApplicationName(developerName, team), developerName, team) &&
         ensureLeaf("installer", developerCa, freshDeveloper,
                    developerInstallerName(developerName, team), developerName, team);
}

}  // namespace nv::codesign
