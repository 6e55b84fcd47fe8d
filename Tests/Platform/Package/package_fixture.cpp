/*
 * Makes packages for the tests to install or inspect, and runs the system tools on them inside the
 * temporary system root. SetUp has to succeed first, because tree, build and craft write below the
 * work folder it creates. Packages come by two routes: build passes a payload folder and a
 * manifest to writePackage, while craft archives the members exactly as given, so a test decides
 * what they contain. Both return the package's path, ready to hand to installer or pkgutil.
 */
#include "package_fixture.h"

#include <fstream>

#include "Platform/CodeSign/signature.h"
#include "Platform/Package/package_format.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::package::test {

namespace fs = std::filesystem;

void PackageTest::SetUp() {
  pki.trust();
  ASSERT_TRUE(nv::test::installSystemTools());
  work = sys.base() / "work";
  fs::create_directories(work);
}

nv::codesign::Identity PackageTest::installerIdentity(const std::string& team) const {
  return nv::codesign::createInstallerLeaf(pki.developerCa, "Test Maker", team);
}

// Use each name once per test: an existing folder is not emptied, so a second call would add to
// the first one's files.
fs::path PackageTest::tree(const std::string& name, const std::map<std::string, std::string>& files) {
  fs::path dir = work / name;
  for (const auto& [rel, content] : files) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << content;
  }
  // Without files the loop creates nothing, so an empty tree gets its folder here.
  fs::create_directories(dir);
  return dir;
}

fs::path PackageTest::build(const std::string& name, const fs::path& payload,
                            const nv::codesign::Identity* identity,
                            const std::map<std::string, std::string>& scripts) {
  fs::path scriptDir;
  if (!scripts.empty()) {
    scriptDir = tree(name + "-scripts", scripts);
    for (const auto& [script, text] : scripts) {
      // A file written through a stream has no execute bit, so it is set here.
      fs::permissions(scriptDir / script, fs::perms(0755));
    }
  }
  nlohmann::json manifest{{"identifier", "com.test.pkg"}, {"version", "1.0"},
                          {"install_location", "/"}, {"driver_version", "1.2.3"}};
  fs::path out = work / (name + ".pkg");
  std::string error;
  EXPECT_TRUE(writePackage(PackageSource{payload, scriptDir, manifest}, identity, out, nullptr,
                           &error))
      << error;
  return out;
}

std::pair<std::string, std::string> PackageTest::manifestMember() {
  return {"manifest.json", R"({"identifier":"com.test.pkg","version":"1.0"})"};
}

fs::path PackageTest::craft(const std::string& name, Members members,
                            const nv::codesign::Identity* identity) {
  if (identity != nullptr) {
    // The digest is taken before the Signature member is added, so it covers the other members
    // only. Its identifier is fixed, so a crafted manifest normally names com.test.pkg too.
    auto der = nv::codesign::signCodeDirectory(*identity, packageDigest(members, "com.test.pkg"));
    EXPECT_TRUE(der.has_value());
    members.emplace_back("Signature", der.value_or(""));
  }
  fs::path out = work / (name + ".pkg");
  std::string error;
  EXPECT_TRUE(writeArchive(members, out, &error)) << error;
  return out;
}

nv::test::CommandResult PackageTest::installer(const fs::path& pkg) {
  return nv::test::runSystemTool("/usr/sbin/installer", {"-pkg", pkg.string(), "-target", "/"});
}

nv::test::CommandResult PackageTest::pkgutil(const std::vector<std::string>& args) {
  return nv::test::runSystemTool("/usr/sbin/pkgutil", args);
}

fs::path PackageTest::path(const std::string& systemPath) const {
  return nv::sysroot::resolve(systemPath);
}

}  // namespace nv::package::test
