// dscl over a system root's account files: the user list the helper parses for logged-in users,
// and the records and group memberships behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system_tools.h"
#include "temp_sysroot.h"

namespace {

using ::testing::HasSubstr;

class DsclTest : public nv::test::SysRootTest {
 protected:
  // The account file mixes good records with a comment and a line without fields, which the
  // listing must pass over. Eve's full name carries an escape byte to test how output is cleaned.
  void SetUp() override {
    ASSERT_TRUE(nv::test::installSystemTools());
    sys.writeSystemFile("/etc/passwd",
                        "root:x:0:0:root:/root:/bin/bash\n"
                        "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                        "# a comment\n"
                        "broken line\n"
                        "alice:x:501:20:Alice Liddell,Room 1:/Users/alice:/bin/zsh\n"
                        "bob:x:502:20::/Users/bob:/bin/sh\n"
                        "eve:x:503:20:Eve\x1b[2J:/Users/eve:/bin/sh\n");
    sys.writeSystemFile("/etc/group", "wheel:x:0:root\nstaff:x:20:\nadmin:x:80:root,alice\n");
  }
  nv::test::CommandResult dscl(const std::vector<std::string>& args) {
    return nv::test::runSystemTool("/usr/bin/dscl", args);
  }
};

TEST_F(DsclTest, ListsUsersWithTheirIds) {
  nv::test::CommandResult r = dscl({".", "-list", "/Users", "UniqueID"});
  EXPECT_EQ(r.status, 0);
  // Names are padded to the longest one plus a space: daemon has six letters, so root is followed
  // by three spaces.
  EXPECT_EQ(r.output,
            "root   0\n"
            "daemon 1\n"
            "alice  501\n"
            "bob    502\n"
            "eve    503\n");
  EXPECT_EQ(dscl({".", "-list", "/Groups"}).output, "wheel\nstaff\nadmin\n");
}

TEST_F(DsclTest, ReadsRecordsAndMemberships) {
  nv::test::CommandResult alice = dscl({".", "-read", "/Users/alice"});
  EXPECT_EQ(alice.status, 0);
  // RealName is the full-name field up to its first comma, so "Alice Liddell,Room 1" loses the
  // room.
  EXPECT_EQ(alice.output,
            "RecordName: alice\nUniqueID: 501\nPrimaryGroupID: 20\nRealName: Alice Liddell\n"
            "NFSHomeDirectory: /Users/alice\nUserShell: /bin/zsh\n");
  // The group file separates members with commas; the output separates them with spaces.
  EXPECT_EQ(dscl({".", "-read", "/Groups/admin", "GroupMembership"}).output,
            "GroupMembership: root alice\n");
  // A name cannot put a terminal's control sequences on the reader's screen.
  EXPECT_THAT(dscl({".", "-read", "/Users/eve", "RealName"}).output, HasSubstr("Eve\\x1B[2J\n"));
}

// Status 56 answers a well-formed query whose record or record type does not exist. Status 64
// answers a command line the tool does not accept: another node, a verb such as -create, or no
// verb at all.
TEST_F(DsclTest, MissingRecordsAndBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{".", "-read", "/Users/nobody-here"}, 56},
      {{".", "-read", "/Printers/x"}, 56},
      {{".", "-list", "/Printers"}, 56},
      {{"/Other/Node", "-list", "/Users"}, 64},
      {{".", "-create", "/Users/x"}, 64},
      {{"."}, 64},
  };
  for (const Case& c : cases) {
    // The last argument labels the failing case, so each row needs at least one argument: back()
    // on an empty vector is undefined.
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(dscl(c.args).status, c.status);
  }
}

}  // namespace
