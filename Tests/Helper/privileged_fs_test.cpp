// The privileged file operations on a real file system in the test's system root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Helper/PrivilegedFS.h"
#include "small_disk.h"
#include "temp_sysroot.h"

namespace nv::helper {
namespace {

namespace fs = std::filesystem;

// Exercises RealPrivilegedFS on real files, links, pipes and a small disk below the test's system
// root. A test builds its tree with the helpers, calls pfs with the same absolute paths, and looks
// at the result, mostly through the helpers again. Helpers and pfs must agree on where a path
// lands, which is why absolute link targets made here go through real() as well. The last test
// needs a mounted small disk and is skipped where mounting fails.
class PrivilegedFSTest : public nv::test::SysRootTest {
 protected:
  // The leading slash has to go: joining an absolute path with / would drop the root altogether
  // and reach the machine's own files. /src/a becomes src/a below the root. An empty path makes
  // substr throw.
  fs::path real(const std::string& p) const { return sys.root() / p.substr(1); }
  void write(const std::string& p, const std::string& text) {
    fs::create_directories(real(p).parent_path());
    std::ofstream(real(p)) << text;
  }
  // A missing file reads as an empty string, so use present() where existence matters.
  std::string read(const std::string& p) {
    std::ifstream in(real(p));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // lstat looks at the link itself, so a dangling link counts as present.
  bool present(const std::string& p) {
    struct stat st{};
    return lstat(real(p).c_str(), &st) == 0;
  }
  void setMtime(const std::string& p, std::chrono::seconds ago) {
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= ago.count();
    times[1] = times[0];
    ASSERT_EQ(lutimes(real(p).c_str(), times), 0);
  }
  RealPrivilegedFS pfs;
};

TEST_F(PrivilegedFSTest, StageFileRefusesWhatIsNotAPlainFileWithoutBlockingOrCreating) {
  write("/src/file", "x");
  fs::create_directories(real("/src/dir"));
  fs::create_symlink(real("/src/file"), real("/src/link"));
  // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
  // here; a blocking open would hang the test.
  ASSERT_EQ(mkfifo(real("/src/fifo").c_str(), 0600), 0);
  // The target directory exists, so a refusal comes from the source and not from a missing parent.
  fs::create_directories(real("/stage"));
  for (const char* source : {"/src/dir", "/src/link", "/src/fifo", "/src/missing"}) {
    EXPECT_FALSE(pfs.stageFile(source, "/stage/out")) << source;
    EXPECT_FALSE(present("/stage/out")) << source;
  }
}

TEST_F(PrivilegedFSTest, StageFileNeverTouchesAnExistingTarget) {
  write("/src/file", "new");
  write("/stage/out", "old");
  // The link's target does not exist; creating a file through the link would make /victim, which
  // the last check would see.
  fs::create_symlink(real("/victim"), real("/stage/link"));
  EXPECT_FALSE(pfs.stageFile("/src/file", "/stage/out"));
  EXPECT_EQ(read("/stage/out"), "old");
  EXPECT_FALSE(pfs.stageFile("/src/file", "/stage/link"));
  EXPECT_FALSE(present("/victim"));
}

TEST_F(PrivilegedFSTest, StageFileCopiesEmptyAndLargeFilesWithMode0600) {
  write("/src/empty", "");
  fs::create_directories(real("/stage"));
  ASSERT_TRUE(pfs.stageFile("/src/empty", "/stage/empty"));
  EXPECT_EQ(fs::file_size(real("/stage/empty")), 0u);
  EXPECT_EQ(fs::status(real("/stage/empty")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The extra 17 bytes leave a short last block for a power-of-two buffer, and the single z can
  // reveal misplaced data that equal bytes would hide.
  std::string big(3 * 1024 * 1024 + 17, 'q');
  big[12345] = 'z';
  write("/src/big", big);
  ASSERT_TRUE(pfs.stageFile("/src/big", "/stage/big"));
  EXPECT_EQ(read("/stage/big"), big);
}

TEST_F(PrivilegedFSTest, StageFileRefusesOneByteOverTheLimitUnread) {
  write("/src/huge", "");
  fs::resize_file(real("/src/huge"), RealPrivilegedFS::kStageFileMaxBytes + 1);  // sparse
  fs::create_directories(real("/stage"));
  EXPECT_FALSE(pfs.stageFile("/src/huge", "/stage/out"));
  EXPECT_FALSE(present("/stage/out"));
}

TEST_F(PrivilegedFSTest, BoundedCopyStopsAFileThatGrowsPastTheLimit) {
  // A pipe has no final size to ask for in advance, so the limit has to act during the copy. The
  // writer offers 8 x 4096 = 32768 bytes against a limit of 10000.
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  write("/out", "");
  int out = open(real("/out").c_str(), O_WRONLY);
  std::thread writer([&] {
    std::string chunk(4096, 'a');
    // The leading :: selects the system call; a plain write would find the fixture's helper.
    for (int i = 0; i < 8; ++i) (void)!::write(in[1], chunk.data(), chunk.size());
    close(in[1]);
  });
  EXPECT_FALSE(RealPrivilegedFS::copyBounded(in[0], out, 10000));
  // Join before closing the read end: writing to a pipe with no reader raises SIGPIPE, which by
  // default would end the test process.
  writer.join();
  close(in[0]);
  close(out);
  EXPECT_LE(fs::file_size(real("/out")), 10000u);
}

TEST_F(PrivilegedFSTest, RemoveAndRemoveTree) {
  EXPECT_TRUE(pfs.remove("/missing"));
  fs::create_directories(real("/d/sub"));
  write("/d/sub/f", "x");
  write("/d/.hidden", "x");
  EXPECT_FALSE(pfs.remove("/d"));
  EXPECT_TRUE(pfs.removeTree("/missing"));
  EXPECT_TRUE(pfs.removeTree("/d"));
  EXPECT_FALSE(present("/d"));
}

TEST_F(PrivilegedFSTest, ADanglingLinkIsRemovedNotJustCounted) {
  fs::create_directories(real("/Library/Audio/Plug-Ins/HAL"));
  fs::create_symlink(real("/nowhere"), real("/Library/Audio/Plug-Ins/HAL/Nuvro.driver"));
  // exists follows the link and finds nothing, although the link is there. Its false answer is
  // therefore no reason to skip the removal.
  EXPECT_FALSE(pfs.exists("/Library/Audio/Plug-Ins/HAL/Nuvro.driver"));
  EXPECT_TRUE(pfs.removeTree("/Library/Audio/Plug-Ins/HAL/Nuvro.driver"));
  EXPECT_FALSE(present("/Library/Audio/Plug-Ins/HAL/Nuvro.driver"));
}

TEST_F(PrivilegedFSTest, RemoveTreeRemovesALinkItselfNeverItsTarget) {
  fs::create_directories(real("/keep"));
  write("/keep/precious", "x");
  fs::create_directories(real("/d"));
  fs::create_directory_symlink(real("/keep"), real("/d/link"));
  EXPECT_TRUE(pfs.removeTree("/d"));
  EXPECT_EQ(read("/keep/precious"), "x");
  fs::create_directory_symlink(real("/keep"), real("/top"));
  EXPECT_TRUE(pfs.removeTree("/top"));
  EXPECT_EQ(read("/keep/precious"), "x");
}

TEST_F(PrivilegedFSTest, RemoveTreeNoFollowRefusesALinkAnywhereOnThePath) {
  fs::create_directories(real("/victim/Nuvro.app/Contents"));
  write("/victim/Nuvro.app/Contents/f", "x");
  fs::create_directories(real("/Users/u"));
  // /Users/u/Downloads -> /victim: the app bundle's path now leads elsewhere.
  fs::create_directory_symlink(real("/victim"), real("/Users/u/Downloads"));
  // The link is a middle part of the path, not its last name, so looking at the final entry alone
  // would miss it.
  EXPECT_FALSE(pfs.removeTreeNoFollow("/Users/u/Downloads/Nuvro.app"));
  EXPECT_TRUE(present("/victim/Nuvro.app/Contents/f"));
  // The plain path is removed.
  EXPECT_TRUE(pfs.removeTreeNoFollow("/victim/Nuvro.app"));
  EXPECT_FALSE(present("/victim/Nuvro.app"));
}

TEST_F(PrivilegedFSTest, CopyTreeReplacesTheDestinationAndKeepsLinks) {
  fs::create_directories(real("/src/Contents"));
  write("/src/Contents/a", "A");
  write("/src/.h", "H");
  // A relative target, so the copied link resolves inside the copy.
  fs::create_symlink("a", real("/src/Contents/l"));
  write("/deep/dst/old", "old");
  ASSERT_TRUE(pfs.copyTree("/src", "/deep/dst"));
  EXPECT_EQ(read("/deep/dst/Contents/a"), "A");
  EXPECT_EQ(read("/deep/dst/.h"), "H");
  EXPECT_TRUE(fs::is_symlink(real("/deep/dst/Contents/l")));
  EXPECT_FALSE(present("/deep/dst/old"));
  ASSERT_TRUE(pfs.copyTree("/src/Contents/a", "/new/parents/file"));
  EXPECT_EQ(read("/new/parents/file"), "A");
  EXPECT_FALSE(pfs.copyTree("/missing", "/x"));
}

TEST_F(PrivilegedFSTest, MakePrivateDirReplacesAFileWithADirectoryOfTheMode) {
  write("/var/db/nuvro/staging", "file");
  // This umask would cut a plain mkdir with 0711 down to 0700, so the test passes only if the mode
  // is set regardless of the umask.
  const mode_t old = umask(077);
  ASSERT_TRUE(pfs.makePrivateDir("/var/db/nuvro/staging", 0711));
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat(real("/var/db/nuvro/staging").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(PrivilegedFSTest, EntriesAndAges) {
  EXPECT_TRUE(pfs.entries("/missing").empty());
  EXPECT_FALSE(pfs.modifiedDaysAgo("/missing"));
  write("/r/a", "");
  write("/r/.b", "");
  auto names = pfs.entries("/r");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".b", "a"}));
  // 47 hours is one day and 23 hours; days are rounded down, giving 1. Below, 691200 / 86400 is
  // exactly 8, and the short time the test takes adds no further day.
  setMtime("/r/a", std::chrono::hours(47));
  EXPECT_EQ(pfs.modifiedDaysAgo("/r/a"), 1);
  setMtime("/r/a", std::chrono::seconds(691200));
  EXPECT_EQ(pfs.modifiedDaysAgo("/r/a"), 8);
  EXPECT_TRUE(pfs.makeDir("/m/n/o"));
  EXPECT_TRUE(pfs.makeDir("/m/n/o"));
  write("/file", "");
  EXPECT_TRUE(pfs.makeDir("/file"));  // something is there afterwards
}

TEST_F(PrivilegedFSTest, ReplaceTreePutsAWholeCopyInPlaceOrLeavesTheDestinationAlone) {
  // A bundle replaced by another, a file by a file, a missing destination made.
  write("/new/B.bundle/Contents/bin", "new bin");
  fs::create_symlink("bin", real("/new/B.bundle/Contents/link"));
  write("/lib/B.bundle/Contents/bin", "old bin");
  write("/lib/B.bundle/Contents/stale", "old only");
  ASSERT_TRUE(pfs.replaceTree("/new/B.bundle", "/lib/B.bundle"));
  EXPECT_TRUE(pfs.sameTree("/new/B.bundle", "/lib/B.bundle"));
  EXPECT_FALSE(present("/lib/B.bundle/Contents/stale"));
  write("/new/tool", "new tool");
  write("/lib/tool", "old tool");
  ASSERT_TRUE(pfs.replaceTree("/new/tool", "/lib/tool"));
  EXPECT_EQ(read("/lib/tool"), "new tool");
  ASSERT_TRUE(pfs.replaceTree("/new/tool", "/lib/fresh/tool"));
  EXPECT_EQ(read("/lib/fresh/tool"), "new tool");
  // B.bundle, tool and fresh make three; a working copy left behind would make four.
  EXPECT_EQ(pfs.entries("/lib").size(), 3u) << "nothing left beside";

  // sameTree sees a changed byte, a changed mode, an extra file.
  write("/a/x/f", "1");
  write("/b/x/f", "1");
  EXPECT_TRUE(pfs.sameTree("/a", "/b"));
  write("/b/x/f", "2");
  EXPECT_FALSE(pfs.sameTree("/a", "/b"));
  // Puts the content back, so the mode is the only difference in the next comparison; the mode is
  // restored in turn before the extra file is added.
  write("/b/x/f", "1");
  fs::permissions(real("/b/x/f"), fs::perms(0600));
  EXPECT_FALSE(pfs.sameTree("/a", "/b"));
  fs::permissions(real("/b/x/f"), fs::status(real("/a/x/f")).permissions());
  write("/b/x/g", "");
  EXPECT_FALSE(pfs.sameTree("/a", "/b"));
  EXPECT_FALSE(pfs.sameTree("/a", "/missing"));
}

TEST_F(PrivilegedFSTest, OnAFullDiskNothingIsHalfWrittenAndTheErrorSaysSo) {
  nv::test::SmallDisk disk(real("/full"), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  write("/full/tool", std::string(200 * 1024, 'o'));
  write("/src/tool", std::string(300 * 1024, 'n'));
  // With 100 KiB free, the 300 KiB copy cannot fit beside the old 200 KiB file, so replaceTree
  // must fail with the old file still whole.
  ASSERT_TRUE(disk.fillLeaving(100 * 1024));
  EXPECT_FALSE(pfs.replaceTree("/src/tool", "/full/tool"));
  EXPECT_TRUE(isDiskFullError(pfs.lastError())) << pfs.lastError();
  EXPECT_EQ(read("/full/tool"), std::string(200 * 1024, 'o'));
  auto names = pfs.entries("/full");
  std::sort(names.begin(), names.end());
  // An unfinished copy would show up here as a third name.
  EXPECT_EQ(names, (std::vector<std::string>{".filler", "tool"}));

  EXPECT_FALSE(pfs.stageFile("/src/tool", "/full/staged"));
  EXPECT_TRUE(isDiskFullError(pfs.lastError())) << pfs.lastError();
  EXPECT_FALSE(present("/full/staged"));
  EXPECT_FALSE(pfs.writeFileAtomic("/full/record", std::string(300 * 1024, 'r')));
  EXPECT_TRUE(isDiskFullError(pfs.lastError()));
  EXPECT_FALSE(present("/full/record"));

  // These directories don't exist; the answer comes from the volume that would hold them, so space
  // can be checked before anything is made.
  const auto volume = pfs.volumeOf("/full/not/yet/made");
  ASSERT_TRUE(volume);
  EXPECT_LE(volume->freeBytes, 100u * 1024);
  EXPECT_NE(volume->device, pfs.volumeOf("/src")->device);
  EXPECT_EQ(pfs.treeBytes("/full/tool"), 200u * 1024);
}

}  // namespace
}  // namespace nv::helper
