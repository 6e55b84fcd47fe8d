/*
 * Turns the text printed by pkgutil --check-signature into a verdict on a package.
 * PkgVerifier::verify runs the tool, nuvroParsePkgSignature folds its lines into a status, a
 * notarization and a certificate chain, and nuvroCheckPkgTrust compares these with fixed phrases,
 * the team and the anchors. The parser judges nothing: a field it could not read stays empty, and
 * the check turns that into a distrust reason. Fingerprints are compared as plain strings, so both
 * sides must be in upper case without separators.
 */
#include "Helper/PkgVerifier.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "Platform/CodeSign/settings.h"
#include "Platform/SysRoot/text_trim.h"

namespace nv::helper {

namespace {

// pkgutil's output is read line by line; within a line only spaces and tabs pad the fields.
std::string_view trimBlanks(std::string_view s) { return nv::text::trim(s, nv::text::kBlanks); }

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper on a negative char, as any byte above 127 is where char is signed,
  // is undefined.
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "N. name": the position N - 1 and the name, when N is a decimal of at least 1 and text follows.
bool numberedLine(std::string_view line, int64_t* position, std::string_view* name) {
  const size_t dot = line.find('.');
  if (dot == std::string_view::npos || dot + 1 >= line.size()) return false;
  // from_chars takes no plus sign, so one is dropped here: "+2. Name" reads as position 1.
  std::string_view digits = line.substr(0, dot);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The number must fill everything before the dot: "1a. x" stops early at the letter, and a
  // number too large for int64_t comes back as an error in ec.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || n < 1) {
    return false;
  }
  *position = n - 1;
  *name = trimBlanks(line.substr(dot + 1));
  return true;
}

// An anchor that is empty (a setting without digits) matches nothing, not an unread fingerprint.
bool matchesAnchor(const std::string& fingerprint, const std::string& anchor) {
  return !anchor.empty() && fingerprint == anchor;
}

std::string orNone(const std::string& s) { return s.empty() ? "<none>" : s; }

// A setting that is present replaces the default even when nothing is left of it after
// normalising; matchesAnchor then lets that anchor match no certificate.
std::string anchorSetting(const char* env, const char* key, std::string_view fallback) {
  if (auto v = nv::codesign::settings::lookup(env, key)) {
    return nv::codesign::settings::normaliseFingerprint(*v);
  }
  return std::string(fallback);
}

}  // namespace

TrustAnchors TrustAnchors::fromSettings() {
  // The order is that of the struct's members. All three are strings, so a swapped pair would
  // still compile and move a fingerprint to the wrong role.
  return {anchorSetting("NUVRO_PKG_CA_G2", "pkg_ca_g2", kDefaultCA_G2),
          anchorSetting("NUVRO_PKG_CA_G1", "pkg_ca_g1", kDefaultCA_G1),
          anchorSetting("NUVRO_PKG_ROOT_CA", "pkg_root_ca", kDefaultROOT_CA)};
}

// Walks the text once, keeping one open certificate entry that later fingerprint lines add to. An
// entry joins the chain when the next numbered line, or the end of the text, closes it.
NuvroPkgSignature nuvroParsePkgSignature(std::string_view output) {
  NuvroPkgSignature sig;
  int64_t position = -1;
  std::string name;
  std::string fingerprint;
  bool inFingerprint = false;
  auto closeEntry = [&] {
    // An entry without a fingerprint is still added, with an empty sha256 that no anchor matches,
    // so the chain keeps its length and order.
    if (position >= 0 && !name.empty()) sig.chain.push_back({position, name, upper(fingerprint)});
    position = -1;
    name.clear();
    fingerprint.clear();
    inFingerprint = false;
  };
  size_t start = 0;
  for (;;) {
    const size_t end = output.find('\n', start);
    const std::string_view line =
        trimBlanks(output.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                      : end - start));
    int64_t n = 0;
    std::string_view certName;
    if (numberedLine(line, &n, &certName)) {
      closeEntry();
      position = n;
      name = std::string(certName);
    } else if (startsWith(line, "Status:")) {
      // 7 is the length of "Status:", as 13 below is that of "Notarization:".
      sig.status = std::string(trimBlanks(line.substr(7)));
    } else if (startsWith(line, "Notarization:")) {
      sig.notarization = std::string(trimBlanks(line.substr(13)));
    } else if (startsWith(line, "SHA256 Fingerprint:")) {
      // Only the lines after this heading are collected; they may split the digits over several
      // rows.
      inFingerprint = true;
    } else if (startsWith(line, "Expires:")) {
      // nothing
    } else if (startsWith(line, "---")) {
      inFingerprint = false;
    } else if (inFingerprint) {
      std::string digits;
      bool hex = true;
      // Blanks between byte pairs are dropped, so the rows "AB CD" and "EF 01" join to "ABCDEF01".
      // One other character rejects the whole line and ends the fingerprint, leaving what was
      // gathered before.
      for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) continue;
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
          hex = false;
          break;
        }
        digits.push_back(c);
      }
      if (hex) {
        fingerprint += digits;
      } else {
        inFingerprint = false;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // No numbered line follows the last certificate, so it has to be closed here or the chain would
  // lack it.
  closeEntry();
  return sig;
}

NuvroPkgTrust nuvroCheckPkgTrust(const NuvroPkgSignature& sig, std::string_view teamID,
                                 const TrustAnchors& anchors) {
  using D = NuvroPkgDistrust;
  // A missing status counts as unsigned, so unrecognised output fails at the first check.
  if (sig.status.empty() || lower(sig.status).find("no signature") != std::string::npos) {
    return NuvroPkgTrust::distrusted(D::unsigned_, "status: " + orNone(sig.status));
  }
  if (sig.status.find(kSignedStatus) == std::string::npos) {
    return NuvroPkgTrust::distrusted(D::notDeveloperID, "status: " + sig.status);
  }
  if (sig.notarization.find(kNotarized) == std::string::npos) {
    return NuvroPkgTrust::distrusted(D::notNotarized, "notarization: " + orNone(sig.notarization));
  }
  // Must come before the indexing below, which reads entries 0, 1 and 2.
  if (sig.chain.size() < 3) {
    return NuvroPkgTrust::distrusted(
        D::chainTruncated, "chain has " + std::to_string(sig.chain.size()) + " certificate(s)");
  }
  const NuvroPkgCert& leaf = sig.chain[0];
  if (!startsWith(leaf.commonName, kInstallerCN)) {
    return NuvroPkgTrust::distrusted(D::notDeveloperID, "leaf: " + leaf.commonName);
  }
  // The parentheses make the match cover the whole identifier: team "AB12" is found in "(AB12)"
  // but not in "(XAB12)".
  if (leaf.commonName.find("(" + std::string(teamID) + ")") == std::string::npos) {
    return NuvroPkgTrust::distrusted(D::wrongTeam, "leaf: " + leaf.commonName);
  }
  const NuvroPkgCert& intermediate = sig.chain[1];
  if (!matchesAnchor(intermediate.sha256, anchors.caG2) &&
      !matchesAnchor(intermediate.sha256, anchors.caG1)) {
    return NuvroPkgTrust::distrusted(D::unknownAuthority, "intermediate: " + intermediate.commonName);
  }
  const NuvroPkgCert& root = sig.chain[2];
  if (!matchesAnchor(root.sha256, anchors.rootCA)) {
    return NuvroPkgTrust::distrusted(D::unknownAuthority, "root: " + root.commonName);
  }
  return NuvroPkgTrust::ok(leaf.commonName);
}

NuvroPkgTrust PkgVerifier::verify(const std::string& pkgPath, std::string_view teamID) const {
  const RunResult r = runner_->run("/usr/sbin/pkgutil", {"--check-signature", pkgPath});
  // Only blank output is called unreadable. The exit code goes into the detail and does not decide
  // anything; any other text is parsed and judged by its content.
  if (nv::text::trim(r.output).empty()) {
    return NuvroPkgTrust::distrusted(NuvroPkgDistrust::unreadable,
                                     "pkgutil rc=" + std::to_string(r.code) + ", no output");
  }
  return nuvroCheckPkgTrust(nuvroParsePkgSignature(r.output), teamID, anchors_);
}

}  // namespace nv::helper
