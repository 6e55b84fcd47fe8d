// installer and pkgutil as the helper runs them, in a temporary system root: a signed package
// installs (payload, scripts, receipt); packages that must not install are refused with nothing
// written; payloads that try to leave the target write nothing outside it.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "Platform/CodeSign/signature.h"
#include "Platform/Package/package_format.h"
#include "package_fixture.h"
#include "small_disk.h"

namespace nv::package::test {
namespace {

namespace fs = std::filesystem;
namespace cs = nv::codesign;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened yields an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One entry of a crafted payload.
struct RawEntry {
  // Goes into the archive as given, so "../escape" and "/escape" are possible here.
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  // The target of a symbolic link, or of a hard link when `hard` is set; unused for plain files
  // and folders.
  std::string link;
  bool hard = false;  // a hard link to `link`
};

// Write callback for libarchive. `user` is the string handed to archive_write_open, and returning
// the full size reports that the whole block was taken.
la_ssize_t append(archive*, void* user, const void* buf, size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), size);
  return static_cast<la_ssize_t>(size);
}

// A gzip tar holding exactly these entries, names unchanged (however hostile).
std::string rawPayload(const std::vector<RawEntry>& entries) {
  // Collects the compressed bytes in memory. It must outlive the archive, because closing still
  // writes to it.
  std::string out;
  archive* a = archive_write_new();
  // Format and filter have to be chosen before the archive is opened.
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const RawEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.hard) archive_entry_set_hardlink(entry, e.link.c_str());
    // A tar header holds the size, so it is set before the header is written and must equal the
    // data that follows. Links and folders have none; a hard link entry keeps the regular type
    // with empty content, which also gives 0.
    archive_entry_set_size(entry, e.type == AE_IFREG ? la_int64_t(e.content.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the end of the tar and the gzip trailer into `out`. Returned before this, the
  // bytes would be a truncated archive.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Adds nothing to PackageTest; it names the suite and is the common base of the parameterised
// fixtures below.
class InstallerTest : public PackageTest {};

// Follows one package through its whole life: install, look at files and script traces, query the
// receipt, forget it, and query again. The steps build on each other, so a failed install stops
// the test at once.
TEST_F(InstallerTest, SignedPackageInstallsPayloadRunsScriptsAndWritesReceipt) {
  fs::path payload = tree("payload", {{"Library/Test/Tool.bundle/Contents/Info.plist", "plist"},
                                      {"Library/Test/bin/tool", "#!/bin/sh\n"}});
  // Set explicitly, because the mode is compared after the install.
  fs::permissions(payload / "Library/Test/bin/tool", fs::perms(0755));
  // A relative target, which must arrive as the same text and not be resolved or copied as a
  // folder.
  fs::create_symlink("Tool.bundle", payload / "Library/Test/current");
  // Each script records what it saw: the arguments, who ran it, and whether the payload was
  // already there.
  const std::string record =
      "#!/bin/sh\n{ echo \"$1|$2|$3|$(id -u)\"; test -e \"$DSTROOT/Library/Test/bin/tool\" && "
      "echo payload || echo nothing; } > \"$DSTROOT/$(basename \"$0\").ran\"\n";
  cs::Identity id = installerIdentity();
  // Both scripts share one text. The basename of $0 gives them separate output files,
  // preinstall.ran and postinstall.ran, so neither overwrites the other.
  fs::path pkg = build("good", payload, &id, {{"preinstall", record}, {"postinstall", record}});

  nv::test::CommandResult run = installer(pkg);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("installer: The install was successful."));

  EXPECT_EQ(readText(path("/Library/Test/Tool.bundle/Contents/Info.plist")), "plist");
  struct stat st {};
  ASSERT_EQ(::stat(path("/Library/Test/bin/tool").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
  // special bit would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(fs::read_symlink(path("/Library/Test/current")), "Tool.bundle");
  // The recorded line is $1, $2, $3 and the user id, here the package path, "/", "/" and 0. The
  // word after it proves the order: preinstall sees "nothing", the payload is written, then
  // postinstall sees "payload".
  const std::string args = pkg.string() + "|/|/|0\n";
  EXPECT_EQ(readText(path("/preinstall.ran")), args + "nothing\n");
  EXPECT_EQ(readText(path("/postinstall.ran")), args + "payload\n");

  nv::test::CommandResult info = pkgutil({"--pkg-info", "com.test.pkg"});
  EXPECT_EQ(info.status, 0);
  // One substring across several lines also fixes their order. It stops after "install-time: "
  // because the value changes from run to run.
  EXPECT_THAT(info.output, HasSubstr("package-id: com.test.pkg\nversion: 1.0\nvolume: /\n"
                                     "location: /\ninstall-time: "));
  nv::test::CommandResult files = pkgutil({"--files", "com.test.pkg"});
  EXPECT_THAT(files.output, HasSubstr("Library/Test/bin/tool\n"));
  EXPECT_THAT(files.output, HasSubstr("Library/Test/current\n"));

  nv::test::CommandResult forget = pkgutil({"--forget", "com.test.pkg"});
  EXPECT_EQ(forget.status, 0);
  EXPECT_EQ(forget.output, "Forgot package 'com.test.pkg' on '/'.\n");
  nv::test::CommandResult again = pkgutil({"--pkg-info", "com.test.pkg"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.output, "No receipt for 'com.test.pkg' found at '/'.\n");
  // Forgetting is not repeatable: with the receipt gone, a second attempt reports failure.
  EXPECT_EQ(pkgutil({"--forget", "com.test.pkg"}).status, 1);
  // Forgetting the receipt leaves the files.
  EXPECT_TRUE(fs::exists(path("/Library/Test/bin/tool")));
}

TEST_F(InstallerTest, ReinstallReplacesFilesAndScriptsSeeTheirPackage) {
  cs::Identity id = installerIdentity();
  ASSERT_EQ(installer(build("v1", tree("p1", {{"Library/Test/a", "one"}}), &id)).status, 0);
  // Nothing is removed in between, so the second package has to write over the file that the first
  // one left.
  nv::test::CommandResult second = installer(build("v2", tree("p2", {{"Library/Test/a", "two"}}), &id));
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(readText(path("/Library/Test/a")), "two");
}

// Packages the installer refuses, and what pkgutil reports for each: the report is what the
// helper's trust check reads.
struct RefusalCase {
  // Also the kind passed to makePackage, so a new row needs a matching branch there unless the
  // plain signed package is meant.
  const char* name;
  const char* status;       // the Status line
  const char* leaf;         // the first certificate's name ("" when no chain is printed)
  int pkgutilStatus;
  // Separate from pkgutilStatus because the two tools can disagree: for "application" the
  // signature report exits with 0 while the installer exits with 1.
  int installerStatus;
  const char* installerError;  // part of the installer's message ("" when it installs)
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }


// InstallerTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RefusalTest : public InstallerTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  // Starts from the same one-file payload for every kind and varies only the signing or the bytes.
  // Kinds without a branch of their own, such as "signed", reach the end and return the good
  // package.
  fs::path makePackage(const std::string& kind) {
    fs::path payload = tree("payload", {{"Library/Test/file", "x"}});
    if (kind == "unsigned") return build(kind, payload, nullptr);
    if (kind == "application") {
      cs::Identity app = pki.developer();
      return build(kind, payload, &app);
    }
    if (kind == "foreign-root") {
      // The maker name and team equal those of the good package, so the leaf name in the report is
      // identical and only the root of the chain sets them apart.
      nv::codesign::test::TestPki foreign("Foreign Root");
      cs::Identity other = cs::createInstallerLeaf(foreign.developerCa, "Test Maker", "Q3ZL8T5MXR");
      return build(kind, payload, &other);
    }
    if (kind == "wrong-team") {
      // Same issuer as the good package, with just the team changed.
      cs::Identity other = installerIdentity("ZZZZ9ZZZZZ");
      return build(kind, payload, &other);
    }
    cs::Identity id = installerIdentity();
    fs::path good = build(kind, payload, &id);
    if (kind == "tampered") {
      // The same members and signature, one byte of the payload changed after signing.
      std::string error;
      std::optional<Package> pkg = readPackage(good, &error);
      EXPECT_TRUE(pkg.has_value()) << error;
      std::string payloadBytes = pkg->payload;
      // Flipping one bit is certain to change the byte and keeps the length; a payload of 200
      // bytes would change at index 100.
      payloadBytes[payloadBytes.size() / 2] ^= 0x01;
      // Passing no identity keeps craft from signing again, so the old signature travels along as
      // an ordinary member and no longer fits the payload.
      return craft(kind, {{"manifest.json", pkg->manifestText}, {"Payload", payloadBytes},
                          {"Signature", pkg->signature}}, nullptr);
    }
    return good;
  }
};

// Asks pkgutil for its report first and then tries the install, so a row pins down both verdicts
// on the same file.
TEST_P(RefusalTest, ReportAndVerdict) {
  const RefusalCase& c = GetParam();
  fs::path pkg = makePackage(c.name);

  nv::test::CommandResult report = pkgutil({"--check-signature", pkg.string()});
  EXPECT_EQ(report.status, c.pkgutilStatus) << report.output;
  // The line breaks and the indent around the text make this match the complete Status line, so a
  // longer status with the same start would fail.
  EXPECT_THAT(report.output, HasSubstr("\n   Status: " + std::string(c.status) + "\n"));
  if (*c.leaf != '\0') {
    EXPECT_THAT(report.output, HasSubstr("\n    1. " + std::string(c.leaf) + "\n"));
  } else {
    EXPECT_THAT(report.output, Not(HasSubstr("Certificate Chain:")));
  }

  nv::test::CommandResult run = installer(pkg);
  EXPECT_EQ(run.status, c.installerStatus) << run.output;
  if (c.installerStatus != 0) {
    EXPECT_THAT(run.output, HasSubstr("installer: Error - " + std::string(c.installerError)));
    // Refusal has to come before the first write: not even the folder may exist, and no receipt is
    // recorded.
    EXPECT_FALSE(fs::exists(path("/Library/Test")));
    EXPECT_EQ(pkgutil({"--pkg-info", "com.test.pkg"}).status, 1);
  } else {
    EXPECT_TRUE(fs::exists(path("/Library/Test/file")));
  }
}

// Shared by the rows "signed", "application" and "wrong-team". Their chains lead to the test root,
// and this status does not depend on the kind of leaf or on the team.
constexpr const char* kDeveloperStatus =
    "signed by a developer certificate issued by Apple for distribution";

INSTANTIATE_TEST_SUITE_P(
    Packages, RefusalTest,
    ::testing::Values(
        RefusalCase{"signed", kDeveloperStatus, "Developer ID Installer: Test Maker (Q3ZL8T5MXR)",
                    0, 0, ""},
        RefusalCase{"unsigned", "no signature", "", 1, 1, "the package is not signed"},
        RefusalCase{"tampered", "package is invalid (checksum did not verify)", "", 1, 1,
                    "the package is invalid"},
        RefusalCase{"application", kDeveloperStatus,
                    "Developer ID Application: Test Maker (Q3ZL8T5MXR)", 0, 1,
                    "the package is not signed by an installer certificate"},
        RefusalCase{"foreign-root", "signed by untrusted certificate",
                    "Developer ID Installer: Test Maker (Q3ZL8T5MXR)", 1, 1,
                    "the package is signed by an untrusted certificate"},
        // The system installer knows no team; the team is the helper's check, made on this
        // report's leaf name.
        RefusalCase{"wrong-team", kDeveloperStatus,
                    "Developer ID Installer: Test Maker (ZZZZ9ZZZZZ)", 0, 0, ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) {
      // GoogleTest allows only letters, digits and underscores in a test name, so "foreign-root"
      // becomes "foreign_root".
      std::string n = p.param.name;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

TEST_F(InstallerTest, ReportListsTheChainWithFingerprintsAndEscapesControlCharacters) {
  // A maker name with line breaks in it. Printed raw, its second line would look just like a
  // Status line of the report, which readers of the report could take for the real one.
  cs::Identity forged = cs::createInstallerLeaf(
      pki.developerCa, "E\n   Status: forged\n 1. X", "Q3ZL8T5MXR");
  fs::path pkg = build("forged", tree("payload", {{"Library/Test/file", "x"}}), &forged);
  nv::test::CommandResult report = pkgutil({"--check-signature", pkg.string()});
  EXPECT_THAT(report.output,
              HasSubstr("    1. Developer ID Installer: E\\x0A   Status: forged\\x0A 1. X "
                        "(Q3ZL8T5MXR)\n"));
  // After escaping, "forged" is followed by a backslash and not by a line break, so this text may
  // not occur.
  EXPECT_THAT(report.output, Not(HasSubstr("Status: forged\n")));
  // Three certificates, each with its expiry, 64 fingerprint digits in two lines, and a rule.
  const std::string root = cs::fingerprintSha256(pki.root.cert.get());
  // Rebuilds the printed layout from 64 hex digits, taken as 32 pairs. The pair at i = 30 is the
  // sixteenth and ends the first line, the pair at i = 62 ends the second, and the others are
  // followed by a space.
  std::string pairs;
  for (size_t i = 0; i < 64; i += 2) {
    pairs += root.substr(i, 2) + (i == 30 ? "\n           " : i == 62 ? "\n" : " ");
  }
  EXPECT_THAT(report.output, HasSubstr("    3. Test Platform Root\n       Expires: "));
  EXPECT_THAT(report.output, HasSubstr("SHA256 Fingerprint:\n           " + pairs + "       ---"));
}

// Payloads that try to write outside the target. Each has a harmless first entry, to show that
// nothing at all is written when a later entry is bad.
struct TraversalCase {
  // Serves as both the test name and the package name, so it is written with underscores and needs
  // no conversion.
  const char* name;
  std::vector<RawEntry> entries;
};
void PrintTo(const TraversalCase& c, std::ostream* os) { *os << c.name; }


// Adds the parameter to the installer fixture in the same way as RefusalTest.
class TraversalTest : public InstallerTest, public ::testing::WithParamInterface<TraversalCase> {};

TEST_P(TraversalTest, RefusedWithNothingWrittenOutside) {
  // A sibling of the system root, empty at the start, so a single escaped file is enough to fail
  // the emptiness check.
  const fs::path outside = sys.base() / "outside";
  fs::create_directories(outside);
  std::vector<RawEntry> entries{{"Library/Test/first", AE_IFREG, "first", ""}};
  // Copied by value so the link can be changed without touching the parameter. The table is built
  // before the fixture has its temporary folder, hence a placeholder in place of the real path.
  for (RawEntry e : GetParam().entries) {
    // The placeholder OUTSIDE names the folder beside the system root.
    if (e.link == "OUTSIDE") e.link = outside.string();
    entries.push_back(e);
  }
  cs::Identity id = installerIdentity();
  // Crafted from raw entries because a folder on disk cannot hold names such as "../escape". The
  // package is properly signed, so the refusal comes from the payload and not from the signature.
  fs::path pkg = craft(GetParam().name, {manifestMember(), {"Payload", rawPayload(entries)}}, &id);

  nv::test::CommandResult run = installer(pkg);
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("installer: Error - the payload could not be written"));
  EXPECT_TRUE(fs::is_empty(outside));
  // Where "../escape" would land. "Library/../../escape" ends there too: down one level, then up
  // two.
  EXPECT_FALSE(fs::exists(sys.base() / "escape"));
  // The good first entry must be absent as well, so a bad entry later in the list spoils the whole
  // payload.
  EXPECT_FALSE(fs::exists(path("/Library/Test/first")));
  EXPECT_EQ(pkgutil({"--pkg-info", "com.test.pkg"}).status, 1);
}

// The first three rows put the escape into the name itself. "through_own_link" has harmless names
// but writes through a link that the payload has just created, and "hard_link" names an existing
// file outside the target.
INSTANTIATE_TEST_SUITE_P(
    Payloads, TraversalTest,
    ::testing::Values(
        TraversalCase{"dotdot", {{"../escape", AE_IFREG, "x", ""}}},
        TraversalCase{"inner_dotdot", {{"Library/../../escape", AE_IFREG, "x", ""}}},
        TraversalCase{"absolute", {{"/escape", AE_IFREG, "x", ""}}},
        TraversalCase{"through_own_link",
                      {{"Library/link", AE_IFLNK, "", "OUTSIDE"},
                       {"Library/link/escape", AE_IFREG, "x", ""}}},
        TraversalCase{"hard_link", {{"Library/hard", AE_IFREG, "", "/etc/passwd", true}}}),
    [](const ::testing::TestParamInfo<TraversalCase>& p) { return p.param.name; });

TEST_F(InstallerTest, LinkAlreadyInTheTargetIsNotFollowed) {
  // A link planted in the system root, pointing outside it.
  const fs::path outside = sys.base() / "outside";
  fs::create_directories(outside);
  // With this link in place, /Library/Test/file resolves to Test/file inside `outside`, so a write
  // that follows it would make that folder non-empty.
  fs::create_directory_symlink(outside, path("/Library"));
  cs::Identity id = installerIdentity();
  // Writing below it is refused...
  fs::path below = craft("below", {manifestMember(),
                                   {"Payload", rawPayload({{"Library/Test/file", AE_IFREG, "x", ""}})}},
                         &id);
  nv::test::CommandResult run = installer(below);
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(fs::is_empty(outside));
  // ...and a payload that brings the folder itself replaces the link instead of following it.
  fs::path whole = build("whole", tree("payload", {{"Library/Test/file", "x"}}), &id);
  run = installer(whole);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::is_empty(outside));
  // The link must have become a real folder; success with the link still present would mean the
  // file went elsewhere.
  EXPECT_FALSE(fs::is_symlink(path("/Library")));
  EXPECT_TRUE(fs::exists(path("/Library/Test/file")));
}

// The scripts are given as complete file contents, and an empty string means that the package has
// no such script. `payloadWritten` records how far the install got before it failed.
struct ScriptFailureCase {
  const char* name;
  const char* preinstall;
  const char* postinstall;
  const char* message;
  bool payloadWritten;
};
void PrintTo(const ScriptFailureCase& c, std::ostream* os) { *os << c.name; }


class ScriptFailureTest : public InstallerTest,
                          public ::testing::WithParamInterface<ScriptFailureCase> {};

// The time limit is set to 1 for every row, though it matters for the one whose script sleeps 30
// seconds. Without it that row would wait out the sleep and fail on the message.
TEST_P(ScriptFailureTest, InstallFailsWithoutReceipt) {
  const ScriptFailureCase& c = GetParam();
  ::setenv("NUVRO_INSTALLER_SCRIPT_TIMEOUT", "1", 1);
  std::map<std::string, std::string> scripts;
  // Empty texts stay out of the map, so the package carries no empty script member that would be
  // run and fail for a different reason.
  if (*c.preinstall != '\0') scripts["preinstall"] = c.preinstall;
  if (*c.postinstall != '\0') scripts["postinstall"] = c.postinstall;
  cs::Identity id = installerIdentity();
  fs::path pkg = build(c.name, tree("payload", {{"Library/Test/file", "x"}}), &id, scripts);
  nv::test::CommandResult run = installer(pkg);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr(std::string("installer: Error - ") + c.message));
  EXPECT_EQ(fs::exists(path("/Library/Test/file")), c.payloadWritten);
  // Holds for the postinstall row too: its file stays on disk, yet no receipt is written, so
  // pkgutil does not know the package.
  EXPECT_EQ(pkgutil({"--pkg-info", "com.test.pkg"}).status, 1);
}

// A script is run before or after the payload, which decides the last column: a failing preinstall
// leaves no file, a failing postinstall does. Status 126 is the shell convention for a file that
// was found but could not be executed, here for want of an interpreter line.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptFailureTest,
    ::testing::Values(
        ScriptFailureCase{"preinstall_fails", "#!/bin/sh\nexit 3\n", "",
                          "the preinstall script of com.test.pkg failed with status 3", false},
        ScriptFailureCase{"postinstall_fails", "", "#!/bin/sh\nexit 1\n",
                          "the postinstall script of com.test.pkg failed with status 1", true},
        ScriptFailureCase{"preinstall_hangs", "#!/bin/sh\nsleep 30\n", "",
                          "the preinstall script of com.test.pkg did not finish in time", false},
        ScriptFailureCase{"not_executable", "no interpreter line\n", "",
                          "the preinstall script of com.test.pkg failed with status 126", false}),
    [](const ::testing::TestParamInfo<ScriptFailureCase>& p) { return p.param.name; });

// Every file below a folder: relative path -> bytes (links as "-> target").
std::map<std::string, std::string> filesBelow(const fs::path& top) {
  // Sorted by path, so two snapshots compare equal whatever order the directory is read in.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(top)) {
    const std::string rel = fs::relative(e.path(), top).string();
    // Links are tested first because is_regular_file looks through them; a link to a file would
    // otherwise be recorded as a copy of its target.
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = readText(e.path());
    } else {
      // Folders are recorded too, so a leftover empty one counts as a difference.
      out[rel] = "(folder)";
    }
  }
  return out;
}

// A full disk, found before the install starts or met while the payload is written (a
// preinstall script takes the last of it): the installed files stay byte for byte as they were,
// nothing is left beside them, and the error says that the disk is full.
TEST_F(InstallerTest, AFullDiskLeavesTheEarlierInstallationWhole) {
  struct Case {
    const char* name;
    // True fills the disk before the installer starts; false leaves that to the preinstall script,
    // after the installer has begun.
    bool fillFirst;
    const char* preinstall;
    const char* message;
  };
  // In the second case dd writes until the disk is full and fails, but the script ends with exit
  // 0, so the install carries on and meets the full disk while writing the payload.
  const Case cases[] = {
      {"checked-first", true, "",
       "there is not enough space on the disk that holds /Library/Test"},
      {"met-while-writing", false,
       "#!/bin/sh\ndd if=/dev/zero of=\"$DSTROOT/Library/Test/filler\" bs=4096 2>/dev/null\nexit 0\n",
       "the payload could not be written: the disk is full"},
  };
  cs::Identity id = installerIdentity();
  // The large files are 150000 and 100000 bytes here, and 300000 and 200000 in the second version.
  // Together that is about 750000, so both versions would fit on a disk of 1048576 bytes if
  // nothing filled it.
  const auto v1 = build("v1", tree("v1", {{"Library/Test/Tool.bundle/Contents/bin", std::string(150000, '1')},
                                          {"Library/Test/Tool.bundle/Contents/Info.plist", "one"},
                                          {"Library/Test/tool", std::string(100000, '1')}}),
                        &id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so a case does not inherit the disk of the one before it.
    nv::test::SmallDisk disk(path("/Library/Test"), 1 << 20);
    if (!disk.mounted()) {
      // Leaves the whole test, not just this case, where such a disk cannot be mounted.
      GTEST_SKIP() << disk.error();
    }
    ASSERT_EQ(installer(v1).status, 0);
    // Taken after the first version is installed and before anything fills the disk, so fillers
    // are not part of it.
    const auto before = filesBelow(path("/Library/Test"));
    std::map<std::string, std::string> scripts;
    if (*c.preinstall != '\0') scripts["preinstall"] = c.preinstall;
    const auto v2 = build(std::string("v2-") + c.name,
                          tree(std::string("v2-") + c.name,
                               {{"Library/Test/Tool.bundle/Contents/bin", std::string(300000, '2')},
                                {"Library/Test/Tool.bundle/Contents/Info.plist", "two"},
                                {"Library/Test/tool", std::string(200000, '2')}}),
                          &id, scripts);
    if (c.fillFirst) {
      // The new payload needs about 500000 bytes, so 300000 left is too little for it, though the
      // disk is not completely full.
      ASSERT_TRUE(disk.fillLeaving(300000));
    }
    nv::test::CommandResult run = installer(v2);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.message));
    disk.drain();
    // The script's filler would count as a difference in the comparison below. In the case that
    // has none, remove just returns false.
    fs::remove(path("/Library/Test/filler"));
    // Compares names, contents and link targets at once: a changed old file, a half-written new
    // one or a stray temporary file would all fail here.
    EXPECT_EQ(filesBelow(path("/Library/Test")), before);
  }
}

// These packages carry a valid installer signature, so their refusal must come from the member
// list or the manifest. The bad names include an identifier and a script path with "..", which
// could lead outside the folders they are meant for.
TEST_F(InstallerTest, MalformedPackagesAreRefusedUnread) {
  cs::Identity id = installerIdentity();
  const std::string payload = rawPayload({{"Library/Test/file", AE_IFREG, "x", ""}});
  struct Case {
    const char* name;
    Members members;
  } cases[] = {
      {"unknown_member", {manifestMember(), {"Payload", payload}, {"Extra", "x"}}},
      {"no_payload", {manifestMember()}},
      {"bad_manifest", {{"manifest.json", R"({"identifier":"../x","version":"1"})"},
                        {"Payload", payload}}},
      {"script_path", {manifestMember(), {"Scripts/../preinstall", "x"}, {"Payload", payload}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed like a good package, over the malformed members.
    fs::path pkg = craft(c.name, c.members, &id);
    EXPECT_EQ(installer(pkg).status, 1);
    nv::test::CommandResult report = pkgutil({"--check-signature", pkg.string()});
    EXPECT_EQ(report.status, 1);
    EXPECT_THAT(report.output, HasSubstr("Status: package is invalid"));
  }
  // A member after the signature is not covered by it.
  fs::path signedPkg = craft("signed", {manifestMember(), {"Payload", payload}}, &id);
  std::string error;
  std::optional<Package> pkg = readPackage(signedPkg, &error);
  ASSERT_TRUE(pkg.has_value()) << error;
  // The original members and signature are reused unchanged with one script appended. Passing no
  // identity matters: signing again would cover the extra member.
  fs::path trailing = craft("trailing", {{"manifest.json", pkg->manifestText},
                                         {"Payload", pkg->payload},
                                         {"Signature", pkg->signature},
                                         {"Scripts/postinstall", "#!/bin/sh\n"}}, nullptr);
  EXPECT_EQ(installer(trailing).status, 1);
}

TEST_F(InstallerTest, InstallsOnlyOnTheSystemVolume) {
  cs::Identity id = installerIdentity();
  fs::path pkg = build("good", tree("payload", {{"Library/Test/file", "x"}}), &id);
  // Runs the tool directly so that the test can choose the target itself, and leave it out in the
  // second call.
  nv::test::CommandResult other = nv::test::runSystemTool(
      "/usr/sbin/installer", {"-pkg", pkg.string(), "-target", "/Volumes/Other"});
  EXPECT_EQ(other.status, 1);
  EXPECT_THAT(other.output, HasSubstr("installer: Error - the target must be"));
  EXPECT_EQ(nv::test::runSystemTool("/usr/sbin/installer", {"-pkg", pkg.string()}).status, 1);
  // Checked after both runs, so neither the foreign target nor the absent one may fall back to
  // installing on the system volume.
  EXPECT_FALSE(fs::exists(path("/Library/Test")));
}

}  // namespace
}  // namespace nv::package::test
