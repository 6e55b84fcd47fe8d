/*
 * Turns a package already read into memory and the machine's trust store into one verdict, then
 * renders it as text. checkPackageSignature fills a SignatureCheck; signatureReport works from
 * that and the file name alone, so a caller can also fill one in itself. The chain is kept leaf
 * first, because the leaf is taken from position 0 and the report numbers it 1.
 */
#include "Platform/Package/package_trust.h"

#include <openssl/asn1.h>

#include <cstdio>
#include <ctime>

#include "Platform/CodeSign/code.h"
#include "Platform/CodeSign/installer_identity.h"
#include "Platform/Log/control_escape.h"

namespace nv::package {
namespace {

namespace cs = nv::codesign;

// ASN1_TIME_to_tm yields UTC, so the +0000 offset can be a fixed part of the format. A date it
// cannot convert prints as "unknown".
std::string expiry(const X509* cert) {
  tm t{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t) != 1) return "unknown";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &t);
  return buf;
}

// Steps through the hex text 32 digits at a time, two digits to a pair: 64 digits give lines
// starting at digits 0 and 32, with 16 pairs each. An empty text gives no lines.
std::string fingerprintLines(const X509* cert) {
  std::string hex = cs::fingerprintSha256(cert);
  std::string out;
  for (size_t line = 0; line < hex.size(); line += 32) {
    out += "           ";
    for (size_t i = line; i < line + 32 && i + 1 < hex.size(); i += 2) {
      if (i != line) out += ' ';
      out += hex.substr(i, 2);
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::string escapeControl(std::string_view text) { return nv::log::escapeControl(text); }

SignatureCheck checkPackageSignature(const Package& pkg, const cs::TrustStore& trust) {
  SignatureCheck check;
  if (pkg.signature.empty()) {
    check.problem = "the package is not signed";
    return check;
  }
  cs::SigningInfo info;
  std::string description;
  cs::OSStatus status =
      cs::checkSignature(pkg.signature, pkg.digest, nullptr, trust, &description, &info);
  for (cs::CertPtr& cert : info.certificates) check.chain.push_back(std::move(cert));
  // A good signature made for another package id must not pass. Changing status before the verdict
  // is chosen sends the mismatch down the Invalid branch, which also drops the chain collected
  // above.
  if (status == cs::kStatusOk && info.directory.identifier != pkg.manifest.identifier) {
    status = cs::kStatusSignatureFailed;
    description = "signed for \"" + info.directory.identifier + "\", not \"" +
                  pkg.manifest.identifier + "\"";
  }
  if (status == cs::kStatusSignatureUntrusted) {
    check.verdict = SignatureCheck::Verdict::Untrusted;
    check.problem = description;
    // The certificates as carried, the signer first, as a chain reads.
    cs::SignatureContents contents;
    // The signer is pushed first and then skipped among the carried certificates, so it is not
    // listed twice. If the signature cannot be opened, the chain collected above stays.
    if (cs::openSignature(pkg.signature, &contents, nullptr) == cs::kStatusOk) {
      check.chain.clear();
      check.chain.push_back(std::move(contents.signer));
      for (cs::CertPtr& cert : contents.certificates) {
        if (X509_cmp(cert.get(), check.chain[0].get()) != 0) check.chain.push_back(std::move(cert));
      }
    }
  } else if (status != cs::kStatusOk) {
    check.verdict = SignatureCheck::Verdict::Invalid;
    check.problem = description;
    // Without a chain the report ends after its status and installerLeaf stays false.
    check.chain.clear();
  } else if (info.facts.anchorApple) {
    check.verdict = SignatureCheck::Verdict::Platform;
  } else if (info.facts.anchorAppleGeneric) {
    check.verdict = SignatureCheck::Verdict::Developer;
  } else {
    check.verdict = SignatureCheck::Verdict::OtherRoot;
  }
  // Runs after the branches because the untrusted one may have rebuilt the chain. The flag does
  // not change the verdict.
  if (!check.chain.empty()) check.installerLeaf = cs::isInstallerCertificate(check.chain[0].get());
  return check;
}

std::string statusText(SignatureCheck::Verdict verdict) {
  switch (verdict) {
    case SignatureCheck::Verdict::Unsigned: return "no signature";
    case SignatureCheck::Verdict::Invalid: return "package is invalid (checksum did not verify)";
    case SignatureCheck::Verdict::Untrusted: return "signed by untrusted certificate";
    case SignatureCheck::Verdict::Platform: return "signed Apple Software";
    case SignatureCheck::Verdict::Developer:
      return "signed by a developer certificate issued by Apple for distribution";
    case SignatureCheck::Verdict::OtherRoot: return "signed by a certificate trusted by this system";
  }
  return "no signature";
}

std::string signatureReport(const std::string& fileName, const SignatureCheck& check) {
  std::string out = "Package \"" + nv::log::escapeControl(fileName) + "\":\n";
  out += "   Status: " + statusText(check.verdict) + "\n";
  if (check.verdict == SignatureCheck::Verdict::Developer) {
    out += "   Notarization: trusted by the Apple notary service\n";
  }
  if (check.chain.empty()) return out + "\n";
  out += "   Certificate Chain:\n";
  int n = 1;
  for (const cs::CertPtr& cert : check.chain) {
    out += "    " + std::to_string(n++) + ". " + nv::log::escapeControl(cs::commonName(cert.get())) + "\n";
    out += "       Expires: " + expiry(cert.get()) + "\n";
    out += "       SHA256 Fingerprint:\n";
    out += fingerprintLines(cert.get());
    out += "       " + std::string(72, '-') + "\n";
  }
  return out + "\n";
}

}  // namespace nv::package
