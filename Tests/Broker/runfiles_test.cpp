/*
 * Runs the run-directory and active-file functions against a temporary system root, so real files
 * are created, replaced and removed without touching the machine's own. The directory step has to
 * come first: publishing fails until it exists. Publish then builds one JSON line and renames a
 * temporary file into place, read-prior parses the two names back out, and remove deletes only the
 * file. A log sink shared through the fixture shows which failures are reported and that the plain
 * paths stay silent.
 */
#include "Broker/runfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Broker/active_record.h"
#include "Platform/Log/log.h"
#include "Platform/SysRoot/sysroot.h"
#include "temp_sysroot.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCap = "/nuvro-cap-00112233aabbccdd";
constexpr const char* kOut = "/nuvro-out-00112233aabbccdd";

class RunFiles : public nv::test::SysRootTest {
 protected:
  // The path constants name the real location, so each one must be resolved into the temporary
  // root before the test touches the disk.
  fs::path dir() const { return nv::sysroot::resolve(kNVRunDirPath); }
  fs::path active() const { return nv::sysroot::resolve(kNVActiveFilePath); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Returns 0 when the path cannot be read, which no expected mode equals, so a missing file fails
  // the comparison. The mask keeps the set-id and sticky bits, so a stray one shows up too.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  nv::log::MemorySink sink{true};
};

TEST_F(RunFiles, EnsureDirCreatesTheRunDirectoryAndAcceptsAnExistingOne) {
  ASSERT_EQ(runfiles_ensure_dir(), 0);
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(mode(dir()), 0755u);
  EXPECT_EQ(runfiles_ensure_dir(), 0);
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(RunFiles, EnsureDirFailsOnAnythingButADirectory) {
  sys.writeSystemFile(kNVRunDirPath, "not a directory");
  EXPECT_EQ(runfiles_ensure_dir(), -1);
  // The message carries the unresolved path, not the one inside the temporary root.
  EXPECT_TRUE(sink.contains("mkdir /private/var/run/nuvro: File exists"))
      << testing::PrintToString(sink.messages());
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.records()[0].level, nv::log::Level::Error);

  // A link to a directory is refused too: the broker must not publish through it.
  fs::remove(dir());
  fs::create_directories(sys.root() / "elsewhere");
  // The link's target exists and is a real directory, so a check that followed links would accept
  // it.
  fs::create_directory_symlink(sys.root() / "elsewhere", dir());
  EXPECT_EQ(runfiles_ensure_dir(), -1);
}

TEST_F(RunFiles, PublishWritesTheWholeLineAtomically) {
  ASSERT_EQ(runfiles_ensure_dir(), 0);
  ASSERT_EQ(runfiles_publish(2, kCap, kOut), 0);
  const std::string text = slurp(active());
  // 36 bytes up to the first name, 27 for it, 13 between the names, 27 for the second and 3 for
  // the closing quote, brace and newline make 106.
  EXPECT_EQ(text.size(), 106u);
  EXPECT_EQ(text, std::string(R"({"schema":1,"ring_abi":2,"cap_shm":")") + kCap +
                      R"(","out_shm":")" + kOut + "\"}\n");
  EXPECT_EQ(mode(active()), 0644u);
  EXPECT_FALSE(fs::exists(nv::sysroot::resolve(kNVActiveTempPath)));

  // Publishing again replaces the file whole.
  ASSERT_EQ(runfiles_publish(2, "/nuvro-cap-x", "/nuvro-out-x"), 0);
  EXPECT_NE(slurp(active()).find("/nuvro-out-x"), std::string::npos);
}

TEST_F(RunFiles, PublishFailuresAreLoggedAndLeaveNoTemporaryFile) {
  // No directory: the temporary file cannot be opened.
  EXPECT_EQ(runfiles_publish(2, kCap, kOut), -1);
  EXPECT_TRUE(
      sink.contains("open /private/var/run/nuvro/active.json.tmp: No such file or directory"));

  // A directory where the active file goes: the rename fails.
  ASSERT_EQ(runfiles_ensure_dir(), 0);
  // Creating a child makes the active path itself a directory, which a file cannot be renamed
  // onto. The temporary file was already written by then, so its absence below shows that the
  // failed publish removed it.
  fs::create_directories(active() / "blocker");
  EXPECT_EQ(runfiles_publish(2, kCap, kOut), -1);
  EXPECT_TRUE(sink.contains("rename /private/var/run/nuvro/active.json.tmp: "));
  EXPECT_FALSE(fs::exists(nv::sysroot::resolve(kNVActiveTempPath)));

  // A line that cannot be built.
  EXPECT_EQ(runfiles_publish(2, nullptr, kOut), -1);
  EXPECT_TRUE(sink.contains("active_json_build failed"));
}

TEST_F(RunFiles, ReadPriorParsesThePublishedFile) {
  char cap[64] = "";
  char out[64] = "";
  EXPECT_EQ(runfiles_read_prior(cap, sizeof cap, out, sizeof out), -1) << "no file";
  ASSERT_EQ(runfiles_ensure_dir(), 0);
  sys.writeSystemFile(kNVActiveFilePath, "");
  EXPECT_EQ(runfiles_read_prior(cap, sizeof cap, out, sizeof out), -1) << "empty file";
  ASSERT_EQ(runfiles_publish(2, kCap, kOut), 0);
  ASSERT_EQ(runfiles_read_prior(cap, sizeof cap, out, sizeof out), 0);
  EXPECT_STREQ(cap, kCap);
  EXPECT_STREQ(out, kOut);
  // The sink has been collecting since the start, so this covers the two failed reads as well as
  // the successful one.
  EXPECT_TRUE(sink.messages().empty()) << "reading logs nothing";
}

TEST_F(RunFiles, ReadPriorLooksAtTheFirst511BytesOnly) {
  char cap[64] = "";
  char out[64] = "";
  // A long file whose record fits in the first 511 bytes still parses.
  std::string head = std::string(R"({"schema":1,"ring_abi":2,"cap_shm":")") + kCap +
                     R"(","out_shm":")" + kOut + "\"}";
  // The record is 105 bytes and the file 705, so the cut falls in the padding.
  sys.writeSystemFile(kNVActiveFilePath, head + std::string(600, ' '));
  EXPECT_EQ(runfiles_read_prior(cap, sizeof cap, out, sizeof out), 0);

  // A member that starts beyond byte 511 is not seen.
  std::string late = std::string(R"({"schema":1,"ring_abi":2,"cap_shm":")") + kCap + "\"" +
                     std::string(500, ' ') + R"(,"out_shm":")" + kOut + "\"}";
  // The first name and its quote end at byte 64; 500 spaces push the second member to offset 564,
  // past the limit.
  sys.writeSystemFile(kNVActiveFilePath, late);
  EXPECT_EQ(runfiles_read_prior(cap, sizeof cap, out, sizeof out), -1);
}

TEST_F(RunFiles, RemoveDeletesTheFileAndToleratesItsAbsence) {
  ASSERT_EQ(runfiles_ensure_dir(), 0);
  ASSERT_EQ(runfiles_publish(2, kCap, kOut), 0);
  runfiles_remove();
  EXPECT_FALSE(fs::exists(active()));
  runfiles_remove();
  EXPECT_TRUE(fs::is_directory(dir()));
}

}  // namespace
