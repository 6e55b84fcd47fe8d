/*
 * Checks that a service name and a domain become a socket path under the test's system root, and
 * that a name which is no plain folder entry yields an empty path.
 */
#include "Platform/Xpc/service_path.h"

#include <gtest/gtest.h>

#include "temp_sysroot.h"

namespace {

using nv::xpc::Domain;
using nv::xpc::servicePath;

class ServicePathTest : public nv::test::SysRootTest {};

TEST_F(ServicePathTest, DomainsMapBelowTheSystemRoot) {
  EXPECT_EQ(servicePath("com.nuvro.broker", Domain::system()),
            sys.root() / "var/run/xpc/system/com.nuvro.broker");
  EXPECT_EQ(servicePath("com.nuvro.daemon", Domain::gui(501)),
            sys.root() / "var/run/xpc/gui/501/com.nuvro.daemon");
}

TEST_F(ServicePathTest, NamesThatWouldLeaveTheDomainFolderGiveNoPath) {
  // The explicit length 3 keeps the NUL inside the view; built from the literal alone, it would
  // end after the a.
  const std::string_view cases[] = {"", ".", "..", "../system/com.nuvro.broker", "a/b",
                                    std::string_view("a\0b", 3)};
  for (std::string_view bad : cases) {
    EXPECT_TRUE(servicePath(bad, Domain::gui(501)).empty()) << bad;
  }
}

}  // namespace
