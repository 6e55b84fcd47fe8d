#include "Broker/broker_rings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Broker/runfiles.h"
#include "Platform/Log/log.h"
#include "temp_sysroot.h"

namespace {

bool shmExists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A shared-memory object under a name, unlinked at the end of the test whatever happens.
struct ShmName {
  explicit ShmName(std::string n) : name(std::move(n)) {}
  ~ShmName() { shm_unlink(name.c_str()); }
  bool create() const {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
  std::string name;
};

std::string freshSuffix() {
  char s[17];
  EXPECT_EQ(gen_suffix(s, sizeof s), 0);
  return s;
}

class BrokerRings : public nv::test::SysRootTest {
 protected:
  void TearDown() override { ring_teardown(&rings); }
  nv_broker_rings rings;
  nv::log::MemorySink sink{true};
};

TEST_F(BrokerRings, SetupCreatesTwoFreshRingsUnderOneSuffix) {
  ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
  const std::string cap = rings.cap_shm;
  const std::string out = rings.out_shm;
  EXPECT_EQ(cap.size(), 27u);
  EXPECT_EQ(cap.substr(0, 11), "/nuvro-cap-");
  EXPECT_EQ(out, "/nuvro-out-" + cap.substr(11));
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
    for (size_t b = 192; b < 250048; b += 97) ASSERT_EQ(bytes[b], 0) << b;
  }
  EXPECT_NE(std::memcmp(rings.cap_hdr->session_key, rings.out_hdr->session_key, 32), 0);
}

TEST_F(BrokerRings, TwoRunsGetDifferentNames) {
  ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
  nv_broker_rings second;
  ASSERT_EQ(ring_setup(&second, kNVBrokerFrameCount), 0);
  EXPECT_STRNE(rings.cap_shm, second.cap_shm);
  ring_teardown(&second);
}

TEST_F(BrokerRings, TeardownUnlinksButHoldersKeepTheirMapping) {
  ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
  const std::string cap = rings.cap_shm;
  const std::string out = rings.out_shm;
  // A holder (the daemon) with its own descriptor and mapping.
  const int held = dup(rings.out_fd);
  NVRingHeader* mine = nullptr;
  ASSERT_EQ(nv_ring_map(held, rings.map_bytes, true, &mine), 0);

  ring_teardown(&rings);
  EXPECT_FALSE(shmExists(cap));
  EXPECT_FALSE(shmExists(out));
  EXPECT_EQ(rings.cap_fd, -1);
  EXPECT_EQ(rings.out_fd, -1);
  EXPECT_EQ(rings.cap_hdr, nullptr);
  EXPECT_EQ(rings.out_hdr, nullptr);
  EXPECT_EQ(std::string(rings.cap_shm), cap) << "names stay in the record";

  EXPECT_TRUE(nv_header_valid(mine));
  mine->write_index.store(5);
  EXPECT_EQ(mine->write_index.load(), 5u);
  nv_ring_unmap(mine, 250048);
  close(held);
  ring_teardown(&rings);  // a second teardown is harmless
}

TEST_F(BrokerRings, ExistingCaptureNameFailsWithoutCreatingTheOutputRing) {
  const std::string suffix = freshSuffix();
  ShmName squatter("/nuvro-cap-" + suffix);
  ShmName out("/nuvro-out-" + suffix);
  ASSERT_TRUE(squatter.create());
  EXPECT_EQ(ring_setup_with_suffix(&rings, kNVBrokerFrameCount, suffix.c_str()), -1);
  EXPECT_TRUE(sink.contains("shm_open " + squatter.name + ": File exists"));
  EXPECT_FALSE(shmExists(out.name));
  EXPECT_EQ(rings.cap_fd, -1);
}

TEST_F(BrokerRings, FailedOutputRingLeavesNoCaptureRingBehind) {
  const std::string suffix = freshSuffix();
  ShmName cap("/nuvro-cap-" + suffix);
  ShmName squatter("/nuvro-out-" + suffix);
  ASSERT_TRUE(squatter.create());
  EXPECT_EQ(ring_setup_with_suffix(&rings, kNVBrokerFrameCount, suffix.c_str()), -1);
  EXPECT_TRUE(sink.contains("shm_open " + squatter.name + ": File exists"));
  EXPECT_FALSE(shmExists(cap.name));
  EXPECT_EQ(rings.cap_fd, -1);
  EXPECT_EQ(rings.cap_hdr, nullptr);
  EXPECT_TRUE(shmExists(squatter.name)) << "someone else's object is not ours to remove";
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
  EXPECT_EQ(rings.out_hdr->generation.load(), 3u);
  EXPECT_EQ(rings.cap_hdr->generation.load(), 1u);
}

TEST_F(BrokerRings, StaleActiveFileRingsAreRemoved) {
  // A crashed run: its rings still exist and its active file still names them.
  nv_broker_rings crashed;
  ASSERT_EQ(ring_setup(&crashed, kNVBrokerFrameCount), 0);
  const std::string cap = crashed.cap_shm;
  const std::string out = crashed.out_shm;
  const ShmName capGuard(cap);
  const ShmName outGuard(out);
  ASSERT_EQ(runfiles_ensure_dir(), 0);
  ASSERT_EQ(runfiles_publish(2, crashed.cap_shm, crashed.out_shm), 0);
  crashed.cap_shm[0] = crashed.out_shm[0] = '\0';  // forget the names: only the file knows them
  ring_teardown(&crashed);
  ASSERT_TRUE(shmExists(cap));

  EXPECT_TRUE(ring_cleanup_prior());
  EXPECT_FALSE(shmExists(cap));
  EXPECT_FALSE(shmExists(out));
  EXPECT_TRUE(sink.contains("cleaned prior shm: cap=" + cap + " out=" + out));
}

TEST_F(BrokerRings, UnparsableActiveFileIsSkippedSilently) {
  ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
  sink.clear();
  const std::string cap = rings.cap_shm;
  for (const std::string& text :
       {R"({"schema":2,"ring_abi":2,"cap_shm":")" + cap + R"(","out_shm":"/nuvro-out-x"})",
        R"({"schema":1,"ring_abi":2,"cap_shm":")" + cap + R"(","out_sh)"}) {
    sys.writeSystemFile("/private/var/run/nuvro/active.json", text);
    EXPECT_FALSE(ring_cleanup_prior()) << text;
    EXPECT_TRUE(shmExists(cap)) << text;
  }
  EXPECT_TRUE(sink.messages().empty());
}

}  // namespace
