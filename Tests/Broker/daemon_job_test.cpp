// Which process may claim the rings as the daemon: the pid the service manager reports for the
// user's daemon job, learned over a real control socket that the tests serve themselves (a
// manager that answers as told, or one that takes the connection and never answers).
#include "Broker/daemon_job.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Launchd/control_protocol.h"
#include "temp_sysroot.h"

namespace {

// Gives the parser the text of a print reply and expects the job's pid, or 0 when there is no
// usable one. The rows fix how strict it is: "12x" must not be read as 12, 99999999999 does not
// fit an int32_t, and a pid line nested one level deeper, inside arguments, does not count.
TEST(DaemonJob, PidFromPrint) {
  struct Row {
    const char* what;
    const char* text;
    int32_t want;
  };
  const Row rows[] = {
      {"running", "gui/501/com.nuvro.daemon = {\n\tstate = running\n\tpid = 4242\n\truns = 1\n}\n",
       4242},
      {"not running: no pid line", "gui/501/com.nuvro.daemon = {\n\tstate = not running\n}\n", 0},
      {"an argument that looks like a pid is not one",
       "x = {\n\targuments = {\n\t\tpid = 7\n\t}\n}\n", 0},
      {"not a number", "x = {\n\tpid = abc\n}\n", 0},
      {"trailing junk", "x = {\n\tpid = 12x\n}\n", 0},
      {"zero", "x = {\n\tpid = 0\n}\n", 0},
      {"negative", "x = {\n\tpid = -5\n}\n", 0},
      {"too large", "x = {\n\tpid = 99999999999\n}\n", 0},
      {"empty", "", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(nv_daemon_job_pid_from_print(r.text), r.want) << r.what;
  EXPECT_EQ(nv_daemon_job_pid_from_print(nullptr), 0);
}

// A running job admits a claim only when the pid matches and sameProcess holds: 300 against 300
// with false is refused, because a matching number alone does not identify the sender. The two
// cases without an answer differ: UNKNOWN refuses, while NO_MANAGER admits.
TEST(DaemonJob, ClaimTable) {
  struct Row {
    const char* what;
    nv_daemon_job job;
    int32_t pid;
    bool sameProcess;
    int want;
  };
  const Row rows[] = {
      {"the job's own process", {NV_DAEMON_JOB_RUNNING, 300}, 300, true, NV_CLAIM_ADMIT},
      {"another copy while the job runs", {NV_DAEMON_JOB_RUNNING, 300}, 301, true,
       NV_CLAIM_NOT_DAEMON_JOB},
      {"the job's pid, but not the process that sent the claim",
       {NV_DAEMON_JOB_RUNNING, 300}, 300, false, NV_CLAIM_NOT_DAEMON_JOB},
      {"the job is not running (booted out, or never loaded)", {NV_DAEMON_JOB_NOT_RUNNING, 0}, 301,
       true, NV_CLAIM_NOT_DAEMON_JOB},
      {"a manager that did not answer in time", {NV_DAEMON_JOB_UNKNOWN, 0}, 301, true,
       NV_CLAIM_MANAGER_UNAVAILABLE},
      {"no manager at all: the other checks decide", {NV_DAEMON_JOB_NO_MANAGER, 0}, 301, true,
       NV_CLAIM_ADMIT},
  };
  for (const Row& r : rows)
    EXPECT_EQ(nv_daemon_claim_decide(&r.job, r.pid, r.sameProcess), r.want) << r.what;
  // A null job is treated like UNKNOWN, so a caller without an answer gets a refusal.
  EXPECT_EQ(nv_daemon_claim_decide(nullptr, 300, true), NV_CLAIM_MANAGER_UNAVAILABLE);
  EXPECT_STREQ(nv_daemon_claim_error(NV_CLAIM_NOT_DAEMON_JOB), "not_daemon_job");
  EXPECT_STREQ(nv_daemon_claim_error(NV_CLAIM_MANAGER_UNAVAILABLE), "service_manager_unavailable");
  // An admitted claim has no error text; the result is null and must not be used as a string.
  EXPECT_EQ(nv_daemon_claim_error(NV_CLAIM_ADMIT), nullptr);
}

// A listening control socket at the manager's path, served by a thread: it answers one request
// with `answer` (raw bytes), or never accepts when there is none.
class FakeManager {
 public:
  explicit FakeManager(std::optional<std::string> answer) {
    const std::string path = nv::launchd::controlSocketPath().string();
    std::filesystem::create_directories(nv::launchd::controlSocketPath().parent_path());
    // SOCK_SEQPACKET keeps message boundaries, so one recv takes one request and one send gives
    // one whole reply.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    if (!answer) return;
    // The answer is copied into the thread, which may still run after the parameter is gone.
    server_ = std::thread([this, text = *answer] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buffer[4096];
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n > 0) request_.assign(buffer, static_cast<size_t>(n));
      (void)!::send(c, text.data(), text.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // Shutting down the listening socket wakes a thread still blocked in accept, so the join ends
  // even if no client came.
  ~FakeManager() {
    ::shutdown(fd_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    ::close(fd_);
  }
  // The join comes first, so that request_ is complete and no longer shared with the thread. Call
  // this after a client has connected, or it waits on accept.
  std::string request() {
    if (server_.joinable()) server_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::thread server_;
  std::string request_;
};

std::string replyText(int status, const std::string& out) {
  nv::launchd::Reply r;
  r.status = status;
  r.out = out;
  return nv::launchd::encodeReply(r);
}

class DaemonJobQuery : public nv::test::SysRootTest {};

TEST_F(DaemonJobQuery, WhatTheManagerSays) {
  struct Row {
    const char* what;
    std::string answer;
    int state;
    int32_t pid;
  };
  // A missing job is a definite answer, not running. The not-permitted status and undecodable
  // bytes say nothing about the job, so they give UNKNOWN.
  const Row rows[] = {
      {"running", replyText(0, "gui/501/com.nuvro.daemon = {\n\tstate = running\n\tpid = 77\n}\n"),
       NV_DAEMON_JOB_RUNNING, 77},
      {"loaded, not running", replyText(0, "gui/501/com.nuvro.daemon = {\n\tstate = waiting\n}\n"),
       NV_DAEMON_JOB_NOT_RUNNING, 0},
      {"no such job", replyText(nv::launchd::kStatusNotFound, ""), NV_DAEMON_JOB_NOT_RUNNING, 0},
      {"another failure", replyText(nv::launchd::kStatusNotPermitted, ""), NV_DAEMON_JOB_UNKNOWN,
       0},
      {"not the manager's coding", "garbage", NV_DAEMON_JOB_UNKNOWN, 0},
  };
  for (const Row& r : rows) {
    // FakeManager leaves its socket file behind, and bind fails on a path that exists.
    std::filesystem::remove(nv::launchd::controlSocketPath());
    FakeManager manager(r.answer);
    nv_daemon_job job;
    // The call returns 0 even when the manager's answer is useless; the outcome is in job.state.
    ASSERT_EQ(nv_daemon_job_query(501, &job), 0);
    EXPECT_EQ(job.state, r.state) << r.what;
    EXPECT_EQ(job.pid, r.pid) << r.what;
    EXPECT_NE(manager.request().find("gui/501/com.nuvro.daemon"), std::string::npos) << r.what;
  }
}

TEST_F(DaemonJobQuery, NoManagerFallsBackAndAStalledOneIsNotWaitedFor) {
  nv_daemon_job job;
  // This query must come before stalled is made, since that binds the manager's path and there
  // would no longer be "no manager".
  ASSERT_EQ(nv_daemon_job_query(501, &job), 0);
  EXPECT_EQ(job.state, NV_DAEMON_JOB_NO_MANAGER) << "no socket";
  EXPECT_EQ(nv_daemon_job_query(501, nullptr), -1);

  // Takes the connection (the backlog does) and never answers: the query ends at its deadline,
  // and a claim is then refused, not admitted.
  FakeManager stalled(std::nullopt);
  ASSERT_EQ(nv_daemon_job_query(501, &job), 0);
  EXPECT_EQ(job.state, NV_DAEMON_JOB_UNKNOWN);
  EXPECT_EQ(nv_daemon_claim_decide(&job, 301, true), NV_CLAIM_MANAGER_UNAVAILABLE);
}

}  // namespace
