// A PKI made at test time: a root with a Platform and a Developer authority below it, and
// helpers to make signers for a team. Installing the root into the test's system root makes
// it the platform anchor.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Platform/CodeSign/pki.h"
#include "Platform/CodeSign/trust_store.h"

namespace nv::codesign::test {

struct TestPki {
  CertificateAuthority root;
  CertificateAuthority platformCa;
  CertificateAuthority developerCa;

  explicit TestPki(const std::string& rootName = "Test Platform Root")
      : root(createRoot(rootName)),
        platformCa(createIntermediate(root, rootName + " Software CA", AuthorityKind::Platform)),
        developerCa(
            createIntermediate(root, rootName + " Developer CA", AuthorityKind::Developer)) {
    EXPECT_TRUE(root.cert && platformCa.cert && developerCa.cert);
  }

  Identity developer(const std::string& team = "Q3ZL8T5MXR") const {
    return createLeaf(developerCa, developerApplicationName("Test Maker", team), "Test Maker",
                      team);
  }
  Identity platform() const {
    return createLeaf(platformCa, "Platform Software Signing", "Platform", "");
  }

  // Into <sysroot>/etc/nuvro-trust/platform (or roots/ for an ordinary trusted root).
  void trust(bool asPlatform = true) const {
    ASSERT_TRUE(installTrustedRoot(root.cert.get(), asPlatform));
  }
};

}  // namespace nv::codesign::test
