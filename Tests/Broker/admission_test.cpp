#include "Broker/admission.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint32_t kUser = 501;
constexpr uint32_t kOther = 502;

TEST(BrokerAdmission, DecisionTable) {
  struct Row {
    const char* what;
    bool held;
    uint32_t holder;
    uint32_t euid;
    bool known;
    uint32_t console;
    int want;
  };
  const Row rows[] = {
      {"console user, nobody holds", false, 0, kUser, true, kUser, NV_ATTACH_ADMIT},
      {"console user again (take-over)", true, kUser, kUser, true, kUser, NV_ATTACH_ADMIT},
      {"console user over another user's daemon", true, kOther, kUser, true, kUser,
       NV_ATTACH_RESTART},
      {"not the console user", false, 0, kOther, true, kUser, NV_ATTACH_REFUSE},
      {"not the console user, even while held by it", true, kUser, kOther, true, kUser,
       NV_ATTACH_REFUSE},
      {"login window (console unknown)", false, 0, kUser, false, kUser, NV_ATTACH_REFUSE},
      {"login window while held", true, kUser, kUser, false, 0, NV_ATTACH_REFUSE},
      {"root on the console", false, 0, 0, true, 0, NV_ATTACH_REFUSE},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(nv_attach_decide(r.held, r.holder, r.euid, r.known, r.console), r.want) << r.what;
  }
}

TEST(BrokerAdmission, ConsoleChangeRestartTable) {
  struct Row {
    const char* what;
    bool held;
    uint32_t holder;
    bool known;
    uint32_t console;
    bool want;
  };
  const Row rows[] = {
      {"nobody holds", false, 0, true, kOther, false},
      {"holder is still on the console", true, kUser, true, kUser, false},
      {"another user took the console", true, kUser, true, kOther, true},
      {"back to the login window", true, kUser, false, 0, true},
      {"root took the console", true, kUser, true, 0, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(nv_console_change_requires_restart(r.held, r.holder, r.known, r.console), r.want)
        << r.what;
  }
}

TEST(BrokerSession, AttachTakeOverAndDetach) {
  nuvro_session s;
  nuvro_session_init(&s);
  int a = 0;
  int b = 0;
  void* prev = &a;

  EXPECT_EQ(nuvro_session_on_attach(&s, &a, 100, kUser, &prev), NV_SESSION_ATTACH);
  EXPECT_EQ(prev, nullptr);
  EXPECT_EQ(s.state, 1u);
  EXPECT_EQ(s.pid, 100);

  // Same connection again: a take-over, but nothing to cancel.
  EXPECT_EQ(nuvro_session_on_attach(&s, &a, 101, kUser, &prev), NV_SESSION_TAKEOVER);
  EXPECT_EQ(prev, nullptr);
  EXPECT_EQ(s.pid, 101);

  // A new connection takes over: the old one is handed back for cancelling.
  EXPECT_EQ(nuvro_session_on_attach(&s, &b, 102, kUser, &prev), NV_SESSION_TAKEOVER);
  EXPECT_EQ(prev, &a);
  EXPECT_EQ(s.connection, &b);

  // The cancelled connection reporting invalid changes nothing.
  EXPECT_EQ(nuvro_session_on_disconnect(&s, &a), NV_SESSION_NONE);
  EXPECT_EQ(s.state, 1u);
  EXPECT_EQ(s.pid, 102);

  // The holder's connection going away ends the session.
  EXPECT_EQ(nuvro_session_on_disconnect(&s, &b), NV_SESSION_DETACH);
  EXPECT_EQ(s.state, 0u);
  EXPECT_EQ(s.connection, nullptr);
  EXPECT_EQ(s.pid, 0);
  EXPECT_EQ(s.euid, 0u);
  EXPECT_EQ(nuvro_session_on_disconnect(&s, &b), NV_SESSION_NONE);

  EXPECT_EQ(nuvro_session_on_attach(nullptr, &a, 1, 1, &prev), NV_SESSION_NONE);
  EXPECT_EQ(nuvro_session_on_attach(&s, nullptr, 1, 1, &prev), NV_SESSION_NONE);
  EXPECT_EQ(s.state, 0u);
}

TEST(BrokerSession, HeaderMirrorsTheHolder) {
  alignas(64) NVRingHeader h;
  nv_ring_geometry g{};
  ASSERT_EQ(nv_ring_geometry_compute(64, &g), 0);
  nv_ring_header_init(&h, &g, 1);
  nv_header_apply_pid(&h, NV_SESSION_ATTACH, 4242);
  EXPECT_EQ(h.attached_pid.load(), 4242u);
  nv_header_apply_pid(&h, NV_SESSION_NONE, 1);
  EXPECT_EQ(h.attached_pid.load(), 4242u);
  nv_header_apply_pid(&h, NV_SESSION_TAKEOVER, 4343);
  EXPECT_EQ(h.attached_pid.load(), 4343u);
  nv_header_apply_pid(&h, NV_SESSION_DETACH, 4343);
  EXPECT_EQ(h.attached_pid.load(), 0u);
  EXPECT_EQ(h.generation.load(), 1u) << "the pid never touches the generation";
  nv_header_apply_pid(nullptr, NV_SESSION_ATTACH, 1);
}

TEST(BrokerRefusalLog, EachEuidOnceUntilReset) {
  nv_refusal_log log;
  EXPECT_TRUE(nv_refusal_log_needed(&log, kOther));
  EXPECT_FALSE(nv_refusal_log_needed(&log, kOther));
  EXPECT_TRUE(nv_refusal_log_needed(&log, 0));
  nv_refusal_log_reset(&log);
  EXPECT_TRUE(nv_refusal_log_needed(&log, kOther));
}

TEST(BrokerRefusalLog, BeyondSixteenEuidsEveryNewOneIsLoggedEachTime) {
  nv_refusal_log log;
  for (uint32_t e = 1; e <= 16; ++e) EXPECT_TRUE(nv_refusal_log_needed(&log, e));
  for (uint32_t e = 1; e <= 16; ++e) EXPECT_FALSE(nv_refusal_log_needed(&log, e));
  EXPECT_TRUE(nv_refusal_log_needed(&log, 17));
  EXPECT_TRUE(nv_refusal_log_needed(&log, 17));
  EXPECT_TRUE(nv_refusal_log_needed(&log, 18));
}

TEST(BrokerRejectWindow, TenLinesPerMinute) {
  nv_reject_window w;
  const uint64_t t0 = 1'800'000'000;
  int allowed = 0;
  for (int i = 0; i < 11; ++i)
    allowed += reject_log_allowed(&w, t0 + static_cast<uint64_t>(i)) ? 1 : 0;
  EXPECT_EQ(allowed, 10) << "eleven rejections in a minute log ten lines";
  EXPECT_FALSE(reject_log_allowed(&w, t0 + 59));
  EXPECT_TRUE(reject_log_allowed(&w, t0 + 60)) << "a new window opens after 60 s";
  EXPECT_TRUE(reject_log_allowed(&w, t0 + 61));

  // A clock stepped back opens a new window instead of silencing the log.
  for (int i = 0; i < 8; ++i) reject_log_allowed(&w, t0 + 62);
  EXPECT_FALSE(reject_log_allowed(&w, t0 + 62));
  EXPECT_TRUE(reject_log_allowed(&w, t0 - 3600));
}

TEST(BrokerStatus, FormatsTheStatusObject) {
  nv_broker_status st{};
  st.ring_abi = 2;
  st.generation = 1;
  st.attached = false;
  st.attached_pid = 0;
  st.uptime_s = 3;
  std::snprintf(st.cap_shm, sizeof st.cap_shm, "/nuvro-cap-0123456789abcdef");
  std::snprintf(st.out_shm, sizeof st.out_shm, "/nuvro-out-0123456789abcdef");
  char buf[kNVBrokerStatusTextSize];
  const int n = nv_broker_status_format(&st, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(
      std::string(buf),
      R"({"ring_abi":2,"generation":1,"attached":false,"attached_pid":0,"rejected_attach":0,"uptime_s":3,)"
      R"("cap_shm":"/nuvro-cap-0123456789abcdef","out_shm":"/nuvro-out-0123456789abcdef"})");

  st.attached = true;
  st.attached_pid = 777;
  st.rejected_attach = 18446744073709551615ull;
  ASSERT_GT(nv_broker_status_format(&st, buf, sizeof buf), 0);
  EXPECT_NE(std::string(buf).find(
                R"("attached":true,"attached_pid":777,"rejected_attach":18446744073709551615)"),
            std::string::npos);

  EXPECT_EQ(nv_broker_status_format(&st, buf, static_cast<size_t>(n)), -1) << "no room for the NUL";
  EXPECT_EQ(nv_broker_status_format(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(nv_broker_status_format(&st, nullptr, sizeof buf), -1);
}

}  // namespace
