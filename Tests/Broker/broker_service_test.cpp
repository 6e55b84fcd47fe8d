// The broker's service in this process, over real sockets, with real peers: signed and unsigned
// copies of the test peer running as the console user, as other users and as the audio server.
// The restart action only counts here, so that the process survives a revocation.
#include "Broker/broker_service.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "Broker/admission.h"
#include "Broker/broker_rings.h"
#include "Broker/runfiles.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/Log/log.h"
#include "broker_fixture.h"

namespace {

using nlohmann::json;
using nv::test::Account;
using nv::test::BrokerSysRoot;
using nv::test::consoleTestAccount;
using nv::test::coreaudioAccount;
using nv::test::eventually;

std::atomic<int> g_restarts{0};
void countRestart() { g_restarts.fetch_add(1); }

class BrokerServiceTest : public BrokerSysRoot {
 protected:
  void SetUp() override {
    BrokerSysRoot::SetUp();
    if (HasFatalFailure()) return;
    g_restarts = 0;
    ASSERT_EQ(ring_setup(&rings, kNVBrokerFrameCount), 0);
    ASSERT_TRUE(xpc_service_start(kNVBrokerServiceName, countRestart, &rings));
    ASSERT_TRUE(log.contains("listening on com.nuvro.broker"));
  }
  // Each case has a service and rings of its own: the service ends with the case, then its rings.
  void TearDown() override {
    xpc_service_stop();
    EXPECT_EQ(nv_broker_events_queue(), nullptr);
    ring_teardown(&rings);
  }

  std::unique_ptr<nv::test::Peer> peer(const char* systemPath, Account account) {
    return BrokerSysRoot::peer(systemPath, account, kNVBrokerServiceName);
  }
  json status() {
    auto root = peer(kStrangerPeer, Account{});
    const json reply = root->ask("status");
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    return json::parse(reply.value("status", std::string("{}")), nullptr, false);
  }
  size_t logCount(const std::string& text) const { return log.count(text); }
  // The rings as the service holds them now. A take-over replaces them on the service's events
  // queue, so they are read there: the order a peer's round trip gives is not one this process
  // can see.
  nv_broker_rings current() {
    nv_broker_rings now;
    nv_broker_events_queue()->sync([&] { now = rings; });
    return now;
  }
  nv::log::MemorySink log{true};
  nv_broker_rings rings;
};

TEST_F(BrokerServiceTest, StatusRightAfterStart) {
  const json st = status();
  EXPECT_EQ(st["ring_abi"], 2);
  EXPECT_EQ(st["generation"], 1);
  EXPECT_EQ(st["attached"], false);
  EXPECT_EQ(st["attached_pid"], 0);
  EXPECT_EQ(st["rejected_attach"], 0);
  EXPECT_GE(st["uptime_s"].get<int64_t>(), 0);
  EXPECT_EQ(st["cap_shm"], rings.cap_shm);
  EXPECT_EQ(st["out_shm"], rings.out_shm);
}

TEST_F(BrokerServiceTest, PingAndUnknownOps) {
  auto p = peer(kStrangerPeer, Account{});
  EXPECT_EQ(p->ask("ping")["ok"], true);
  for (const char* op : {"noop", "Attach", "bogus"}) {
    const json r = p->ask(op);
    EXPECT_EQ(r["ok"], false) << op;
    EXPECT_EQ(r["error"], "unknown op") << op;
  }
}

TEST_F(BrokerServiceTest, ConsoleDaemonAttachesMapsBothRingsAndDetaches) {
  auto daemon = peer(kDaemonPeer, consoleTestAccount());
  const json r = daemon->ask("attach");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["cap_mapped"], true);
  EXPECT_EQ(r["out_mapped"], true);
  EXPECT_EQ(r["same_key"], false) << "each ring has its own session key";
  EXPECT_EQ(r["out"]["generation"], 2);
  EXPECT_EQ(r["out"]["attached_pid"], daemon->pid());
  EXPECT_EQ(r["out"]["bytes"], 250048);
  EXPECT_TRUE(log.contains("daemon attached pid=" + std::to_string(daemon->pid()) + " (attach)"));

  const json st = status();
  EXPECT_EQ(st["attached"], true);
  EXPECT_EQ(st["attached_pid"], daemon->pid());
  EXPECT_EQ(rings.cap_hdr->generation.load(), 1u) << "the capture ring's generation stays 1";

  daemon->quit();
  ASSERT_TRUE(log.waitFor("daemon detached (connection invalid)", std::chrono::seconds(10)));
  EXPECT_EQ(rings.out_hdr->attached_pid.load(), 0u);
  EXPECT_EQ(rings.out_hdr->generation.load(), 2u) << "a detach does not move the generation";
  EXPECT_EQ(status()["attached"], false);
}

TEST_F(BrokerServiceTest, SecondConnectionOfTheConsoleUserTakesOver) {
  auto first = peer(kDaemonPeer, consoleTestAccount());
  ASSERT_EQ(first->ask("attach")["ok"], true);
  // Anyone may ask which output ring is current: the driver leaves one that is not.
  auto anyone = peer(kStrangerPeer, Account{2001, 2001});
  const uint64_t firstIno = first->ask("rings")["out"]["ino"].get<uint64_t>();
  ASSERT_NE(firstIno, 0u);
  EXPECT_EQ(anyone->ask("current_out")["out_ino"], firstIno);
  auto second = peer(kDaemonPeer, consoleTestAccount());
  const json r = second->ask("attach");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const json currentOut = anyone->ask("current_out");
  EXPECT_EQ(currentOut["ok"], true) << currentOut.dump();
  EXPECT_NE(currentOut["out_ino"], firstIno) << "the take-over's fresh ring is the current one";
  EXPECT_EQ(currentOut["out_ino"], second->ask("rings")["out"]["ino"]);
  EXPECT_TRUE(
      log.contains("daemon attached pid=" + std::to_string(second->pid()) + " (take-over)"));
  EXPECT_TRUE(first->waitEvent("interrupted"))
      << "the broker cancelled the former holder's connection";
  EXPECT_EQ(r["out"]["generation"], 3);
  EXPECT_EQ(r["out"]["attached_pid"], second->pid());
  // The cancelled connection's end does not end the new holder's session.
  const json st = status();
  EXPECT_EQ(st["attached"], true);
  EXPECT_EQ(st["attached_pid"], second->pid());
  EXPECT_FALSE(log.contains("daemon detached"));
  // The new holder has rings of its own: what the first one kept reaches nothing it writes.
  ASSERT_EQ(second->ask("write 77")["ok"], true);
  const nv_broker_rings renewed = current();
  EXPECT_EQ(renewed.out_hdr->heartbeat.load(), 77u) << "the new holder writes the broker's rings";
  EXPECT_EQ(renewed.cap_hdr->heartbeat.load(), 77u);
  const json kept = first->ask("rings");
  EXPECT_EQ(kept["out"]["heartbeat"], 0) << kept.dump();
  EXPECT_EQ(kept["cap"]["heartbeat"], 0) << kept.dump();
  EXPECT_EQ(kept["out"]["attached_pid"], first->pid()) << "the old ring is no longer updated";
  // What the old holder writes reaches neither the broker's rings nor the new holder.
  ASSERT_EQ(first->ask("write 5")["ok"], true);
  EXPECT_EQ(renewed.out_hdr->heartbeat.load(), 77u);
  EXPECT_EQ(second->ask("rings")["out"]["heartbeat"], 77);
}

TEST_F(BrokerServiceTest, TakeOverRenewsTheRingsAndTheActiveFile) {
  ASSERT_EQ(runfiles_ensure_dir(), 0);
  auto first = peer(kDaemonPeer, consoleTestAccount());
  ASSERT_EQ(first->ask("attach")["ok"], true);
  const std::string capBefore = current().cap_shm;
  const std::string outBefore = current().out_shm;
  // The same process attaching again keeps its rings.
  ASSERT_EQ(first->ask("attach")["ok"], true);
  EXPECT_EQ(current().out_shm, outBefore);

  auto second = peer(kDaemonPeer, consoleTestAccount());
  ASSERT_EQ(second->ask("attach")["ok"], true);
  const nv_broker_rings renewed = current();
  EXPECT_NE(renewed.cap_shm, capBefore);
  EXPECT_NE(renewed.out_shm, outBefore);
  const json st = status();
  EXPECT_EQ(st["out_shm"], renewed.out_shm);
  EXPECT_EQ(st["cap_shm"], renewed.cap_shm);
  char cap[kNVShmNameSize] = {};
  char out[kNVShmNameSize] = {};
  ASSERT_EQ(runfiles_read_prior(cap, sizeof cap, out, sizeof out), 0);
  EXPECT_STREQ(cap, renewed.cap_shm);
  EXPECT_STREQ(out, renewed.out_shm);
  // The driver's next request opens the new output ring.
  auto host = peer(kHostPeer, coreaudioAccount());
  const json d = host->ask("attach_driver");
  ASSERT_EQ(d["ok"], true) << d.dump();
  EXPECT_EQ(d["out"]["attached_pid"], second->pid());
}

TEST_F(BrokerServiceTest, OtherUsersDaemonIsRefusedAndLoggedOncePerConsoleSession) {
  const Account other{2001, 2001};
  auto stranger = peer(kDaemonPeer, other);
  for (int i = 0; i < 2; ++i) {
    const json r = stranger->ask("attach");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "not_console_user");
    EXPECT_EQ(r["has_cap"], false);
  }
  EXPECT_EQ(logCount("attach refused: euid 2001 is not the console user"), 1u);
  EXPECT_EQ(status()["rejected_attach"], 0) << "a refusal is not a failed code check";
  EXPECT_EQ(rings.out_hdr->generation.load(), 1u);

  // A console change lets every euid be reported once again.
  setConsole("loginwindow");
  EXPECT_TRUE(eventually([&] {
    stranger->ask("attach");
    return logCount("attach refused: euid 2001 is not the console user") == 2;
  }));
  EXPECT_EQ(g_restarts.load(), 0) << "nobody held the rings: nothing to revoke";
}

TEST_F(BrokerServiceTest, LoginWindowAndRootAreNeverAdmitted) {
  setConsole("loginwindow");
  auto daemon = peer(kDaemonPeer, consoleTestAccount());
  EXPECT_TRUE(eventually([&] { return daemon->ask("attach")["error"] == "not_console_user"; }));

  setConsole("root");
  auto rootDaemon = peer(kDaemonPeer, Account{});
  EXPECT_EQ(rootDaemon->ask("attach")["error"], "not_console_user");
  EXPECT_EQ(rings.out_hdr->attached_pid.load(), 0u);
}

TEST_F(BrokerServiceTest, BeyondSixteenRefusedEuidsEachRefusalIsLogged) {
  for (uid_t uid = 3001; uid <= 3017; ++uid) {
    auto p = peer(kDaemonPeer, Account{uid, uid});
    EXPECT_EQ(p->ask("attach")["error"], "not_console_user") << uid;
    if (uid == 3001 || uid == 3017) {
      EXPECT_EQ(p->ask("attach")["error"], "not_console_user");
    }
  }
  EXPECT_EQ(logCount("euid 3001 is not the console user"), 1u);
  EXPECT_EQ(logCount("euid 3016 is not the console user"), 1u);
  EXPECT_EQ(logCount("euid 3017 is not the console user"), 2u);
}

TEST_F(BrokerServiceTest, FailedCodeChecksAreCountedAndTheirLogIsRateLimited) {
  auto unsignedPeer = peer(kStrangerPeer, consoleTestAccount());
  for (int i = 0; i < 11; ++i) {
    const json r = unsignedPeer->ask("attach");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind("SecCodeCheckValidityWithErrors: OSStatus=", 0),
              0u)
        << r.dump();
  }
  EXPECT_EQ(status()["rejected_attach"], 11);
  EXPECT_EQ(logCount("attach rejected: SecCodeCheckValidityWithErrors"), 10u);
  EXPECT_EQ(rings.out_hdr->attached_pid.load(), 0u);
}

// A copy of a program padded to the signed daemon's size with the daemon's signature beside it
// makes every code check hash the whole file. Only the console user's programs are checked at
// all: another account's copy is refused by its uid, before any hashing.
TEST_F(BrokerServiceTest, AnotherAccountsPaddedCopyIsRefusedBeforeAnyCodeCheck) {
  namespace fs = std::filesystem;
  // The signed program: the peer with a tail of zeros, signed as the daemon. The copy: the same
  // size, another tail, the signature copied beside it.
  const fs::path original = path("/usr/local/bin/original");
  const fs::path padded = path("/usr/local/bin/padded");
  fs::copy_file(path(kStrangerPeer), original);
  fs::copy_file(path(kStrangerPeer), padded);
  fs::resize_file(original, fs::file_size(original) + 4096);
  {
    std::ofstream tail(padded, std::ios::app | std::ios::binary);
    tail << std::string(4096, 'x');
  }
  std::string error;
  ASSERT_TRUE(nv::codesign::signFile(original, "com.nuvro.daemon", pki.developer(), &error))
      << error;
  fs::copy_file(nv::codesign::signaturePathFor(original), nv::codesign::signaturePathFor(padded));
  struct Row {
    const char* who;
    Account account;
    const char* error;  // the start of the refusal
    int rejected;       // failed code checks counted so far
  };
  const Row rows[] = {
      {"nobody", Account{65534, 65534}, "not_console_user", 0},
      {"another user", Account{3021, 3021}, "not_console_user", 0},
      {"the console user", consoleTestAccount(), "SecCodeCheckValidityWithErrors: OSStatus=", 1},
  };
  for (const Row& row : rows) {
    auto attacker = BrokerSysRoot::peer("/usr/local/bin/padded", row.account, kNVBrokerServiceName);
    const json r = attacker->ask("attach");
    EXPECT_EQ(r["ok"], false) << row.who;
    EXPECT_EQ(r.value("error", std::string()).rfind(row.error, 0), 0u) << row.who << r.dump();
    EXPECT_EQ(status()["rejected_attach"], row.rejected) << row.who;
  }
}

// A code check hashes the whole program; it runs beside the queue that answers everyone else. A
// large signed program of the console user is checked (its time stamp is touched each round, so
// no digest is remembered) while another client asks for the status: the answer comes while the
// check still holds the program open. Serial checking can never answer then.
TEST_F(BrokerServiceTest, StatusIsAnsweredWhileACodeCheckHashes) {
  namespace fs = std::filesystem;
  const fs::path big = path("/usr/local/bin/big");
  fs::copy_file(path(kStrangerPeer), big);
  fs::resize_file(big, 256u << 20);
  std::string error;
  ASSERT_TRUE(nv::codesign::signFile(big, "com.nuvro.daemon", pki.developer(), &error)) << error;
  auto attacker =
      BrokerSysRoot::peer("/usr/local/bin/big", consoleTestAccount(), kNVBrokerServiceName);
  auto asker = peer(kStrangerPeer, Account{});
  const fs::path bigReal = fs::canonical(big);
  auto checking = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      if (fs::read_symlink(e.path(), ec) == bigReal) return true;
    }
    return false;
  };
  bool answeredDuringCheck = false;
  for (int round = 0; round < 20 && !answeredDuringCheck; ++round) {
    fs::last_write_time(big, fs::file_time_type::clock::now());
    ASSERT_TRUE(attacker->process().writeLine("attach"));
    if (eventually(checking)) {  // else it was over before it was seen: another round
      const json st = asker->ask("status");
      EXPECT_EQ(st.value("ok", false), true) << st.dump();
      answeredDuringCheck = checking();
    }
    ASSERT_TRUE(attacker->process().readLine(std::chrono::seconds(120)));
    ASSERT_TRUE(eventually([&] { return !checking(); }));
  }
  EXPECT_TRUE(answeredDuringCheck);
}

TEST_F(BrokerServiceTest, DriverHostGetsAReadOnlyOutputRing) {
  auto host = peer(kHostPeer, coreaudioAccount());
  const json r = host->ask("attach_driver");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["has_cap"], false);
  EXPECT_EQ(r["out_mapped"], true);
  EXPECT_EQ(r["out_writable"], false);
  EXPECT_EQ(r["out"]["generation"], 1) << "the driver does not touch the session";
  EXPECT_EQ(status()["attached"], false);
  EXPECT_EQ(status()["rejected_attach"], 0);
}

TEST_F(BrokerServiceTest, DriverRequestWithoutAnOutputRingToOpen) {
  // The broker's own descriptor is gone (closed behind its back): nothing to open read-only.
  int saved = -1;
  nv_broker_events_queue()->sync([&] { std::swap(saved, rings.out_fd); });
  auto host = peer(kHostPeer, coreaudioAccount());
  const json r = host->ask("attach_driver");
  nv_broker_events_queue()->sync([&] { std::swap(saved, rings.out_fd); });
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "output fd unavailable");
  EXPECT_TRUE(log.contains(std::string("attach_driver: open(O_RDONLY) ") + rings.out_shm +
                           " failed: Bad file descriptor"));
  EXPECT_EQ(status()["rejected_attach"], 0) << "not a failed peer check";
}

TEST_F(BrokerServiceTest, DriverRequestsFromAnyoneElseAreRejectedAndCounted) {
  const uint32_t console = consoleTestAccount().uid;
  struct Row {
    const char* exe;
    Account who;
    std::string errorPrefix;
  };
  const Row rows[] = {
      {kHostPeer, consoleTestAccount(),
       "peer euid " + std::to_string(console) + " is not _coreaudiod"},
      {kHostPeer, Account{}, "peer euid 0 is not _coreaudiod"},
      {kStrangerPeer, coreaudioAccount(), "SecCodeCheckValidityWithErrors: OSStatus="},
      {kDaemonPeer, coreaudioAccount(), "SecCodeCheckValidityWithErrors: OSStatus=-67050"},
  };
  for (const Row& row : rows) {
    auto p = peer(row.exe, row.who);
    const json r = p->ask("attach_driver");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind(row.errorPrefix, 0), 0u) << r.dump();
    EXPECT_EQ(r["has_out"], false);
  }
  EXPECT_EQ(status()["rejected_attach"], 4);
  EXPECT_EQ(logCount("attach_driver rejected: "), 4u);
}

TEST_F(BrokerServiceTest, ConsoleUserOverAnotherUsersHolderGetsBrokerRestarting) {
  auto holder = peer(kDaemonPeer, consoleTestAccount());
  ASSERT_EQ(holder->ask("attach")["ok"], true);
  // Another account becomes the console user; its daemon asks for the rings.
  setConsole("_coreaudiod");
  auto newcomer = peer(kDaemonPeer, coreaudioAccount());
  const json r = newcomer->ask("attach");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "broker_restarting");
  EXPECT_EQ(r["has_cap"], false);
  EXPECT_TRUE(eventually([] { return g_restarts.load() >= 1; }));
  // Here the restart action returns, so whichever of the console notice and the request comes
  // first, the request still finds the other user's daemon holding the rings.
  EXPECT_TRUE(log.contains("attach by euid " + std::to_string(coreaudioAccount().uid) +
                           " over holder euid " + std::to_string(consoleTestAccount().uid) +
                           "; restarting to revoke rings"));
}

TEST_F(BrokerServiceTest, ConsoleChangeAwayFromTheHolderRevokes) {
  auto holder = peer(kDaemonPeer, consoleTestAccount());
  ASSERT_EQ(holder->ask("attach")["ok"], true);
  setConsole("loginwindow");
  ASSERT_TRUE(log.waitFor("console user changed (holder euid " +
                              std::to_string(consoleTestAccount().uid) +
                              "); restarting to revoke rings",
                          std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([] { return g_restarts.load() == 1; }))
      << "the line comes just before the action";
}

}  // namespace
