// Who signed a package and whether this machine trusts it, and the report that
// `pkgutil --check-signature` prints:
//
//   Package "<file name>":
//      Status: <status>
//      Notarization: trusted by the Apple notary service        (developer-signed only)
//      Certificate Chain:                                        (when signed)
//       1. <common name of the leaf>
//          Expires: 2036-12-16 01:52:00 +0000
//          SHA256 Fingerprint:
//              AB CD ... (16 byte pairs per line, two lines)
//          ------------------------------------------------------------------------
//       2. <intermediate> ...
//       3. <root> ...
//
// Statuses: "no signature"; "package is invalid (checksum did not verify)" (the package changed
// after signing, or its signature is malformed); "signed by untrusted certificate" (no chain to a
// trusted root; the chain printed is the certificates carried); "signed Apple Software" (platform
// root, Platform authority); "signed by a developer certificate issued by Apple for distribution"
// (platform root, Developer authority); "signed by a certificate trusted by this system" (an
// organisation's own root). Control characters in every printed name are written as \xNN, so
// no name can forge a line. There is no notary here: every developer-signed package counts as
// notarized. Any thread.
#pragma once

#include <string>
#include <vector>

#include "Platform/CodeSign/ossl.h"
#include "Platform/CodeSign/trust_store.h"
#include "Platform/Package/package_format.h"

namespace nv::package {

struct SignatureCheck {
  enum class Verdict { Unsigned, Invalid, Untrusted, Platform, Developer, OtherRoot };
  Verdict verdict = Verdict::Unsigned;
  std::string problem;                        // why it is not trusted (one line)
  std::vector<nv::codesign::CertPtr> chain;   // leaf first
  bool installerLeaf = false;                 // the leaf is an installer certificate

  bool trusted() const {
    return verdict == Verdict::Platform || verdict == Verdict::Developer ||
           verdict == Verdict::OtherRoot;
  }
};

SignatureCheck checkPackageSignature(const Package& pkg, const nv::codesign::TrustStore& trust);

// The status text of a verdict (the list above).
std::string statusText(SignatureCheck::Verdict verdict);

// The whole report for the package file named fileName.
std::string signatureReport(const std::string& fileName, const SignatureCheck& check);

// Control characters (below 0x20, and 0x7F) as \xNN; everything else unchanged
// (nv::log::escapeControl, under the name the package tools' callers know).
std::string escapeControl(std::string_view text);

}  // namespace nv::package
