// The build's own Nuvro-System.pkg: signed by the development installer identity, it installs the
// driver bundle, the broker with its launch daemon and the daemon's launch agent where the helper
// expects them, and its manifest is the one the app bundle carries beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Platform/CodeSign/code.h"
#include "Platform/CodeSign/settings.h"
#include "Platform/Preferences/plist_value.h"
#include "Platform/SysRoot/sysroot.h"
#include "system_tools.h"
#include "temp_sysroot.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SystemPackageTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nv::test::installSystemTools());
    // This machine trusts the development PKI the build signs with.
    std::string pki = readText(NV_SIGNING_PKI_NOTE);
    while (!pki.empty() && pki.back() == '\n') pki.pop_back();
    ASSERT_FALSE(pki.empty());
    nv::test::CommandResult trust =
        nv::test::runCommand({NV_CODESIGN, "trust", "--platform", pki + "/root/cert.pem"});
    ASSERT_EQ(trust.status, 0) << trust.output;
  }
  const fs::path resources{NV_BUILD_RESOURCES};
};

TEST_F(SystemPackageTest, SignedByTheDevelopmentInstallerIdentity) {
  nv::test::CommandResult report = nv::test::runSystemTool(
      "/usr/sbin/pkgutil", {"--check-signature", (resources / "Nuvro-System.pkg").string()});
  EXPECT_EQ(report.status, 0) << report.output;
  EXPECT_THAT(report.output,
              HasSubstr("   Status: signed by a developer certificate issued by Apple for "
                        "distribution\n   Notarization: trusted by the Apple notary service\n"));
  EXPECT_THAT(report.output, HasSubstr("    1. Developer ID Installer: Nuvro Labs (" +
                                       nv::codesign::settings::teamId() + ")\n"));
}

TEST_F(SystemPackageTest, InstallsTheSystemComponentsWhereTheHelperExpectsThem) {
  const fs::path pkg = resources / "Nuvro-System.pkg";
  nv::test::CommandResult run =
      nv::test::runSystemTool("/usr/sbin/installer", {"-pkg", pkg.string(), "-target", "/"});
  ASSERT_EQ(run.status, 0) << run.output;

  const nlohmann::json manifest = nlohmann::json::parse(readText(resources / "manifest.json"));
  EXPECT_EQ(manifest.value("identifier", ""), "com.nuvro.pkg");
  std::optional<nv::plist::Value> info = nv::plist::readFile(
      nv::sysroot::resolve("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/Info.plist"));
  ASSERT_TRUE(info.has_value());
  const auto& dict = *info->get<nv::plist::Dictionary>();
  EXPECT_EQ(*dict.at("CFBundleVersion").get<std::string>(), manifest.value("driver_version", "?"));

  for (const char* p : {"/Library/LaunchDaemons/com.nuvro.broker.plist",
                        "/Library/LaunchAgents/com.nuvro.daemon.plist"}) {
    struct stat st {};
    ASSERT_EQ(::stat(nv::sysroot::resolve(p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << p;  // the service manager refuses writable plists
  }
  // The signed code still verifies where it landed.
  std::string error;
  EXPECT_TRUE(nv::codesign::validateFile(
      nv::sysroot::resolve("/Library/PrivilegedHelperTools/nuvro-broker"),
      R"(identifier "com.nuvro.broker" and anchor apple generic)", &error))
      << error;
  EXPECT_TRUE(nv::codesign::validateFile(
      nv::sysroot::resolve("/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/MacOS/Nuvro"),
      R"(identifier "com.nuvro.driver" and anchor apple generic)", &error))
      << error;

  // The manifest the package carries is the one beside it in the app bundle.
  ASSERT_EQ(nv::test::runSystemTool("/usr/sbin/pkgutil",
                                    {"--expand", pkg.string(), (sys.base() / "x").string()})
                .status,
            0);
  EXPECT_EQ(readText(sys.base() / "x" / "manifest.json"), readText(resources / "manifest.json"));
  EXPECT_THAT(nv::test::runSystemTool("/usr/sbin/pkgutil", {"--pkg-info", "com.nuvro.pkg"}).output,
              HasSubstr("package-id: com.nuvro.pkg\nversion: " +
                        manifest.value("version", "?") + "\n"));
}

}  // namespace
