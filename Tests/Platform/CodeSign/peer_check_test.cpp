/*
 * Installs a small sleeper program under a temporary system root, signs it in various ways, and
 * asks the signing layer whether the live process or the file meets a requirement. Most tests pass
 * the installed path to checkPeer, which starts the program and turns the outcome into "ok" or the
 * error text. That text carries the name of the failing step and its OSStatus, so a test pins down
 * where a refusal came from as well as that it happened. The last two tests also watch a running
 * count of digested bytes to tell when file contents are read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/CodeSign/code.h"
#include "Platform/CodeSign/digest_cache.h"
#include "Platform/CodeSign/settings.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/Host/process_info.h"
#include "Platform/SysRoot/sysroot.h"
#include "temp_sysroot.h"
#include "test_child.h"
#include "test_pki.h"

namespace {

namespace cs = nv::codesign;
namespace fs = std::filesystem;
using cs::test::Child;
using cs::test::TestPki;

class PeerCheck : public nv::test::SysRootTest {
 protected:
  // Overrides inherited from the caller's environment would change the requirements the tests
  // expect. The root has to be trusted here as well, or properly signed programs would end in
  // -66996, as in UntrustedRootIsRefused.
  void SetUp() override {
    unsetenv("NUVRO_TEAM_ID");
    unsetenv("NUVRO_DAEMON_REQUIREMENT");
    unsetenv("NUVRO_AUDIO_SERVER_REQUIREMENT");
    pki.trust();
  }

  // A copy of the sleeper at a system path, signed by identity as identifier (unsigned when
  // identity is null).
  fs::path install(const std::string& systemPath, const cs::Identity* identity,
                   const std::string& identifier) {
    fs::path dest = nv::sysroot::resolve(systemPath);
    fs::create_directories(dest.parent_path());
    // A test may install twice at one path, and copy_file would throw on the second call without
    // the overwrite option. Installing unsigned over a signed copy leaves the earlier signature
    // file in place, so use a fresh path for that.
    fs::copy_file(NV_SLEEPER_PATH, dest, fs::copy_options::overwrite_existing);
    if (identity != nullptr) {
      std::string error;
      EXPECT_TRUE(cs::signFile(dest, identifier, *identity, &error)) << error;
    }
    return dest;
  }

  // The pid and start time go together, because a pid alone can be reused. The helper also holds
  // validatePeer to its contract that the error text is empty exactly when the check succeeds.
  std::string checkPeer(const fs::path& exe, const std::string& requirement) {
    Child child(exe);
    EXPECT_GT(child.pid(), 0);
    std::string error;
    bool ok = cs::validatePeer(child.pid(), child.start(), requirement, &error);
    EXPECT_EQ(ok, error.empty()) << error;
    return ok ? std::string("ok") : error;
  }

  TestPki pki;
};

constexpr const char* kDaemonPath = "/Applications/Nuvro.app/Contents/MacOS/nuvro-daemon";
// Marks a requirement that was evaluated and not met, as opposed to a bad signature or an
// untrusted chain. Tests compare only this prefix, because the description follows it.
const std::string kReqFailed = "SecCodeCheckValidityWithErrors: OSStatus=-67050 desc=";

// compare clamps the length to the end of s, so a short result such as "ok" is simply unequal to a
// longer prefix and nothing is thrown.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(PeerCheck, SignedDaemonSatisfiesTheDaemonRequirement) {
  cs::Identity dev = pki.developer();
  fs::path exe = install(kDaemonPath, &dev, "com.nuvro.daemon");
  EXPECT_EQ(checkPeer(exe, cs::settings::daemonRequirement()), "ok");
}

TEST_F(PeerCheck, PlatformSignedAudioServerSatisfiesItsRequirement) {
  cs::Identity plat = pki.platform();
  fs::path exe = install("/usr/sbin/coreaudiod", &plat, "com.apple.audio.coreaudiod");
  EXPECT_EQ(checkPeer(exe, cs::settings::audioServerRequirement()), "ok");
  // The same identifier signed by a developer is not the platform's own software.
  cs::Identity dev = pki.developer();
  // The path and identifier stay the same and only the signer changes, so the failure can come
  // only from the "anchor apple" part of the requirement.
  exe = install("/usr/sbin/coreaudiod", &dev, "com.apple.audio.coreaudiod");
  EXPECT_TRUE(startsWith(checkPeer(exe, cs::settings::audioServerRequirement()), kReqFailed));
}

// The argument replaces the default team in the signing certificate. The chain still leads to the
// trusted root, so the result is an unmet requirement and not a trust error.
TEST_F(PeerCheck, WrongTeamIsRefused) {
  cs::Identity other = pki.developer("ZZZZZZZZZZ");
  fs::path exe = install(kDaemonPath, &other, "com.nuvro.daemon");
  EXPECT_TRUE(startsWith(checkPeer(exe, cs::settings::daemonRequirement()), kReqFailed));
}

TEST_F(PeerCheck, WrongIdentifierIsRefused) {
  cs::Identity dev = pki.developer();
  // The program sits at the daemon's path but is signed under another identifier, which shows that
  // location does not stand in for identity.
  fs::path exe = install(kDaemonPath, &dev, "com.nuvro.app");
  EXPECT_TRUE(startsWith(checkPeer(exe, cs::settings::daemonRequirement()), kReqFailed));
}

TEST_F(PeerCheck, WrongAnchorIsRefused) {
  // Trusted, but by an ordinary root rather than the platform's.
  TestPki enterprise("Enterprise Root");
  // With false the root is trusted without counting as the platform's. The chain is therefore
  // accepted and "anchor apple generic" fails, giving -67050 where a root that was not trusted at
  // all gives -66996.
  enterprise.trust(/*asPlatform=*/false);
  cs::Identity dev = enterprise.developer();
  fs::path exe = install(kDaemonPath, &dev, "com.nuvro.daemon");
  EXPECT_TRUE(startsWith(checkPeer(exe, cs::settings::daemonRequirement()), kReqFailed));
}

TEST_F(PeerCheck, UntrustedRootIsRefused) {
  TestPki stranger("Stranger Root");
  cs::Identity dev = stranger.developer();
  fs::path exe = install(kDaemonPath, &dev, "com.nuvro.daemon");
  EXPECT_TRUE(startsWith(checkPeer(exe, cs::settings::daemonRequirement()),
                         "SecCodeCheckValidityWithErrors: OSStatus=-66996 desc="));
}

TEST_F(PeerCheck, UnsignedIsRefused) {
  fs::path exe = install(kDaemonPath, nullptr, "");
  EXPECT_EQ(checkPeer(exe, cs::settings::daemonRequirement()),
            "SecCodeCheckValidityWithErrors: OSStatus=-67062 desc=code object is not signed");
}

TEST_F(PeerCheck, ModifiedAfterSigningIsRefused) {
  cs::Identity dev = pki.developer();
  fs::path exe = install(kDaemonPath, &dev, "com.nuvro.daemon");
  // One appended zero byte is enough: the file no longer has the size or the digest that was
  // signed.
  std::ofstream(exe, std::ios::binary | std::ios::app) << '\0';
  EXPECT_EQ(checkPeer(exe, cs::settings::daemonRequirement()),
            "SecCodeCheckValidityWithErrors: OSStatus=-67061 desc=code has been modified since it "
            "was signed");
}

TEST_F(PeerCheck, SignatureOfAnotherFileIsRefused) {
  cs::Identity dev = pki.developer();
  fs::path signedOne = install("/usr/local/bin/other", &dev, "com.nuvro.daemon");
  // Both installs copy the same sleeper, so without extra bytes this signature would also fit the
  // second file. The append invalidates the signature made by install, hence the second signing.
  std::ofstream(signedOne, std::ios::binary | std::ios::app) << "different bytes";
  ASSERT_TRUE(cs::signFile(signedOne, "com.nuvro.daemon", dev, nullptr));
  fs::path exe = install(kDaemonPath, nullptr, "");
  fs::copy_file(cs::signaturePathFor(signedOne), cs::signaturePathFor(exe));
  EXPECT_TRUE(startsWith(checkPeer(exe, cs::settings::daemonRequirement()),
                         "SecCodeCheckValidityWithErrors: OSStatus=-67061 desc="));
}

TEST_F(PeerCheck, GarbageSignatureIsRefused) {
  fs::path exe = install(kDaemonPath, nullptr, "");
  std::ofstream(cs::signaturePathFor(exe), std::ios::binary) << "junk";
  EXPECT_TRUE(startsWith(checkPeer(exe, cs::settings::daemonRequirement()),
                         "SecCodeCheckValidityWithErrors: OSStatus=-67049 desc="));
}

// Opening a FIFO for reading normally blocks until a writer appears, so a check that did so would
// hang here. In the signature's place it counts as no signature (-67062). As the file to be
// checked it is turned away when the code object is created, with the same -67068 that a missing
// file gets.
TEST_F(PeerCheck, PlantedFifoDoesNotStallTheCheck) {
  fs::path exe = install(kDaemonPath, nullptr, "");
  ASSERT_EQ(mkfifo(cs::signaturePathFor(exe).c_str(), 0644), 0);
  EXPECT_TRUE(startsWith(checkPeer(exe, cs::settings::daemonRequirement()),
                         "SecCodeCheckValidityWithErrors: OSStatus=-67062 desc="));
  fs::path fifo = sys.root() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string error;
  EXPECT_FALSE(cs::validateFile(fifo, cs::settings::daemonRequirement(), &error));
  EXPECT_EQ(error, "SecStaticCodeCreateWithPath: OSStatus=-67068");
}

TEST_F(PeerCheck, RequirementThatDoesNotCompileIsReported) {
  cs::Identity dev = pki.developer();
  fs::path exe = install(kDaemonPath, &dev, "com.nuvro.daemon");
  // The program is properly signed, so the dangling "and" is the only cause of failure. Compile
  // errors carry no description, which allows an exact comparison.
  EXPECT_EQ(checkPeer(exe, "anchor apple and"), "SecRequirementCreateWithString: OSStatus=-67052");
}

TEST_F(PeerCheck, ReplacedProcessIsRefused) {
  cs::Identity dev = pki.developer();
  fs::path exe = install(kDaemonPath, &dev, "com.nuvro.daemon");
  Child child(exe);
  ASSERT_GT(child.pid(), 0);
  std::string error;
  // A token whose start time is not the running process's: the pid now names someone else.
  EXPECT_FALSE(
      cs::validatePeer(child.pid(), child.start() + 1, cs::settings::daemonRequirement(), &error));
  EXPECT_EQ(error, "SecCodeCopyGuestWithAttributes: OSStatus=-67065");
  EXPECT_TRUE(
      cs::validatePeer(child.pid(), child.start(), cs::settings::daemonRequirement(), &error))
      << error;

  // The process ends after lookup but before the check.
  cs::Code code;
  // The lookup must happen while the child is alive, so that the later failure belongs to
  // checkValidity and not to copyGuest.
  ASSERT_EQ(cs::Code::copyGuest(child.pid(), child.start(), &code), cs::kStatusOk);
  // Both values are taken before stop so that the last validatePeer asks about the same process
  // after it has ended, and now fails at the lookup.
  pid_t pid = child.pid();
  uint64_t start = child.start();
  child.stop();
  std::string description;
  cs::Requirement req;
  ASSERT_EQ(cs::Requirement::compile(cs::settings::daemonRequirement(), &req), cs::kStatusOk);
  EXPECT_EQ(cs::checkValidity(code, &req, cs::TrustStore::load(), &description),
            cs::kStatusNoSuchCode);
  EXPECT_FALSE(cs::validatePeer(pid, start, cs::settings::daemonRequirement(), &error));
  EXPECT_EQ(error, "SecCodeCopyGuestWithAttributes: OSStatus=-67065");
}

TEST_F(PeerCheck, RunningCodeIsCheckedNotTheFileNowAtItsPath) {
  cs::Identity dev = pki.developer();
  fs::path exe = install(kDaemonPath, &dev, "com.nuvro.daemon");
  Child child(exe);
  ASSERT_GT(child.pid(), 0);
  // Another program takes the path (with a valid signature of its own) while the first runs.
  fs::path other = install("/tmp/replacement", nullptr, "");
  // The extra bytes make the replacement differ from the running program; identical contents would
  // satisfy the check. It is signed afterwards so that its own signature holds.
  std::ofstream(other, std::ios::binary | std::ios::app) << "other code";
  ASSERT_TRUE(cs::signFile(other, "com.nuvro.daemon", dev, nullptr));
  // A rename swaps the directory entry while the running process keeps executing the old file.
  // With the signature moved too, the pair on disk is consistent, so a check of the path alone
  // would pass. The expected -67061 shows that the running code is compared with that signature.
  fs::rename(other, exe);
  fs::rename(cs::signaturePathFor(other), cs::signaturePathFor(exe));
  std::string error;
  EXPECT_FALSE(
      cs::validatePeer(child.pid(), child.start(), cs::settings::daemonRequirement(), &error));
  EXPECT_TRUE(startsWith(error, "SecCodeCheckValidityWithErrors: OSStatus=-67061 desc=")) << error;
}

TEST_F(PeerCheck, StaticFileCheck) {
  cs::Identity dev = pki.developer();
  fs::path helper =
      install("/Applications/Nuvro.app/Contents/MacOS/nuvro-helper", &dev, "com.nuvro.helper");
  std::string req =
      "identifier \"com.nuvro.helper\" and anchor apple generic and "
      "certificate leaf[subject.OU] = \"Q3ZL8T5MXR\"";
  std::string error;
  EXPECT_TRUE(cs::validateFile(helper, req, &error)) << error;
  EXPECT_FALSE(cs::validateFile(helper, cs::settings::daemonRequirement(), &error));
  EXPECT_TRUE(startsWith(error, "SecStaticCodeCheckValidityWithErrors: OSStatus=-67050 desc="));
  EXPECT_FALSE(cs::validateFile(sys.root() / "no-such-file", req, &error));
  EXPECT_EQ(error, "SecStaticCodeCreateWithPath: OSStatus=-67068");

  cs::Code code;
  ASSERT_EQ(cs::Code::copyStatic(helper, &code), cs::kStatusOk);
  cs::SigningInfo info;
  std::string description;
  // A null requirement leaves only the signature and its trust to be checked, and the last
  // argument receives the signer's details. The leaf certificate comes first in the list.
  ASSERT_EQ(cs::checkValidity(code, nullptr, cs::TrustStore::load(), &description, &info),
            cs::kStatusOk)
      << description;
  EXPECT_EQ(info.directory.identifier, "com.nuvro.helper");
  EXPECT_EQ(info.team, "Q3ZL8T5MXR");
  ASSERT_EQ(info.certificates.size(), 3u);
  EXPECT_EQ(cs::commonName(info.certificates[0].get()),
            "Developer ID Application: Test Maker (Q3ZL8T5MXR)");
}

TEST_F(PeerCheck, LongDescriptionsAreClipped) {
  cs::Identity dev = pki.developer();
  fs::path exe = install(kDaemonPath, &dev, "com.nuvro.daemon");
  // The long identifier pushes the description past its limit. kReqFailed ends in "desc=", so the
  // 255 extra characters counted below are description alone.
  std::string req = "identifier \"" + std::string(300, 'x') + "\"";
  std::string error = checkPeer(exe, req);
  ASSERT_TRUE(startsWith(error, kReqFailed)) << error;
  EXPECT_EQ(error.size(), kReqFailed.size() + 255);
}

}  // namespace

namespace {

// Writes `der` as the signature beside `file`.
void writeSignature(const fs::path& file, const std::string& der) {
  std::ofstream(cs::signaturePathFor(file), std::ios::binary | std::ios::trunc) << der;
}

// A signature by `identity` that claims `size` bytes hashing to nothing in particular.
std::string signatureClaiming(const cs::Identity& identity, uint64_t size) {
  cs::CodeDirectory cd{"com.nuvro.daemon", std::string(64, 'a'), size};
  return cs::signCodeDirectory(identity, cd).value_or("");
}

}  // namespace

// A peer chooses what the check reads: a huge (sparse) file must be refused before any of its
// bytes are hashed, whatever lies beside it as a signature.
TEST_F(PeerCheck, AHugeFileIsRefusedWithoutHashingIt) {
  constexpr uint64_t kLarge = 256ull << 20;  // below the size limit: the signature decides
  constexpr uint64_t kHuge = 2ull << 30;     // beyond it
  fs::path file = sys.root() / "huge";
  cs::Identity dev = pki.developer();
  fs::path small = install("/usr/local/bin/small", &dev, "com.nuvro.daemon");
  std::string copied;
  ASSERT_TRUE(cs::readFile(cs::signaturePathFor(small), &copied, 1 << 20));
  TestPki stranger("Stranger Root");
  // The signature is a std::string because DER data can contain zero bytes, at which a C string
  // would be cut short.
  struct Row {
    const char* name;
    uint64_t size;
    std::string signature;  // empty: none
    const char* status;
  };
  // Each row is settled by something cheaper than hashing. The copied signature records the small
  // program's size, which cannot match 256 MiB. The stranger's claim has the right size, so trust
  // has to be judged before the contents are read. The last claim is trusted and matches, so only
  // the size limit can stop it.
  const Row rows[] = {
      {"no signature", kHuge, "", "OSStatus=-67062"},
      {"the signature of another file", kLarge, copied, "OSStatus=-67061"},
      {"an untrusted signer's claim of its size", kLarge,
       signatureClaiming(stranger.developer(), kLarge), "OSStatus=-66996"},
      {"a trusted claim of a size beyond any signed code", kHuge, signatureClaiming(dev, kHuge),
       "OSStatus=-67061"},
  };
  for (const Row& row : rows) {
    {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << "x";
    }
    // Growing the file this way leaves a hole that reads as zeros, so even the 2 GiB rows write
    // next to nothing on file systems with sparse files.
    fs::resize_file(file, row.size);
    // Clears the previous row's signature; remove does not fail when there is none.
    fs::remove(cs::signaturePathFor(file));
    if (!row.signature.empty()) writeSignature(file, row.signature);
    const uint64_t hashedBefore = cs::digestedByteCount();
    std::string error;
    EXPECT_FALSE(cs::validateFile(file, cs::settings::daemonRequirement(), &error)) << row.name;
    EXPECT_NE(error.find(row.status), std::string::npos) << row.name << ": " << error;
    EXPECT_EQ(cs::digestedByteCount(), hashedBefore) << row.name;
  }
}

// The broker checks the same peers every half second: a file is hashed once while it stays the
// same file, and any change to it (even one that puts its modification time back) is seen.
TEST_F(PeerCheck, AFileIsHashedOnceUntilItChanges) {
  cs::clearDigestCache();
  cs::Identity dev = pki.developer();
  fs::path exe = install(kDaemonPath, &dev, "com.nuvro.daemon");
  const uint64_t size = fs::file_size(exe);
  // Files changed within the file clock's last ticks are hashed every time; let this one settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string req = cs::settings::daemonRequirement();
  std::string error;
  // The counter only makes sense as a difference. It is read after install so that anything
  // digested while signing is left out, and one full pass then adds exactly the file's size.
  uint64_t hashed = cs::digestedByteCount();
  ASSERT_TRUE(cs::validateFile(exe, req, &error)) << error;
  EXPECT_EQ(cs::digestedByteCount() - hashed, size);
  hashed = cs::digestedByteCount();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cs::validateFile(exe, req, &error)) << error;
  EXPECT_EQ(cs::digestedByteCount(), hashed);  // remembered

  // One byte changed in place, size and modification time kept.
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  int fd = ::open(exe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  {
    std::ifstream in(exe, std::ios::binary);
    in.seekg(100);
    ASSERT_TRUE(in.get(byte));
  }
  // XOR with a nonzero value changes the byte whatever it was: 0x00 becomes 0x55 and 0xff becomes
  // 0xaa.
  const char flipped = static_cast<char>(byte ^ 0x55);
  ASSERT_EQ(::pwrite(fd, &flipped, 1, 100), 1);
  // This restores the access and modification times, but the inode's change time cannot be set
  // through futimens and moves forward. Size and modification time alone would make the file look
  // untouched.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  EXPECT_FALSE(cs::validateFile(exe, req, &error));
  EXPECT_NE(error.find("OSStatus=-67061"), std::string::npos) << error;
  // And put back: the file is the signed one again.
  ASSERT_EQ(::pwrite(fd, &byte, 1, 100), 1);
  ::close(fd);
  // The restored byte makes the contents match the signature again, so an earlier refusal must not
  // stick to the path.
  EXPECT_TRUE(cs::validateFile(exe, req, &error)) << error;
}
