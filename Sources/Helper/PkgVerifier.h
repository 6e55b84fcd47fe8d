// Proves that a staged package is the maker's own before it is installed as root: pkgutil
// --check-signature prints the signature's status, notarization and certificate chain; the text
// is parsed, then checked in a fixed order (signed, Developer ID status, notarized, three
// certificates, a Developer ID Installer leaf of the maker's team, a known intermediate, the
// known root). The first failing check names the reason the app is told; its detail goes only to
// the install log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/ProcessRunner.h"
#include "Helper/helper_results.h"

namespace nv::helper {

inline constexpr std::string_view kSignedStatus =
    "signed by a developer certificate issued by Apple for distribution";
inline constexpr std::string_view kNotarized = "trusted by the Apple notary service";
inline constexpr std::string_view kInstallerCN = "Developer ID Installer: ";

// The fingerprints a chain must show (64 upper-case hexadecimal digits). The defaults are the
// published fingerprints of the platform vendor's two Developer ID intermediates and its root;
// tests and development systems set their own (settings below), so no test key is trusted by
// a default build.
struct TrustAnchors {
  std::string caG2;
  std::string caG1;
  std::string rootCA;

  // From the trust settings (environment, else <sysroot>/etc/nuvro-trust/settings.json):
  // NUVRO_PKG_CA_G2 / "pkg_ca_g2", NUVRO_PKG_CA_G1 / "pkg_ca_g1",
  // NUVRO_PKG_ROOT_CA / "pkg_root_ca"; values may carry colons, blanks and lower case.
  static TrustAnchors fromSettings();
};

inline constexpr std::string_view kDefaultCA_G2 =
    "F16CD3C54C7F83CEA4BF1A3E6A0819C8AAA8E4A1528FD144715F350643D2DF3A";
inline constexpr std::string_view kDefaultCA_G1 =
    "7AFC9D01A62F03A2DE9637936D4AFE68090D2DE18D03F29C88CFB0B1BA63587F";
inline constexpr std::string_view kDefaultROOT_CA =
    "B0B1730ECBC7FF4505142C49F1295E6EDA6BCAED7E2C68C5BE91B5A11001F024";

struct NuvroPkgCert {
  int64_t position = 0;
  std::string commonName;
  std::string sha256;
  bool operator==(const NuvroPkgCert&) const = default;
};

struct NuvroPkgSignature {
  std::string status;
  std::string notarization;
  std::vector<NuvroPkgCert> chain;
  bool operator==(const NuvroPkgSignature&) const = default;
};

struct NuvroPkgTrust {
  bool trusted = false;
  std::string leaf;  // trusted: the leaf's common name
  NuvroPkgDistrust reason = NuvroPkgDistrust::unreadable;
  std::string detail;
  bool operator==(const NuvroPkgTrust&) const = default;

  static NuvroPkgTrust ok(std::string leaf) { return {true, std::move(leaf), {}, {}}; }
  static NuvroPkgTrust distrusted(NuvroPkgDistrust reason, std::string detail) {
    return {false, {}, reason, std::move(detail)};
  }
};

// Never fails: unrecognised text leaves fields empty.
NuvroPkgSignature nuvroParsePkgSignature(std::string_view output);
NuvroPkgTrust nuvroCheckPkgTrust(const NuvroPkgSignature& signature, std::string_view teamID,
                                 const TrustAnchors& anchors);

class PkgVerifier {
 public:
  PkgVerifier(std::shared_ptr<ProcessRunner> runner, TrustAnchors anchors)
      : runner_(std::move(runner)), anchors_(std::move(anchors)) {}
  NuvroPkgTrust verify(const std::string& pkgPath, std::string_view teamID) const;

 private:
  std::shared_ptr<ProcessRunner> runner_;
  TrustAnchors anchors_;
};

}  // namespace nv::helper
