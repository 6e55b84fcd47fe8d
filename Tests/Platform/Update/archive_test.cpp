// Unpacking update archives: what is refused, and that a refusal leaves nothing behind; the
// bundle swap and its roll-back.
#include "Platform/Update/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Platform/Update/bundle_install.h"
#include "small_disk.h"
#include "temp_sysroot.h"
#include "update_fixtures.h"

namespace nv::update {
namespace {
namespace fs = std::filesystem;
using test::RawEntry;
using Kind = RawEntry::Kind;

// Gives each test an empty folder to unpack into, one level below sys.base(), so that an entry
// climbing out of it would land where the test can look.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dest = sys.base() / "dest";
    fs::create_directories(dest);
  }
  // is_empty() throws on a missing path, so a refusal has to clear the folder's contents but leave
  // the folder itself.
  bool destEmpty() const { return fs::is_empty(dest); }
  test::TempSysRoot sys;
  fs::path dest;
};

// A disk that fills while the update unpacks: the error says so and names the folder, and
// nothing of the update is left.
TEST_F(ArchiveTest, AFullDiskIsNamedAsSuch) {
  const fs::path applications = sys.base() / "Applications";
  nv::test::SmallDisk disk(applications, 512 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  const fs::path staging = applications / ".Nuvro.app.update-1";
  fs::create_directories(staging);
  // The executable is 1,048,576 bytes, twice the 524,288 of the small disk. Its repeated letter
  // may pack down to very little, but the unpacked size is what fills the disk. The bundle is
  // built outside that disk, where it has room.
  const auto bundle = test::makeAppBundle(sys.base(), "200", std::string(1 << 20, 'x'));
  std::string error;
  EXPECT_FALSE(extractArchiveSafely(test::archiveOf(bundle), staging, &error));
  // The message names the folder that holds the staging folder, not the hidden staging folder
  // itself.
  EXPECT_EQ(error, "The disk that holds " + applications.string() +
                       " is full, so the update cannot be unpacked there. Free some space on it, "
                       "then try again.");
  EXPECT_TRUE(fs::is_empty(staging));
}

TEST_F(ArchiveTest, BundleRoundTripKeepsFilesModesAndInnerLinks) {
  const auto bundle = test::makeAppBundle(sys.base(), "200", "new");
  const std::string bytes = test::archiveOf(bundle);
  // archiveOf() returns an empty string when packing fails; stopping here keeps that from looking
  // like an unpacking error.
  ASSERT_FALSE(bytes.empty());
  std::string error;
  ASSERT_TRUE(extractArchiveSafely(bytes, dest, &error)) << error;
  const auto exe = dest / "Nuvro.app/Contents/MacOS/nuvro-app";
  EXPECT_EQ(test::readText(exe), "new");
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  // read_symlink() gives the target as stored, so this also shows that the link stayed relative
  // and was not rewritten to a full path.
  EXPECT_EQ(fs::read_symlink(dest / "Nuvro.app/Contents/Current"), "MacOS");
  EXPECT_EQ(readBundleInfo(dest / "Nuvro.app")->version, "200");
}

TEST_F(ArchiveTest, UnsafeEntriesAreRefusedAndNothingStays) {
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
  };
  // Link targets count from the folder of the link: "a/l" to "../../x" goes from a up to the
  // destination and then above it, and "b/../.." enters b and climbs twice, which also ends above.
  // In "write through a link" the link itself stays inside; the refusal is for the file whose path
  // passes through it.
  const std::vector<Case> cases = {
      {"absolute path", {{Kind::file, "/tmp/evil", "x"}}},
      {"dot-dot path", {{Kind::directory, "a", ""}, {Kind::file, "a/../../evil", "x"}}},
      {"absolute link", {{Kind::symlink, "a", "/etc"}}},
      {"link climbing out", {{Kind::directory, "a", ""}, {Kind::symlink, "a/l", "../../x"}}},
      {"link climbing after a name", {{Kind::symlink, "l", "b/../.."}}},
      {"write through a link",
       {{Kind::directory, "in", ""}, {Kind::symlink, "a", "in"}, {Kind::file, "a/x", "x"}}},
      {"hard link", {{Kind::file, "f", "x"}, {Kind::hardlink, "g", "f"}}},
      {"fifo", {{Kind::fifo, "p", ""}}},
      {"duplicate file", {{Kind::file, "f", "x"}, {Kind::file, "f", "y"}}},
      {"file over a link", {{Kind::symlink, "f", "g"}, {Kind::file, "f", "y"}}},
  };
  for (const auto& c : cases) {
    std::string error;
    // A harmless first entry shows that refusal also removes what was already unpacked.
    std::vector<RawEntry> entries{{Kind::file, "first", "ok"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    EXPECT_FALSE(extractArchiveSafely(test::rawTar(entries), dest, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_TRUE(destEmpty()) << c.what;
  }
  // "a/../../evil" below dest resolves to this path: a, back to dest, then up to sys.base().
  EXPECT_FALSE(fs::exists(sys.base() / "evil"));
  // A file of this name may exist on the machine for other reasons, so only one with the entry's
  // text "x" counts as a failure.
  EXPECT_FALSE(fs::exists("/tmp/evil") && test::readText("/tmp/evil") == "x");
}

TEST_F(ArchiveTest, LinksThatStayInsideAreKept) {
  // The counterpart to the refused links: "../Current" inside A/Versions climbs only to A, still
  // within the destination, even though it leads on to another link.
  const std::vector<RawEntry> entries = {
      {Kind::directory, "A", ""},
      {Kind::directory, "A/Versions", ""},
      {Kind::symlink, "A/Current", "Versions"},
      {Kind::symlink, "A/Versions/up", "../Current"},
  };
  std::string error;
  ASSERT_TRUE(extractArchiveSafely(test::rawTar(entries), dest, &error)) << error;
  EXPECT_EQ(fs::read_symlink(dest / "A/Versions/up"), "../Current");
}

TEST_F(ArchiveTest, DamagedArchiveAndSizeCapAreRefused) {
  std::string error;
  EXPECT_FALSE(extractArchiveSafely("not an archive at all", dest, &error));
  const std::string big = test::rawTar({{Kind::file, "big", std::string(4096, 'x')}});
  // The last argument caps the unpacked size: one file of 4096 bytes exceeds 1000, and the error
  // has to state the limit.
  EXPECT_FALSE(extractArchiveSafely(big, dest, &error, 1000));
  EXPECT_NE(error.find("more than 1000 bytes"), std::string::npos) << error;
  EXPECT_TRUE(destEmpty());
  const std::string setuid = test::rawTar({{Kind::file, "s", "x"}});
  ASSERT_TRUE(extractArchiveSafely(setuid, dest, &error)) << error;
  struct stat st {};
  // lstat() looks at the entry itself and would not follow a link.
  ASSERT_EQ(lstat((dest / "s").c_str(), &st), 0);
  // 07022 combines the set-user, set-group and sticky bits (07000) with write permission for group
  // and others (0022). The entry's 0755 shares no bit with it, so the result is 0.
  EXPECT_EQ(st.st_mode & 07022, 0u);
}

// Sets an installed bundle, version 100 with the text "old", beside a staging folder. The tests
// tell from the text and version which bundle is in place after a swap.
class BundleSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sys.base() / "Applications");
    fs::create_directories(sys.base() / "staging");
    installed = test::makeAppBundle(sys.base() / "Applications", "100", "old");
  }
  test::TempSysRoot sys;
  fs::path installed;
};

TEST_F(BundleSwapTest, SwapsInTheStagedBundleAndRemovesTheOld) {
  const auto staged = test::makeAppBundle(sys.base() / "staging", "200", "new");
  std::string error;
  // The version passed in is the announced one and has to agree with the staged bundle's own, here
  // 200 for both.
  ASSERT_TRUE(swapInBundle(staged, installed, "200", &error)) << error;
  EXPECT_EQ(test::readText(installed / "Contents/MacOS/nuvro-app"), "new");
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(BundleSwapTest, RefusalsAndAFailedCheckLeaveTheInstalledBundle) {
  struct Case {
    const char* what;
    std::string version;
    std::string identifier;
    bool breakExecutable;
    bool verifyPasses;
  };
  // The staged bundle is always version 200, so each row spoils one thing: announcing 999, a
  // foreign identifier, a deleted executable, or a check that returns false once the swap is done.
  const Case cases[] = {
      {"announced version differs", "999", "com.nuvro.app", false, true},
      {"another application", "200", "com.example.other", false, true},
      {"no executable", "200", "com.nuvro.app", true, true},
      {"check after the swap fails", "200", "com.nuvro.app", false, false},
  };
  for (const auto& c : cases) {
    // A refused bundle may still lie here, and makeAppBundle() throws when its Contents/Current
    // link already exists.
    fs::remove_all(sys.base() / "staging" / "Nuvro.app");
    const auto staged = test::makeAppBundle(sys.base() / "staging", "200", "new", c.identifier);
    if (c.breakExecutable) fs::remove(staged / "Contents/MacOS/nuvro-app");
    std::string error;
    bool verified = false;
    EXPECT_FALSE(swapInBundle(staged, installed, c.version, &error, [&](const fs::path& p) {
      verified = true;
      return c.verifyPasses && test::readText(p / "Contents/MacOS/nuvro-app") == "x";
    })) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    // The installed bundle is made once in SetUp() and shared by all rows, so damage in one row
    // would also show in the later ones.
    EXPECT_EQ(test::readText(installed / "Contents/MacOS/nuvro-app"), "old") << c.what;
    EXPECT_EQ(readBundleInfo(installed)->version, "100") << c.what;
    // In this row the callback must have run, which proves the failure came after the swap and not
    // from an earlier refusal; the message then confirms the roll-back.
    if (!c.verifyPasses) {
      EXPECT_TRUE(verified);
      EXPECT_NE(error.find("previous app is back"), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace nv::update
