/*
 * Issues, recognises and keeps on disk certificates whose extended key usage names both code
 * signing and package signing. Creation takes a finished leaf from createLeaf, swaps its usage
 * list and signs it again. The disk routine tries the stored identity first, judging it by usage
 * and common name, and falls back to creation below the stored developer authority.
 */
#include "Platform/CodeSign/installer_identity.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace nv::codesign {
namespace {

using EkuFree = OsslFree<&EXTENDED_KEY_USAGE_free>;
using ObjFree = OsslFree<&ASN1_OBJECT_free>;

bool addUsage(X509* cert) {
  std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(sk_ASN1_OBJECT_new_null());
  std::unique_ptr<ASN1_OBJECT, ObjFree> codeSigning(OBJ_nid2obj(NID_code_sign) != nullptr
                                                        ? OBJ_dup(OBJ_nid2obj(NID_code_sign))
                                                        : nullptr);
  std::unique_ptr<ASN1_OBJECT, ObjFree> packages(OBJ_txt2obj(kPackageSigningUsageOid, 1));
  if (!eku || !codeSigning || !packages) return false;
  // A successful push hands the object to the stack, so the pointer is released only afterwards:
  // released earlier it would leak when the push fails, and kept it would be freed twice.
  if (sk_ASN1_OBJECT_push(eku.get(), codeSigning.get()) <= 0) return false;
  codeSigning.release();
  if (sk_ASN1_OBJECT_push(eku.get(), packages.get()) <= 0) return false;
  packages.release();
  return X509_add1_ext_i2d(cert, NID_ext_key_usage, eku.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

Identity createInstallerLeaf(const CertificateAuthority& issuer, std::string_view name,
                             std::string_view team, int validDays) {
  // An ordinary leaf, then its usage list replaced by one naming both usages, and signed again.
  Identity id = createLeaf(issuer, developerInstallerName(name, team), name, team, validDays);
  if (!id.cert) return id;
  int index = X509_get_ext_by_NID(id.cert.get(), NID_ext_key_usage, -1);
  // The old list has to go first, since X509V3_ADD_DEFAULT fails when the extension already
  // exists. The signature made by createLeaf covers the old list, hence the second signing below.
  if (index >= 0) X509_EXTENSION_free(X509_delete_ext(id.cert.get(), index));
  if (!addUsage(id.cert.get()) || X509_sign(id.cert.get(), issuer.key.get(), EVP_sha256()) <= 0) {
    ERR_clear_error();
    return Identity{};
  }
  return id;
}

bool isInstallerCertificate(const X509* cert) {
  if (cert == nullptr) return false;
  std::unique_ptr<ASN1_OBJECT, ObjFree> wanted(OBJ_txt2obj(kPackageSigningUsageOid, 1));
  int critical = 0;
  std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)));
  ERR_clear_error();
  if (!wanted || !eku) return false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    if (OBJ_cmp(sk_ASN1_OBJECT_value(eku.get(), i), wanted.get()) == 0) return true;
  }
  return false;
}

bool ensureInstallerIdentity(const std::filesystem::path& dir, std::string_view team,
                             std::string_view developerName) {
  Identity kept = loadIdentity(dir / "installer");
  // ensureDevelopmentPki can fill the same folder with a leaf of this very name but only the code
  // signing usage, so the name alone would not show that it needs replacing.
  if (kept.cert && isInstallerCertificate(kept.cert.get()) &&
      commonName(kept.cert.get()) == developerInstallerName(developerName, team)) {
    return true;
  }
  CertificateAuthority ca = loadAuthority(dir / "developer-ca");
  if (!ca.cert || !ca.key) return false;
  return saveIdentity(createInstallerLeaf(ca, developerName, team), dir / "installer");
}

}  // namespace nv::codesign
