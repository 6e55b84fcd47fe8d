/*
 * Exercises the signing library directly, from certificate chains up to whole signatures. Chain
 * tests build a PKI, install its root and then load a trust store, in that order, so that the
 * store contains the root. Signature tests encode a code directory (identifier, digest, size) as
 * text, sign it and open it again. Opening checks integrity alone, while checkSignature also
 * brings in the real content's digest and size, a requirement and the trust store. Damaged or
 * incomplete input has to come back as a status or an empty result.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Platform/CodeSign/code.h"
#include "Platform/CodeSign/pki.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/CodeSign/trust_store.h"
#include "temp_sysroot.h"
#include "test_pki.h"

namespace {

namespace cs = nv::codesign;
using cs::test::TestPki;

// Lends plain pointers to evaluate(); the certificates stay owned by the vector passed in, which
// must outlive the call.
std::vector<X509*> raw(const std::vector<cs::CertPtr>& certs) {
  std::vector<X509*> out;
  for (const auto& c : certs) out.push_back(c.get());
  return out;
}

class TrustChain : public nv::test::SysRootTest {};

// Both signers hang below the same root, and the intermediate decides the anchor. A developer leaf
// satisfies the generic anchor alone, while a platform leaf satisfies both.
TEST_F(TrustChain, AnchorsFollowTheIssuingAuthority) {
  TestPki pki;
  pki.trust();
  cs::TrustStore store = cs::TrustStore::load();
  ASSERT_EQ(store.platformRoots().size(), 1u);
  std::string error;

  cs::Identity dev = pki.developer();
  auto devChain = store.evaluate(dev.cert.get(), raw(dev.chain), &error);
  ASSERT_TRUE(devChain) << error;
  // Leaf, developer authority and root.
  EXPECT_EQ(devChain->chain.size(), 3u);
  EXPECT_TRUE(devChain->anchorAppleGeneric());
  EXPECT_FALSE(devChain->anchorApple());

  cs::Identity plat = pki.platform();
  auto platChain = store.evaluate(plat.cert.get(), raw(plat.chain), &error);
  ASSERT_TRUE(platChain) << error;
  EXPECT_TRUE(platChain->anchorApple());
  EXPECT_TRUE(platChain->anchorAppleGeneric());
}

// Uses the same kind of platform signer as the test above, but the root is installed as an
// ordinary one. The chain is still valid, yet the platform marker on the intermediate earns no
// anchor without a platform root above it.
TEST_F(TrustChain, OtherTrustedRootIsValidButNoAnchor) {
  TestPki pki("Enterprise Root");
  pki.trust(/*asPlatform=*/false);
  cs::TrustStore store = cs::TrustStore::load();
  EXPECT_TRUE(store.platformRoots().empty());
  cs::Identity plat = pki.platform();
  std::string error;
  auto chain = store.evaluate(plat.cert.get(), raw(plat.chain), &error);
  ASSERT_TRUE(chain) << error;
  EXPECT_FALSE(chain->anchorApple());
  EXPECT_FALSE(chain->anchorAppleGeneric());
}

TEST_F(TrustChain, RefusesWhatDoesNotChainToATrustedRoot) {
  TestPki trusted;
  trusted.trust();
  // Has the same structure and authority markers as the trusted PKI; what differs is that its root
  // is not installed.
  TestPki stranger("Stranger Root");
  cs::TrustStore store = cs::TrustStore::load();
  std::string error;

  cs::Identity foreign = stranger.developer();
  EXPECT_FALSE(store.evaluate(foreign.cert.get(), raw(foreign.chain), &error));
  EXPECT_FALSE(error.empty());

  // The right leaf without its intermediate cannot be chained either.
  cs::Identity dev = trusted.developer();
  EXPECT_FALSE(store.evaluate(dev.cert.get(), {}, &error));

  // An intermediate of the trusted root used as a signer is no code signing certificate.
  EXPECT_FALSE(store.evaluate(trusted.developerCa.cert.get(), {}, &error));
  // This intermediate is issued directly by the trusted root, so a chain could be built. The exact
  // text shows that it is refused for its purpose and not for a missing link.
  EXPECT_EQ(error, "not a code signing certificate");
}

TEST_F(TrustChain, ShapesOtherThanLeafIntermediateRootGetNoAnchor) {
  TestPki pki;
  pki.trust();
  cs::TrustStore store = cs::TrustStore::load();
  std::string error;
  // A leaf issued straight by the root: trusted, but vouched for by no authority.
  cs::Identity direct = cs::createLeaf(pki.root, "Direct", "", "Q3ZL8T5MXR");
  auto chain = store.evaluate(direct.cert.get(), {}, &error);
  ASSERT_TRUE(chain) << error;
  EXPECT_FALSE(chain->anchorAppleGeneric());
  // Only intermediates carry an authority marker.
  EXPECT_EQ(cs::authorityKind(pki.developerCa.cert.get()), cs::AuthorityKind::Developer);
  EXPECT_EQ(cs::authorityKind(pki.platformCa.cert.get()), cs::AuthorityKind::Platform);
  // The root has no marker, so the result is empty rather than some default kind.
  EXPECT_FALSE(cs::authorityKind(pki.root.cert.get()).has_value());
}

class DevelopmentPki : public nv::test::SysRootTest {};

// Calls ensureDevelopmentPki four times on one folder, each time from a different state: empty,
// complete, complete but for another team, and without its root. The steps depend on what the
// previous ones left on disk.
TEST_F(DevelopmentPki, MakesEveryPartOnceAndKeepsThem) {
  std::filesystem::path dir = sys.base() / "pki";
  ASSERT_TRUE(cs::ensureDevelopmentPki(dir, "Q3ZL8T5MXR", "Nuvro Labs"));
  cs::Identity dev = cs::loadIdentity(dir / "developer");
  ASSERT_TRUE(dev.cert);
  EXPECT_EQ(cs::commonName(dev.cert.get()), "Developer ID Application: Nuvro Labs (Q3ZL8T5MXR)");
  // The team sits in the organizational unit, the field that a requirement reads as
  // leaf[subject.OU].
  EXPECT_EQ(cs::subjectField(dev.cert.get(), NID_organizationalUnitName), "Q3ZL8T5MXR");
  cs::Identity inst = cs::loadIdentity(dir / "installer");
  ASSERT_TRUE(inst.cert);
  EXPECT_EQ(cs::commonName(inst.cert.get()), "Developer ID Installer: Nuvro Labs (Q3ZL8T5MXR)");
  std::string fingerprint = cs::fingerprintSha256(dev.cert.get());
  // A SHA-256 digest has 32 bytes, which gives 64 hex digits without separators.
  EXPECT_EQ(fingerprint.size(), 64u);

  ASSERT_TRUE(cs::ensureDevelopmentPki(dir, "Q3ZL8T5MXR", "Nuvro Labs"));
  // An equal fingerprint means the very same certificate; a new leaf with equal names would have
  // another one.
  EXPECT_EQ(cs::fingerprintSha256(cs::loadIdentity(dir / "developer").cert.get()), fingerprint);

  // Another team gets its own leaves below the same authorities.
  ASSERT_TRUE(cs::ensureDevelopmentPki(dir, "NEWTEAM123", "Nuvro Labs"));
  cs::Identity other = cs::loadIdentity(dir / "developer");
  EXPECT_EQ(cs::subjectField(other.cert.get(), NID_organizationalUnitName), "NEWTEAM123");
  // X509_cmp gives 0 for identical certificates, so the issuing intermediate was kept while the
  // leaf was replaced.
  EXPECT_EQ(X509_cmp(other.chain.at(0).get(), dev.chain.at(0).get()), 0);

  // A new root invalidates everything below it: all of it is made again and chains anew.
  std::filesystem::remove_all(dir / "root");
  ASSERT_TRUE(cs::ensureDevelopmentPki(dir, "Q3ZL8T5MXR", "Nuvro Labs"));
  cs::Identity again = cs::loadIdentity(dir / "developer");
  EXPECT_NE(cs::fingerprintSha256(again.cert.get()), fingerprint);
  cs::CertificateAuthority root = cs::loadAuthority(dir / "root");
  ASSERT_TRUE(cs::installTrustedRoot(root.cert.get(), true));
  std::string error;
  // The store is loaded after the new root was installed. A leaf or intermediate left over from
  // the old root would fail here, which the changed fingerprint alone would not reveal.
  auto chain = cs::TrustStore::load().evaluate(again.cert.get(), raw(again.chain), &error);
  ASSERT_TRUE(chain) << error;
  EXPECT_TRUE(chain->anchorAppleGeneric());
  cs::Identity plat = cs::loadIdentity(dir / "platform");
  chain = cs::TrustStore::load().evaluate(plat.cert.get(), raw(plat.chain), &error);
  ASSERT_TRUE(chain) << error;
  EXPECT_TRUE(chain->anchorApple());
}

TEST(CodeDirectoryText, RoundTripsAndRefusesAnythingElse) {
  cs::CodeDirectory cd{"com.nuvro.daemon", std::string(64, 'a'), 12345};
  std::string text = cs::encodeCodeDirectory(cd);
  auto back = cs::decodeCodeDirectory(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identifier, cd.identifier);
  EXPECT_EQ(back->sha256, cd.sha256);
  EXPECT_EQ(back->size, cd.size);

  const std::string sha(64, 'b');
  // Apart from the empty text, these differ in one respect from four newline-ended lines in fixed
  // order: version, identifier, digest, size. They cover another version, a missing or surplus
  // line end, a space in the identifier or no identifier, an uppercase or short digest, a signed
  // or trailing-garbage size, and swapped lines.
  const std::vector<std::string> bads = {
      std::string(),
      "nuvro-code-directory 2\nidentifier a\nsha256 " + sha + "\nsize 1\n",
      "nuvro-code-directory 1\nidentifier a\nsha256 " + sha + "\nsize 1",  // no final newline
      "nuvro-code-directory 1\nidentifier a\nsha256 " + sha + "\nsize 1\nextra\n",
      "nuvro-code-directory 1\nidentifier a b\nsha256 " + sha + "\nsize 1\n",
      "nuvro-code-directory 1\nidentifier \nsha256 " + sha + "\nsize 1\n",
      "nuvro-code-directory 1\nidentifier a\nsha256 " + std::string(64, 'B') + "\nsize 1\n",
      "nuvro-code-directory 1\nidentifier a\nsha256 abc\nsize 1\n",
      "nuvro-code-directory 1\nidentifier a\nsha256 " + sha + "\nsize -1\n",
      "nuvro-code-directory 1\nidentifier a\nsha256 " + sha + "\nsize 1x\n",
      "nuvro-code-directory 1\nsha256 " + sha + "\nidentifier a\nsize 1\n",
  };
  for (const std::string& bad : bads) {
    EXPECT_FALSE(cs::decodeCodeDirectory(bad)) << bad;
  }
}

TEST(Identifier, Charset) {
  EXPECT_TRUE(cs::isValidIdentifier("com.apple.audio.Core-Audio-Driver-Service.helper"));
  EXPECT_FALSE(cs::isValidIdentifier(""));
  EXPECT_FALSE(cs::isValidIdentifier("a b"));
  // An embedded newline would let an identifier add a line of its own to the code directory text.
  EXPECT_FALSE(cs::isValidIdentifier("a\nidentifier b"));
  // 256 characters are already too many.
  EXPECT_FALSE(cs::isValidIdentifier(std::string(256, 'a')));
}

class SignatureBytes : public nv::test::SysRootTest {};

// No root is installed here, and opening still succeeds: openSignature ties the directory to the
// signer's certificate but does not ask whether that signer is trusted.
TEST_F(SignatureBytes, OpensWhatItSignedAndRefusesDamage) {
  TestPki pki;
  cs::Identity dev = pki.developer();
  cs::CodeDirectory cd{"com.nuvro.daemon", std::string(64, 'c'), 7};
  auto der = cs::signCodeDirectory(dev, cd);
  ASSERT_TRUE(der);
  cs::SignatureContents contents;
  std::string error;
  ASSERT_EQ(cs::openSignature(*der, &contents, &error), cs::kStatusOk) << error;
  EXPECT_EQ(contents.directory.identifier, "com.nuvro.daemon");
  EXPECT_EQ(X509_cmp(contents.signer.get(), dev.cert.get()), 0);
  EXPECT_EQ(contents.certificates.size(), 2u);  // leaf and its intermediate

  // The signed identifier cannot be changed without breaking the signature.
  std::string tampered = *der;
  size_t at = tampered.find("com.nuvro.daemon");
  ASSERT_NE(at, std::string::npos);
  // The identifier is stored readably in the signature. Offset 10 is the "d" of "daemon", so it
  // becomes "com.nuvro.Xaemon"; the length stays the same, the structure still parses, and the
  // failure is one of the signature, not of the format.
  tampered[at + 10] = 'X';
  EXPECT_EQ(cs::openSignature(tampered, &contents, &error), cs::kStatusSignatureFailed);

  // Empty, plain text and cut in half: none can be parsed, so the status is a format error and not
  // a failed signature.
  for (const std::string& junk :
       {std::string(), std::string("not a signature"), der->substr(0, der->size() / 2)}) {
    EXPECT_EQ(cs::openSignature(junk, &contents, &error), cs::kStatusBadObjectFormat);
  }
  // Nothing is signed for an incomplete identity.
  cs::Identity noKey = pki.developer();
  // The certificate remains, but without its private key there is nothing to sign with.
  noKey.key.reset();
  EXPECT_FALSE(cs::signCodeDirectory(noKey, cd));
}

TEST_F(SignatureBytes, EmbeddedSignatureIsCheckedAgainstTheContentDigest) {
  TestPki pki;
  pki.trust();
  cs::Identity installer =
      cs::createLeaf(pki.developerCa, cs::developerInstallerName("Test Maker", "Q3ZL8T5MXR"),
                     "Test Maker", "Q3ZL8T5MXR");
  cs::CodeDirectory payload{"com.nuvro.pkg", std::string(64, 'd'), 4096};
  auto der = cs::signCodeDirectory(installer, payload);
  ASSERT_TRUE(der);
  cs::Requirement req;
  ASSERT_EQ(cs::Requirement::compile("anchor apple generic and identifier \"com.nuvro.pkg\" and "
                                     "certificate leaf[subject.OU] = \"Q3ZL8T5MXR\"",
                                     &req),
            cs::kStatusOk);
  std::string description;
  cs::SigningInfo info;
  // The identifier is left empty, as a caller may know just the digest and size of the content.
  // The requirement still matches "com.nuvro.pkg", because the name is taken from the signed
  // directory.
  cs::CodeDirectory actual{"", payload.sha256, payload.size};
  EXPECT_EQ(cs::checkSignature(*der, actual, &req, cs::TrustStore::load(), &description, &info),
            cs::kStatusOk)
      << description;
  // Here the evaluated chain is returned, leaf first and with the root, not just the two
  // certificates a signature carries.
  ASSERT_EQ(info.certificates.size(), 3u);
  EXPECT_EQ(cs::commonName(info.certificates[0].get()),
            "Developer ID Installer: Test Maker (Q3ZL8T5MXR)");

  actual.sha256[0] = 'e';
  EXPECT_EQ(cs::checkSignature(*der, actual, &req, cs::TrustStore::load(), &description),
            cs::kStatusSignatureFailed);
  // Puts the digest right again, so that the size, now 4097 instead of 4096, is the one thing that
  // differs.
  actual.sha256[0] = 'd';
  actual.size += 1;
  EXPECT_EQ(cs::checkSignature(*der, actual, &req, cs::TrustStore::load(), &description),
            cs::kStatusSignatureFailed);
}

TEST_F(SignatureBytes, DamagedBytesNeverYieldAnotherDirectory) {
  // A signature file is chosen by whoever runs the code: seeded random damage must neither
  // crash the reader nor let it accept content the signer did not sign.
  TestPki pki;
  cs::Identity dev = pki.developer();
  cs::CodeDirectory cd{"com.nuvro.daemon", std::string(64, 'f'), 99};
  auto der = cs::signCodeDirectory(dev, cd);
  ASSERT_TRUE(der);
  // The fixed seed gives the same damage on each run, so a failing round can be repeated.
  std::mt19937 rng(20261217);
  int accepted = 0;
  for (int round = 0; round < 400; ++round) {
    std::string damaged = *der;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // The new byte may equal the old one, so a round can leave the signature unchanged.
      damaged[rng() % damaged.size()] = static_cast<char>(rng() & 0xff);
    }
    // Rounds 0, 50 and so on up to 350 are also cut to a random shorter length, possibly to
    // nothing.
    if (round % 50 == 0) damaged.resize(rng() % damaged.size());
    cs::SignatureContents contents;
    std::string error;
    // Acceptance is no failure in itself: the damage may have changed nothing or hit bytes that do
    // not matter. What counts is that the directory read back is the signed one.
    if (cs::openSignature(damaged, &contents, &error) == cs::kStatusOk) {
      ++accepted;
      EXPECT_EQ(cs::encodeCodeDirectory(contents.directory), cs::encodeCodeDirectory(cd));
    }
  }
  // A reader that accepted all 400 rounds would pass the check above without noticing any damage.
  EXPECT_LT(accepted, 400);
}

}  // namespace
