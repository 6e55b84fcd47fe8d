// Ring attachment against a broker stand-in (a real XPC listener in this process, in a temporary
// system root): replies, refusals, missing descriptors, foreign headers, the bounded wait, and
// which connection events reach the owner. The real broker is exercised by the integration tests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "Engine/ring_attach.h"
#include "Platform/Xpc/xpc_listener.h"
#include "rt_rings.h"
#include "temp_sysroot.h"

namespace {

using nv::xpc::Object;

// A memory file holding a ring of 64 slots as the broker creates it.
int makeRingFd(uint32_t slot_bytes = kNVRingSlotBytes) {
  const int fd = memfd_create("nv-ring-test", 0);
  nv_ring_geometry g{};
  nv_ring_geometry_compute(64, &g);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(g.total_bytes)), 0);
  NVRingHeader* h = nullptr;
  EXPECT_EQ(nv_ring_map(fd, g.total_bytes, true, &h), 0);
  nv_ring_header_init(h, &g, 1);
  h->slot_bytes = slot_bytes;
  nv_ring_unmap(h, g.total_bytes);
  return fd;
}

bool fdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(RingAttach, ServiceNameComesFromTheEnvironmentTheCallerOrTheDefault) {
  unsetenv("NUVRO_BROKER_SERVICE");
  EXPECT_STREQ(nv_attach_resolve_service("com.example.b"), "com.example.b");
  EXPECT_STREQ(nv_attach_resolve_service(""), "com.nuvro.broker");
  EXPECT_STREQ(nv_attach_resolve_service(nullptr), "com.nuvro.broker");
  setenv("NUVRO_BROKER_SERVICE", "", 1);
  EXPECT_STREQ(nv_attach_resolve_service("com.example.b"), "com.example.b");
  setenv("NUVRO_BROKER_SERVICE", "com.example.env", 1);
  EXPECT_STREQ(nv_attach_resolve_service("com.example.b"), "com.example.env");
  unsetenv("NUVRO_BROKER_SERVICE");
}

TEST(RingAttach, MappingChecksTheHeaderAndOwnsTheDescriptor) {
  nv_ring ring{};
  EXPECT_EQ(nv_ring_map_fd(&ring, -1, "cap"), -1);
  EXPECT_EQ(ring.fd, -1);

  const int foreign = makeRingFd(4 * 480 - 4);  // a slot too small for its hop
  EXPECT_EQ(nv_ring_map_fd(&ring, foreign, "out"), -1);
  EXPECT_FALSE(fdOpen(foreign));

  const int good = makeRingFd();
  ASSERT_EQ(nv_ring_map_fd(&ring, good, "cap"), 0);
  EXPECT_EQ(ring.fd, good);
  EXPECT_EQ(ring.map_bytes, 250048u);
  EXPECT_EQ(ring.frame_count, 64u);
  EXPECT_EQ(ring.frame_samps, 480u);
  EXPECT_EQ(ring.sample_rate, 48000u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(ring.payload_base) - reinterpret_cast<uint8_t*>(ring.map), 192);
  nv_ring_slot_at(&ring, 65)[479] = 1.5f;  // slot 1, last sample: inside the mapping
  nv_ring_close(&ring);
  EXPECT_FALSE(fdOpen(good));
  EXPECT_EQ(ring.fd, -1);
  EXPECT_EQ(ring.map, nullptr);
}

// An object smaller than what its header promises must be refused before any byte is read: a
// mapping reaches past the end without complaint, and reading there is SIGBUS.
TEST(RingAttach, ObjectsSmallerThanTheirRingAreRefused) {
  struct Case {
    const char* name;
    uint64_t size;
  };
  const Case cases[] = {
      {"empty", 0},
      {"shorter than a header", 100},
      {"a header and no slots", 192},
      {"one byte short of the last slot", 250047},
  };
  for (const Case& c : cases) {
    const int fd = makeRingFd();
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0) << c.name;
    nv_ring ring{};
    EXPECT_EQ(nv_ring_map_fd(&ring, fd, "out"), -1) << c.name;
    EXPECT_FALSE(fdOpen(fd)) << c.name;
    EXPECT_EQ(ring.map, nullptr) << c.name;
  }
}

// The broker stand-in: answers "attach" with whatever the test sets.
class BrokerStandIn : public nv::test::SysRootTest {
 protected:
  enum class Answer { Rings, Refuse, NoCapFd, Never, RingsThenGone };

  void SetUp() override {
    service_ = "com.nuvro.test.broker." + std::to_string(getpid());
    listener_ = nv::xpc::Listener::createMachService(service_, nullptr);
    ASSERT_NE(listener_, nullptr);
    listener_->setConnectionHandler([this](std::shared_ptr<nv::xpc::Connection> c) {
      std::weak_ptr<nv::xpc::Connection> weak = c;
      c->setEventHandler([this, weak](const Object& message) {
        const auto conn = weak.lock();
        if (!conn || !message.isDictionary()) return;
        if (answer_ == Answer::Never) return;
        Object reply = Object::createReply(message);
        if (answer_ == Answer::Refuse) {
          reply.setBool("ok", false);
          reply.setString("error", "not_console_user");
        } else {
          reply.setBool("ok", true);
          const int cap = makeRingFd();
          const int out = makeRingFd();
          if (answer_ != Answer::NoCapFd) reply.setFd("cap_fd", cap);
          reply.setFd("out_fd", out);
          close(cap);
          close(out);
        }
        conn->send(reply);
        if (answer_ == Answer::RingsThenGone) conn->cancel();
      });
      c->resume();
      std::lock_guard<std::mutex> lock(mutex_);
      peer_ = c;
    });
    listener_->resume();
  }
  void TearDown() override {
    listener_->cancel();
    if (auto p = peer()) p->cancel();
  }
  std::shared_ptr<nv::xpc::Connection> peer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_;
  }

  static void onInvalid(void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }

  std::string service_;
  std::atomic<Answer> answer_{Answer::Rings};
  std::shared_ptr<nv::xpc::Listener> listener_;
  std::mutex mutex_;
  std::shared_ptr<nv::xpc::Connection> peer_;  // guarded by mutex_
  std::atomic<int> invalid_{0};
};

TEST_F(BrokerStandIn, AttachMapsBothRingsAndCloseReportsNothingToTheOwner) {
  nv_attach a{};
  ASSERT_EQ(nv_attach_open(&a, service_.c_str(), onInvalid, &invalid_), 0);
  EXPECT_NE(a.conn, nullptr);
  EXPECT_STREQ(a.last_error, "");
  EXPECT_TRUE(nv_header_valid(a.cap.hdr));
  EXPECT_TRUE(nv_header_valid(a.out.hdr));
  EXPECT_EQ(a.hdr, a.out.hdr);
  EXPECT_EQ(a.out_fd, a.out.fd);
  EXPECT_EQ(a.frame_samps, 480u);
  nv_attach_close(&a);
  EXPECT_EQ(a.conn, nullptr);
  EXPECT_EQ(a.cap.fd, -1);
  // Closing cancels the connection: its own invalid event must not ask for a new attach.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(invalid_.load(), 0);
}

TEST_F(BrokerStandIn, TheBrokerGoingAwayIsReportedOnceAndTheMappingsStayUsable) {
  nv_attach a{};
  ASSERT_EQ(nv_attach_open(&a, service_.c_str(), onInvalid, &invalid_), 0);
  ASSERT_TRUE(nv::test::waitUntil([&] { return peer() != nullptr; }));
  peer()->cancel();
  listener_->cancel();
  ASSERT_TRUE(nv::test::waitUntil([&] { return invalid_.load() >= 1; }));
  a.out.hdr->write_index.store(3);
  a.cap.payload_base[0] = 0.5f;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int seen = invalid_.load();
  nv_attach_close(&a);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(invalid_.load(), seen);
}

// A broker that grants the rings and goes away at once: whenever the break lands, the owner
// learns of it, by a failed open or by the invalidation callback, never by neither.
TEST_F(BrokerStandIn, ABrokerGoneWhileTheAttachCompletesIsNeverMissed) {
  answer_ = Answer::RingsThenGone;
  int unnoticed = 0;
  for (int round = 0; round < 20; ++round) {
    invalid_ = 0;
    nv_attach a{};
    if (nv_attach_open(&a, service_.c_str(), onInvalid, &invalid_) == 0) {
      if (!nv::test::waitUntil([&] { return invalid_.load() >= 1; }, std::chrono::milliseconds(500))) {
        ++unnoticed;
      }
    } else {
      EXPECT_STREQ(a.last_error, "connection lost");
      EXPECT_EQ(a.conn, nullptr);
      EXPECT_EQ(a.cap.fd, -1);
    }
    nv_attach_close(&a);
  }
  EXPECT_EQ(unnoticed, 0);
}

TEST_F(BrokerStandIn, ARefusalKeepsTheBrokersErrorText) {
  answer_ = Answer::Refuse;
  nv_attach a{};
  EXPECT_EQ(nv_attach_open(&a, service_.c_str(), onInvalid, &invalid_), -1);
  EXPECT_STREQ(a.last_error, "not_console_user");
  EXPECT_EQ(a.conn, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(invalid_.load(), 0);  // the failed open's connection is nobody's concern
}

TEST_F(BrokerStandIn, AReplyWithoutTheCaptureDescriptorFailsWithoutAnErrorText) {
  answer_ = Answer::NoCapFd;
  nv_attach a{};
  EXPECT_EQ(nv_attach_open(&a, service_.c_str(), nullptr, nullptr), -1);
  EXPECT_STREQ(a.last_error, "");
  EXPECT_EQ(a.out.fd, -1);
}

TEST_F(BrokerStandIn, ABrokerThatNeverAnswersEndsTheWaitAfterTheBound) {
  answer_ = Answer::Never;
  nv_attach a{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(nv_attach_open(&a, service_.c_str(), onInvalid, &invalid_), -1);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_STREQ(a.last_error, "timeout");
  EXPECT_LT(waited, std::chrono::milliseconds(kNvAttachReplyTimeoutMs + 2000));
  EXPECT_EQ(invalid_.load(), 0);
}

TEST(RingAttachNoBroker, AMissingServiceFailsWithoutDetail) {
  nv::test::TempSysRoot sys;
  nv_attach a{};
  EXPECT_EQ(nv_attach_open(&a, "com.nuvro.test.absent", nullptr, nullptr), -1);
  EXPECT_STREQ(a.last_error, "");
  nv_attach_close(&a);  // closed record: harmless
}

}  // namespace
