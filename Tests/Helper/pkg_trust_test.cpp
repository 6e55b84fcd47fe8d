// Package trust: the parser over pkgutil's text and the ordered checks, as tables.
#include <gtest/gtest.h>

#include "Helper/PkgVerifier.h"
#include "helper_fakes.h"
#include "temp_sysroot.h"

namespace nv::helper {
namespace {

// Builds text in the form pkgutil prints, feeds it to the parser, and passes the parsed signature
// to the trust check, comparing the outcome with what a table row expects. The constants describe
// one chain that passes, and the trust rows start from it and change a part. The last test sends
// such text through PkgVerifier with a fake runner, so no pkgutil process starts. Later constants
// copy from earlier ones, so their order matters.
const std::string kLeafFp = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// The three values differ from one another, so comparing a certificate with the wrong anchor fails
// instead of passing by accident. The swapped-chain row relies on this.
const TrustAnchors kAnchors{
    "1111111111111111111111111111111111111111111111111111111111111111",
    "2222222222222222222222222222222222222222222222222222222222222222",
    "3333333333333333333333333333333333333333333333333333333333333333"};

// Fingerprint lines as pkgutil prints them: blank-separated byte pairs over two lines.
std::string fingerprintLines(const std::string& fp, bool lowerCase = false) {
  std::string out;
  for (size_t i = 0; i < fp.size(); i += 2) {
    // Index 32 is the start of the 17th pair: a 64-digit fingerprint becomes two lines of 16
    // pairs, which the parser has to join.
    if (i == 32) out += "\n           ";
    std::string pair = fp.substr(i, 2);
    if (lowerCase) {
      for (char& c : pair) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    out += pair + " ";
  }
  return out;
}

struct Cert {
  std::string name;
  std::string fp;
};

// An empty status or notarization leaves out its whole line, not just the value; the rows that
// expect a "none" detail depend on it.
std::string output(const std::string& status, const std::string& notarization,
                   const std::vector<Cert>& chain, bool lowerCase = false) {
  std::string out = "Package \"incoming.pkg\":\n";
  if (!status.empty()) out += "   Status: " + status + "\n";
  if (!notarization.empty()) out += "   Notarization: " + notarization + "\n";
  out += "   Certificate Chain:\n";
  for (size_t i = 0; i < chain.size(); ++i) {
    out += "    " + std::to_string(i + 1) + ". " + chain[i].name + "\n";
    out += "       Expires: 2031-09-17 00:00:00 +0000\n";
    out += "       SHA256 Fingerprint:\n           " + fingerprintLines(chain[i].fp, lowerCase) + "\n";
    out += "       ------------------------------------------------------------------------\n";
  }
  return out;
}

const std::string kSigned = std::string(kSignedStatus);
const std::string kNotary = std::string(kNotarized);
const Cert kLeaf{"Developer ID Installer: Test Maker (Q3ZL8T5MXR)", kLeafFp};
const Cert kG2{"Developer ID Certification Authority", kAnchors.caG2};
// Same name as kG2, so only the fingerprint tells the two apart.
const Cert kG1{"Developer ID Certification Authority", kAnchors.caG1};
const Cert kRoot{"Apple Root CA", kAnchors.rootCA};

TEST(PkgSignatureParser, ThreeNumberedCertificatesWithFingerprints) {
  // The last argument prints the fingerprints in lower case, yet the expected values are upper
  // case and without blanks: the parser normalises both.
  const NuvroPkgSignature sig = nuvroParsePkgSignature(output(kSigned, kNotary, {kLeaf, kG2, kRoot}, true));
  EXPECT_EQ(sig.status, kSigned);
  EXPECT_EQ(sig.notarization, kNotary);
  ASSERT_EQ(sig.chain.size(), 3u);
  EXPECT_EQ(sig.chain[0], (NuvroPkgCert{0, kLeaf.name, kLeafFp}));
  EXPECT_EQ(sig.chain[1], (NuvroPkgCert{1, kG2.name, kAnchors.caG2}));
  EXPECT_EQ(sig.chain[2], (NuvroPkgCert{2, kRoot.name, kAnchors.rootCA}));
}

TEST(PkgSignatureParser, LineRules) {
  struct Case {
    const char* text;
    std::vector<NuvroPkgCert> chain;
  };
  // 12 gives index 11, taken from the printed number and not from the place in the chain. In the
  // third row AB CD is kept, EF zz is dropped whole, EF included, and 01 comes after the run has
  // ended.
  const Case cases[] = {
      // A number below 1, or a number and a dot alone, opens nothing.
      {"0. Zero\n3.\n", {}},
      {"12. Twelve\n", {{11, "Twelve", ""}}},
      // A line with something other than hex digits ends the fingerprint; digits read stay.
      {"1. A\nSHA256 Fingerprint:\nAB CD\nEF zz\n01\n", {{0, "A", "ABCD"}}},
      // Digits read while no entry is open are dropped at the next close.
      {"SHA256 Fingerprint:\nAB\n1. B\n", {{0, "B", ""}}},
      // A second fingerprint run within one entry adds to the same text; dashes end a run.
      {"1. C\nSHA256 Fingerprint:\nAB\n---\nCD\nSHA256 Fingerprint:\nEF\n", {{0, "C", "ABEF"}}},
      // An entry whose name is blank never reaches the chain.
      {"1.    \t\n2. D\n", {{1, "D", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(nuvroParsePkgSignature(c.text).chain, c.chain) << c.text;
  // A later Status line replaces an earlier one, and blanks around the value are trimmed, which
  // leaves b.
  EXPECT_EQ(nuvroParsePkgSignature("Status: a\nStatus:  b \nNotarization:\n").status, "b");
}

TEST(PkgTrust, OrderedChecks) {
  using D = NuvroPkgDistrust;
  const Cert appLeaf{"Developer ID Application: Test Maker (Q3ZL8T5MXR)", kLeafFp};
  const Cert otherTeam{"Developer ID Installer: Other (ABCDE12345)", kLeafFp};
  const Cert foreignCa{"Developer ID Certification Authority", std::string(64, 'F')};
  const Cert foreignRoot{"Apple Root CA", std::string(64, 'E')};
  struct Case {
    const char* name;
    std::string text;
    bool trusted;
    // Compared only for untrusted rows; the value in the trusted rows is a filler.
    D reason;
    std::string detail;
  };
  // Two rows show the order. No Signature also differs from the signed status but is reported as
  // unsigned, and the swapped chain has both authorities wrong but names the intermediate, which
  // is checked before the root.
  const std::vector<Case> cases = {
      {"trusted with G2", output(kSigned, kNotary, {kLeaf, kG2, kRoot}), true, D::unreadable, ""},
      {"trusted with G1", output(kSigned, kNotary, {kLeaf, kG1, kRoot}), true, D::unreadable, ""},
      {"status inside a longer text", output("x " + kSigned + " y", kNotary, {kLeaf, kG2, kRoot}),
       true, D::unreadable, ""},
      {"no status", output("", kNotary, {kLeaf, kG2, kRoot}), false, D::unsigned_, "status: <none>"},
      {"no signature, any case, wins over the rest",
       output("No Signature", kNotary, {kLeaf, kG2, kRoot}), false, D::unsigned_,
       "status: No Signature"},
      {"other status", output("signed by a certificate trusted by Mac OS X", kNotary, {kLeaf, kG2, kRoot}),
       false, D::notDeveloperID, "status: signed by a certificate trusted by Mac OS X"},
      {"not notarized", output(kSigned, "", {kLeaf, kG2, kRoot}), false, D::notNotarized,
       "notarization: <none>"},
      {"two certificates", output(kSigned, kNotary, {kLeaf, kG2}), false, D::chainTruncated,
       "chain has 2 certificate(s)"},
      {"application leaf", output(kSigned, kNotary, {appLeaf, kG2, kRoot}), false, D::notDeveloperID,
       "leaf: " + appLeaf.name},
      {"other team", output(kSigned, kNotary, {otherTeam, kG2, kRoot}), false, D::wrongTeam,
       "leaf: " + otherTeam.name},
      {"foreign intermediate", output(kSigned, kNotary, {kLeaf, foreignCa, kRoot}), false,
       D::unknownAuthority, "intermediate: Developer ID Certification Authority"},
      {"foreign root", output(kSigned, kNotary, {kLeaf, kG2, foreignRoot}), false,
       D::unknownAuthority, "root: Apple Root CA"},
      {"root and intermediate swapped", output(kSigned, kNotary, {kLeaf, kRoot, kG2}), false,
       D::unknownAuthority, "intermediate: Apple Root CA"},
  };
  for (const Case& c : cases) {
    const NuvroPkgTrust t = nuvroCheckPkgTrust(nuvroParsePkgSignature(c.text), "Q3ZL8T5MXR", kAnchors);
    EXPECT_EQ(t.trusted, c.trusted) << c.name;
    if (c.trusted) {
      EXPECT_EQ(t.leaf, kLeaf.name) << c.name;
    } else {
      EXPECT_EQ(t.reason, c.reason) << c.name;
      EXPECT_EQ(t.detail, c.detail) << c.name;
    }
  }
}

TEST(PkgTrust, AnEmptyAnchorMatchesNoUnreadFingerprint) {
  NuvroPkgSignature sig = nuvroParsePkgSignature(
      output(kSigned, kNotary, {kLeaf, {"CA", ""}, {"Root", ""}}));
  // The certificates above the leaf have no fingerprint and the anchors are blank, so a plain
  // string comparison would call them equal. The check has to refuse, and does so at the authority
  // step.
  const NuvroPkgTrust t = nuvroCheckPkgTrust(sig, "Q3ZL8T5MXR", TrustAnchors{"", "", ""});
  EXPECT_FALSE(t.trusted);
  EXPECT_EQ(t.reason, NuvroPkgDistrust::unknownAuthority);
}

TEST(PkgTrust, TheDefaultAnchorsAreNotSetByATestSystem) {
  // No setting: the vendor's published values, so no key made on this machine is trusted.
  nv::test::TempSysRoot sys;
  const TrustAnchors a = TrustAnchors::fromSettings();
  EXPECT_EQ(a.caG2, kDefaultCA_G2);
  EXPECT_EQ(a.caG1, kDefaultCA_G1);
  EXPECT_EQ(a.rootCA, kDefaultROOT_CA);
  // The second fromSettings call sees this change, so the environment is read again. Separators go
  // and letters are raised: ab:cd ef becomes ABCDEF, the form the parser gives fingerprints.
  setenv("NUVRO_PKG_ROOT_CA", "ab:cd ef", 1);
  EXPECT_EQ(TrustAnchors::fromSettings().rootCA, "ABCDEF");
  // A failed EXPECT does not leave the test, so this still runs and later tests in the process
  // don't see the override.
  unsetenv("NUVRO_PKG_ROOT_CA");
}

TEST(PkgVerifier, RunsPkgutilOnThePathAndReadsOnlyItsText) {
  struct Case {
    RunResult tool;
    bool trusted;
    NuvroPkgDistrust reason;
    std::string detail;
  };
  // The exit code doesn't decide: code 1 with good text is trusted. Output of blanks only counts
  // as none, and the code then appears in the detail. The spawn failure has text but no Status
  // line, so it ends as unsigned, not unreadable.
  const Case cases[] = {
      {{0, output(kSigned, kNotary, {kLeaf, kG2, kRoot})}, true, {}, ""},
      {{1, output(kSigned, kNotary, {kLeaf, kG2, kRoot})}, true, {}, ""},  // status not read
      {{0, "  \n\t\n"}, false, NuvroPkgDistrust::unreadable, "pkgutil rc=0, no output"},
      {{3, ""}, false, NuvroPkgDistrust::unreadable, "pkgutil rc=3, no output"},
      {{-1, "spawn failed: No such file or directory"}, false, NuvroPkgDistrust::unsigned_,
       "status: <none>"},
      {{1, "Package \"x\":\n   Status: no signature\n"}, false, NuvroPkgDistrust::unsigned_,
       "status: no signature"},
  };
  for (const Case& c : cases) {
    // A new runner for each row, so commands() below holds that row's call alone.
    auto runner = std::make_shared<test::FakeRunner>();
    runner->on("/usr/sbin/pkgutil", [&](const auto&) { return c.tool; });
    const NuvroPkgTrust t = PkgVerifier(runner, kAnchors).verify("/stage/in.pkg", "Q3ZL8T5MXR");
    EXPECT_EQ(runner->commands(),
              std::vector<std::string>{"/usr/sbin/pkgutil --check-signature /stage/in.pkg"});
    EXPECT_EQ(t.trusted, c.trusted) << c.tool.output;
    if (!c.trusted) {
      EXPECT_EQ(t.reason, c.reason) << c.tool.output;
      EXPECT_EQ(t.detail, c.detail);
    }
  }
}

}  // namespace
}  // namespace nv::helper
