/*
 * Checks how absolute system paths are mapped under the folder named by NUVRO_SYSROOT, how home
 * paths are built from HOME, and that a temporary root gives a test its own folders. These tests
 * work through the process environment, which every test in the program shares. A table case
 * therefore sets or clears the variable, resolves one path and clears the variable again.
 */
#include "Platform/SysRoot/sysroot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "temp_sysroot.h"

namespace {

using nv::sysroot::resolve;

struct ResolveCase {
  const char* root;
  const char* in;
  const char* out;
};

// Found by GoogleTest when it prints a parameter. The null root needs its own text, because
// streaming a null char pointer is undefined.
void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << (c.root ? c.root : "(unset)") << " + " << c.in;
}

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, MapsSystemPathUnderRoot) {
  const ResolveCase& c = GetParam();
  // Null means the variable is absent, while an empty string sets it to nothing; both cases expect
  // the path back unchanged.
  if (c.root == nullptr) {
    unsetenv("NUVRO_SYSROOT");
  } else {
    setenv("NUVRO_SYSROOT", c.root, 1);
  }
  EXPECT_EQ(resolve(c.in).string(), c.out);
  unsetenv("NUVRO_SYSROOT");
}

// With root /tmp/r, /private/tmp/x first loses /private and then gains the root, giving
// /tmp/r/tmp/x. The alias is dropped even when the root is "/", and a relative path is not mapped.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveTest,
    ::testing::Values(
        ResolveCase{nullptr, "/Library/LaunchDaemons/x.plist", "/Library/LaunchDaemons/x.plist"},
        ResolveCase{"", "/var/log/a.log", "/var/log/a.log"},
        ResolveCase{"/", "/private/var/run/nuvro", "/var/run/nuvro"},
        ResolveCase{"/tmp/r", "/Library/Audio/Plug-Ins/HAL", "/tmp/r/Library/Audio/Plug-Ins/HAL"},
        ResolveCase{"/tmp/r", "/private/var/run/nuvro/active.json", "/tmp/r/var/run/nuvro/active.json"},
        ResolveCase{"/tmp/r", "/private/tmp/x", "/tmp/r/tmp/x"},
        ResolveCase{"/tmp/r", "/private/etc/nuvro-trust", "/tmp/r/etc/nuvro-trust"},
        // Only whole path components alias: /private/variable is its own folder.
        ResolveCase{"/tmp/r", "/private/variable", "/tmp/r/private/variable"},
        ResolveCase{"/tmp/r", "/private", "/tmp/r/private"},
        ResolveCase{"/tmp/r", "relative/path", "relative/path"},
        ResolveCase{"/tmp/r", "/", "/tmp/r"}));

TEST(HomePath, UsesHomeAndStripsTilde) {
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(nv::sysroot::homePath("~/Library/Logs/Nuvro").string(), "/home/someone/Library/Logs/Nuvro");
  EXPECT_EQ(nv::sysroot::homePath("Library/Preferences").string(), "/home/someone/Library/Preferences");
}

TEST(HomePath, FallsBackToPasswordEntryWhenHomeUnset) {
  unsetenv("HOME");
  EXPECT_FALSE(nv::sysroot::home().empty());
}

class TempSysRootTest : public nv::test::SysRootTest {};

TEST_F(TempSysRootTest, GivesEachTestItsOwnRootAndHome) {
  EXPECT_EQ(nv::sysroot::root(), sys.root());
  EXPECT_EQ(nv::sysroot::home(), sys.home());
  auto p = sys.writeSystemFile("/private/var/run/nuvro/active.json", "{}");
  EXPECT_EQ(p, sys.root() / "var/run/nuvro/active.json");
  EXPECT_TRUE(std::filesystem::exists(p));
}

TEST(TempSysRootLifetime, RemovesItsFolderAndRestoresEnvironment) {
  // A value set beforehand tells restoring the variable apart from merely unsetting it.
  setenv("NUVRO_SYSROOT", "/before", 1);
  std::filesystem::path base;
  {
    nv::test::TempSysRoot sys;
    base = sys.base();
    EXPECT_TRUE(std::filesystem::exists(base));
  }
  EXPECT_FALSE(std::filesystem::exists(base));
  EXPECT_STREQ(std::getenv("NUVRO_SYSROOT"), "/before");
  unsetenv("NUVRO_SYSROOT");
}

}  // namespace
