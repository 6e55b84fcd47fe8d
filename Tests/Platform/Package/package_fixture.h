// A system root for package tests: a test PKI trusted as the platform's, the system tools in
// place, and helpers that build packages (well-formed through the package builder's library,
// or crafted member by member) signed by any identity.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CodeSign/installer_identity.h"
#include "system_tools.h"
#include "temp_sysroot.h"
#include "test_pki.h"

namespace nv::package::test {

using Members = std::vector<std::pair<std::string, std::string>>;

class PackageTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override;

  // An installer identity of the test PKI for team.
  nv::codesign::Identity installerIdentity(const std::string& team = "Q3ZL8T5MXR") const;

  // Writes files (relative path -> content) below a fresh folder; returns the folder.
  std::filesystem::path tree(const std::string& name,
                             const std::map<std::string, std::string>& files);

  // A package of the payload tree with scripts (name -> text), signed by identity (null:
  // unsigned); identifier com.test.pkg, version 1.0.
  std::filesystem::path build(const std::string& name, const std::filesystem::path& payload,
                              const nv::codesign::Identity* identity,
                              const std::map<std::string, std::string>& scripts = {});

  // A package of raw members, with a signature by identity over them appended when given.
  std::filesystem::path craft(const std::string& name, Members members,
                              const nv::codesign::Identity* identity);

  // The manifest member of com.test.pkg.
  static std::pair<std::string, std::string> manifestMember();

  nv::test::CommandResult installer(const std::filesystem::path& pkg);
  nv::test::CommandResult pkgutil(const std::vector<std::string>& args);

  // The system path below the root.
  std::filesystem::path path(const std::string& systemPath) const;

  nv::codesign::test::TestPki pki;
  std::filesystem::path work;  // outside the root: sources and packages
};

}  // namespace nv::package::test
