// Ring attachment through the real broker program in a temporary system root: this test process
// plays the daemon (signed as it, attaching as the console user), maps both rings, runs the
// silence producer and the DSP thread on them, and sees the broker's view of its attachment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "Engine/dsp_thread.h"
#include "Engine/silence_producer.h"
#include "Platform/CodeSign/signature.h"
#include "broker_fixture.h"
#include "rt_rings.h"

namespace {

namespace fs = std::filesystem;
using nv::test::ChildProcess;

class EngineBroker : public nv::test::BrokerSysRoot {
 protected:
  void SetUp() override {
    BrokerSysRoot::SetUp();
    if (HasFatalFailure()) return;
    // Every case of this binary signs the same executable with its own PKI: one at a time.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    lock_ = open((exe.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(flock(lock_, LOCK_EX), 0);
    std::string error;
    ASSERT_TRUE(nv::codesign::signFile(exe, "com.nuvro.daemon", pki.developer(), &error)) << error;
    broker_ = std::make_unique<ChildProcess>(NV_BROKER_PATH, std::vector<std::string>{},
                                             ChildProcess::Options{0, 0, true});
    ASSERT_TRUE(broker_->waitForStderr("listening on com.nuvro.broker"));
  }
  void TearDown() override {
    broker_.reset();
    if (lock_ >= 0) close(lock_);
  }

  // The broker admits the console user only: the attach is made under that user's identity.
  int attachAsConsoleUser(nv_attach* a, nv_attach_invalid_fn cb = nullptr, void* ctx = nullptr) {
    const nv::test::Account user = nv::test::consoleTestAccount();
    EXPECT_EQ(setegid(user.gid), 0);
    EXPECT_EQ(seteuid(user.uid), 0);
    const int rc = nv_attach_open(a, "com.nuvro.broker", cb, ctx);
    EXPECT_EQ(seteuid(0), 0);
    EXPECT_EQ(setegid(0), 0);
    return rc;
  }
  static void onInvalid(void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }

  std::unique_ptr<ChildProcess> broker_;
  int lock_ = -1;
};

TEST_F(EngineBroker, AttachMapsBothRingsAndTheRealTimePartsRunOnThem) {
  std::atomic<int> invalid{0};
  nv_attach a{};
  ASSERT_EQ(attachAsConsoleUser(&a, onInvalid, &invalid), 0) << a.last_error;
  EXPECT_TRUE(nv_header_valid(a.cap.hdr));
  EXPECT_TRUE(nv_header_valid(a.out.hdr));
  EXPECT_EQ(a.cap.frame_count, 64u);
  EXPECT_EQ(a.out.map_bytes, 250048u);
  EXPECT_EQ(a.frame_samps, 480u);
  EXPECT_EQ(a.out.hdr->attached_pid.load(), static_cast<uint32_t>(getpid()));

  // The silence producer fills the broker's output ring.
  nv_producer* producer = nv_producer_start(&a);
  ASSERT_NE(producer, nullptr);
  nv_producer_set_enabled(producer, true);
  ASSERT_TRUE(nv::test::waitUntil([&] { return a.out.hdr->write_index.load() >= 10; }));
  nv_producer_set_enabled(producer, false);

  // Then the DSP thread takes over the output ring and passes capture hops through.
  nv_dsp* dsp = nv_dsp_start(&a);
  ASSERT_NE(dsp, nullptr);
  nv_dsp_set_inference_enabled(dsp, false);
  nv_dsp_set_enabled(dsp, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t start = a.out.hdr->write_index.load();
  std::vector<float> hop(480);
  for (int h = 0; h < 5; ++h) {
    for (uint32_t i = 0; i < 480; ++i) hop[i] = static_cast<float>(h * 480 + i) / 4096.0f;
    nv::test::PrivateAttach::writeHop(&a.cap, hop.data());
    nv_dsp_notify_input(dsp);
    ASSERT_TRUE(nv::test::waitUntil([&] { return a.out.hdr->write_index.load() == start + h + 1; }));
    EXPECT_EQ(std::memcmp(nv_ring_slot_at(&a.out, start + h), hop.data(), 1920), 0) << h;
  }
  EXPECT_GE(start, nv_producer_write_index(producer));
  EXPECT_EQ(a.cap.hdr->read_index.load(), 5u);
  nv_dsp_set_enabled(dsp, false);
  nv_dsp_stop(dsp);

  // Enabled again, the producer continues after the DSP's hops.
  nv_producer_set_enabled(producer, true);
  ASSERT_TRUE(nv::test::waitUntil([&] { return nv_producer_write_index(producer) > start + 5; }));
  nv_producer_stop(producer);

  nv_attach_close(&a);
  EXPECT_TRUE(broker_->waitForStderr("detach")) << "the broker saw no detach";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(invalid.load(), 0) << "closing must not ask for a new attach";
}

TEST_F(EngineBroker, AProcessThatIsNotTheConsoleUserIsRefusedWithTheBrokersText) {
  nv_attach a{};
  EXPECT_EQ(nv_attach_open(&a, "com.nuvro.broker", nullptr, nullptr), -1);  // as root
  EXPECT_STREQ(a.last_error, "not_console_user");
  EXPECT_EQ(a.conn, nullptr);
  EXPECT_EQ(a.cap.fd, -1);
}

TEST_F(EngineBroker, TheBrokerExitingIsReportedAndTheMappingsStayUsable) {
  std::atomic<int> invalid{0};
  nv_attach a{};
  ASSERT_EQ(attachAsConsoleUser(&a, onInvalid, &invalid), 0) << a.last_error;
  broker_->signal(SIGTERM);
  EXPECT_EQ(broker_->waitExit(), 0);
  ASSERT_TRUE(nv::test::waitUntil([&] { return invalid.load() >= 1; }));
  a.out.hdr->write_index.store(7);
  nv_ring_slot_at(&a.out, 6)[0] = 0.25f;
  EXPECT_EQ(a.out.hdr->write_index.load(), 7u);
  nv_attach_close(&a);
}

}  // namespace
