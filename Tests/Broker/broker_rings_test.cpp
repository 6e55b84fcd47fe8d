/*
 * Drives the ring functions directly, in the test's own process, and checks both their return
 * values and what the kernel says about the resulting descriptors. Most cases start with
 * ring_setup on the fixture's record, inspect the two headers, names and descriptors it fills in,
 * and leave the release to the fixture. Other cases make a set-up fail, or place an active file
 * and named shared memory on the system and run only the cleanup of a prior run. Log lines are
 * part of what is checked, so the wording of the broker's messages matters here.
 */
#include "Broker/broker_rings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Broker/runfiles.h"
#include "Platform/Log/log.h"
#include "temp_sysroot.h"

namespace {

// Opening is the probe, so every failure of shm_open counts as absent, whatever its errno.
bool shmExists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A shared-memory object under a name, unlinked at the end of the test whatever happens.
struct ShmName {
  explicit ShmName(std::string n) : name(std::move(n)) {}
  // A name the code under test has already unlinked makes this call fail, which is ignored.
  ~ShmName() { shm_unlink(name.c_str()); }
  // O_EXCL refuses a name that is already taken, so a test never adopts an object it did not make.
  // Closing the descriptor leaves the object in place under its name, as a crashed run would.
  bool create() const {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
  std::string name;
};

// The 17 bytes hold 16 characters and the terminating null.
std::string freshSuffix() {
  char s[17];
  EXPECT_EQ(gen_suffix(s, sizeof s), 0);
  return s;
}

class BrokerRings : public nv::test::SysRootTest {
 protected:
  // Runs after every case, including those where ring_setup failed or was never called, so
  // ring_teardown must accept a record that holds nothing.
  void TearDown() override { ring_teardown(&rings); }
  nv_broker_rings rings;
  nv::log::MemorySink sink{true};
};

TEST_F(BrokerRings, SetupCreatesTwoFreshRingsUnderOneSuffix) {
  ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
  const std::string cap = rings.cap_shm;
  const std::string out = rings.out_shm;
  // 11 characters of prefix and 16 of suffix make 27.
  EXPECT_EQ(cap.size(), 27u);
  EXPECT_EQ(cap.substr(0, 11), "/nuvro-cap-");
  EXPECT_EQ(out, "/nuvro-out-" + cap.substr(11));
  // 64 slots of 3904 bytes are 249856, and the 192 bytes before the first slot bring the ring to
  // 250048.
  EXPECT_EQ(rings.map_bytes, 250048u);
  EXPECT_TRUE(sink.contains("rings created: cap=" + cap + " out=" + out + " slot=3904 frames=64"));

  for (int fd : {rings.cap_fd, rings.out_fd}) {
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 250048);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "ring descriptors must not leak into children";
  }
  for (const NVRingHeader* h : {rings.cap_hdr, rings.out_hdr}) {
    ASSERT_TRUE(nv_header_valid(h));
    EXPECT_EQ(h->frame_count, 64u);
    EXPECT_EQ(h->slot_bytes, 3904u);
    EXPECT_EQ(h->generation.load(), 1u);
    EXPECT_EQ(h->attached_pid.load(), 0u);
    EXPECT_EQ(h->write_index.load(), 0u);
    const uint8_t zeros[32] = {};
    EXPECT_NE(std::memcmp(h->session_key, zeros, 32), 0) << "session key drawn";
    // Every slot starts silent.
    const auto* bytes = reinterpret_cast<const uint8_t*>(h);
    // Starts at the first slot and samples every 97th byte, about 40 in each slot of 3904 bytes,
    // at offsets that shift from slot to slot.
    for (size_t b = 192; b < 250048; b += 97) ASSERT_EQ(bytes[b], 0) << b;
  }
  EXPECT_NE(std::memcmp(rings.cap_hdr->session_key, rings.out_hdr->session_key, 32), 0);
}

TEST_F(BrokerRings, TwoRunsGetDifferentNames) {
  ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
  nv_broker_rings second;
  ASSERT_EQ(ring_setup(&second, kNVBrokerFrameCount), 0);
  EXPECT_STRNE(rings.cap_shm, second.cap_shm);
  // The fixture releases only its own record, so the second one is let go here.
  ring_teardown(&second);
}

// What /proc shows for a descriptor: the memory file's label for a ring.
std::string descriptorTarget(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[256] = {};
  // readlink writes no terminating null; the string is built from the returned length.
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : "";
}

TEST_F(BrokerRings, RingNamesLabelTheirMemoryFiles) {
  ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
  // The label is the ring's name without its leading slash, hence the + 1. The kernel adds the
  // "/memfd:" prefix and the " (deleted)" ending.
  EXPECT_EQ(descriptorTarget(rings.cap_fd),
            std::string("/memfd:") + (rings.cap_shm + 1) + " (deleted)");
  EXPECT_EQ(descriptorTarget(rings.out_fd),
            std::string("/memfd:") + (rings.out_shm + 1) + " (deleted)");
  EXPECT_FALSE(shmExists(rings.cap_shm)) << "nothing can open a ring by its name";
  EXPECT_FALSE(shmExists(rings.out_shm));
}

// Whoever holds a descriptor (the daemon both read-write, the driver the output read-only) cannot
// change the object's size, so no holder can cut a ring from under another's mapping.
TEST_F(BrokerRings, NoHolderCanResizeARing) {
  ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
  const int readOnly = ring_open_out_readonly(&rings);
  ASSERT_GE(readOnly, 0);
  struct Holder {
    const char* who;
    int fd;
  };
  // The duplicates share the broker's open files but have their own numbers, so closing them in
  // the loop leaves the record's descriptors open.
  const Holder holders[] = {
      {"daemon's capture descriptor", dup(rings.cap_fd)},
      {"daemon's output descriptor", dup(rings.out_fd)},
      {"driver's output descriptor", readOnly},
  };
  for (const Holder& h : holders) {
    // Empty, cut to the bytes before the first slot, one byte short of whole, and grown to 1 MiB.
    for (off_t size : {off_t(0), off_t(192), off_t(250047), off_t(1) << 20}) {
      EXPECT_NE(ftruncate(h.fd, size), 0) << h.who << " to " << size;
    }
    EXPECT_NE(fallocate(h.fd, 0, 0, off_t(1) << 20), 0) << h.who << " grown by fallocate";
    // Only the failure is checked, not its errno: the read-only descriptor is refused for its
    // access mode alone, whatever seals the ring has.
    EXPECT_NE(fcntl(h.fd, F_ADD_SEALS, F_SEAL_WRITE), 0) << h.who << " sealed against writing";
    uint64_t size = 0;
    ASSERT_EQ(nv_ring_object_size(h.fd, &size), 0);
    EXPECT_EQ(size, 250048u) << h.who;
    close(h.fd);
  }
  // The broker's own mappings are whole: the last byte of both rings reads.
  for (const NVRingHeader* hdr : {rings.cap_hdr, rings.out_hdr})
    EXPECT_EQ(reinterpret_cast<const volatile uint8_t*>(hdr)[250047], 0);
}

TEST_F(BrokerRings, TheDriversDescriptorCannotWriteTheRing) {
  ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
  const int fd = ring_open_out_readonly(&rings);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  NVRingHeader* w = nullptr;
  // A shared writable mapping needs a descriptor opened for writing, so the kernel refuses this
  // one.
  EXPECT_NE(nv_ring_map(fd, rings.map_bytes, true, &w), 0) << "mapped writable";
  NVRingHeader* r = nullptr;
  ASSERT_EQ(nv_ring_map(fd, rings.map_bytes, false, &r), 0);
  rings.out_hdr->write_index.store(9);
  EXPECT_EQ(r->write_index.load(), 9u) << "the very ring the broker holds";
  nv_ring_unmap(r, rings.map_bytes);
  close(fd);

  nv_broker_rings none;
  // Cleared first, so that the EBADF below can only come from this call.
  errno = 0;
  EXPECT_EQ(ring_open_out_readonly(&none), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(BrokerRings, TeardownLetsGoButHoldersKeepTheirMapping) {
  ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
  const std::string cap = rings.cap_shm;
  // A holder (the daemon) with its own descriptor and mapping.
  const int held = dup(rings.out_fd);
  NVRingHeader* mine = nullptr;
  ASSERT_EQ(nv_ring_map(held, rings.map_bytes, true, &mine), 0);

  ring_teardown(&rings);
  EXPECT_EQ(rings.cap_fd, -1);
  EXPECT_EQ(rings.out_fd, -1);
  EXPECT_EQ(rings.cap_hdr, nullptr);
  EXPECT_EQ(rings.out_hdr, nullptr);
  EXPECT_EQ(std::string(rings.cap_shm), cap) << "names stay in the record";

  EXPECT_TRUE(nv_header_valid(mine));
  // The broker has already unmapped and closed its side; the memory lives on as long as a
  // descriptor or mapping refers to it.
  mine->write_index.store(5);
  EXPECT_EQ(mine->write_index.load(), 5u);
  nv_ring_unmap(mine, 250048);
  close(held);
  ring_teardown(&rings);  // a second teardown is harmless
}

// The descriptor table is made to hold exactly one more descriptor: the capture ring gets it, the
// output ring's creation fails, and the capture ring must not stay behind.
TEST_F(BrokerRings, FailedOutputRingLeavesNoCaptureRingBehind) {
  // Opening two files finds the two lowest free descriptor numbers, which are then freed again.
  // The limit is one above the highest number allowed: with 5 and 6 found, a limit of 6 lets the
  // capture ring take 5 and leaves no number for the output ring.
  const int first = open("/dev/null", O_RDONLY);
  const int second = open("/dev/null", O_RDONLY);
  ASSERT_GE(first, 0);
  ASSERT_GT(second, first);
  close(first);
  close(second);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(second);  // `first` fits, `second` does not
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int rc = ring_setup_with_suffix(&rings, kNVBrokerFrameCount, "0123456789abcdef");
  // Restored before any check, so that neither a failing check nor a later case runs under the
  // tight limit.
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(sink.contains("memfd_create /nuvro-out-0123456789abcdef: Too many open files"));
  EXPECT_EQ(rings.cap_fd, -1);
  EXPECT_EQ(rings.cap_hdr, nullptr);
  EXPECT_EQ(fcntl(first, F_GETFD), -1) << "the capture ring's descriptor was closed";
  EXPECT_FALSE(sink.contains("rings created"));
}

TEST_F(BrokerRings, BadSlotCountIsLogged) {
  EXPECT_EQ(ring_setup(&rings, 3), -1);
  EXPECT_TRUE(sink.contains("ring_geometry_compute(3) failed"));
}

TEST_F(BrokerRings, GenerationBumpsOnTheOutputRingOnly) {
  ring_bump_out_generation(&rings);  // nothing mapped: no effect, no crash
  ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
  ring_bump_out_generation(&rings);
  ring_bump_out_generation(&rings);
  // Set-up starts the generation at 1 and two bumps make it 3; the call made before set-up adds
  // nothing.
  EXPECT_EQ(rings.out_hdr->generation.load(), 3u);
  EXPECT_EQ(rings.cap_hdr->generation.load(), 1u);
}

// A broker from before the rings were sealed memory files left named objects behind when it
// crashed; the active file still names them.
TEST_F(BrokerRings, StaleActiveFileRingsAreRemoved) {
  const std::string suffix = freshSuffix();
  ShmName cap("/nuvro-cap-" + suffix);
  ShmName out("/nuvro-out-" + suffix);
  ASSERT_TRUE(cap.create());
  ASSERT_TRUE(out.create());
  // The directory has to exist before the active file can be published in it.
  ASSERT_EQ(runfiles_ensure_dir(), 0);
  ASSERT_EQ(runfiles_publish(2, cap.name.c_str(), out.name.c_str()), 0);

  EXPECT_TRUE(ring_cleanup_prior());
  EXPECT_FALSE(shmExists(cap.name));
  EXPECT_FALSE(shmExists(out.name));
  EXPECT_TRUE(sink.contains("cleaned prior shm: cap=" + cap.name + " out=" + out.name));
}

TEST_F(BrokerRings, UnparsableActiveFileIsSkippedSilently) {
  ShmName stale("/nuvro-cap-" + freshSuffix());
  ASSERT_TRUE(stale.create());
  const std::string cap = stale.name;
  // The first text is complete but has schema 2; the second breaks off inside a key. Both name an
  // object that exists, so its survival shows that cleanup did not act on a name from a file it
  // could not accept.
  for (const std::string& text :
       {R"({"schema":2,"ring_abi":2,"cap_shm":")" + cap + R"(","out_shm":"/nuvro-out-x"})",
        R"({"schema":1,"ring_abi":2,"cap_shm":")" + cap + R"(","out_sh)"}) {
    sys.writeSystemFile("/private/var/run/nuvro/active.json", text);
    EXPECT_FALSE(ring_cleanup_prior()) << text;
    EXPECT_TRUE(shmExists(cap)) << text;
  }
  // No ring is set up in this case, so a cleanup that complained about either text would show
  // here.
  EXPECT_TRUE(sink.messages().empty());
}

}  // namespace
