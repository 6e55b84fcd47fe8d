// The nuvro-broker program itself, started as a child in a temporary system root: its start-up
// order, its exit statuses and what it leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>

#include "Broker/active_record.h"
#include "Broker/broker_rings.h"
#include "Broker/broker_service.h"
#include "Broker/runfiles.h"
#include "Platform/SysRoot/sysroot.h"
#include "Platform/Xpc/service_path.h"
#include "Platform/Xpc/xpc_connection.h"
#include "broker_fixture.h"
#include "raw_peer.h"

namespace {

namespace fs = std::filesystem;
using nv::test::ChildProcess;
using nv::test::ringHolders;
using nv::test::shmExists;

using Names = nv::test::RingNames;
const auto activeNames = nv::test::activeRingNames;

class BrokerProcess : public nv::test::BrokerSysRoot {
 protected:
  std::unique_ptr<ChildProcess> start() {
    auto broker = std::make_unique<ChildProcess>(NV_BROKER_PATH, std::vector<std::string>{},
                                                 ChildProcess::Options{0, 0, true});
    EXPECT_GT(broker->pid(), 0);
    return broker;
  }
  std::unique_ptr<ChildProcess> startServing() {
    auto broker = start();
    EXPECT_TRUE(broker->waitForStderr("listening on com.nuvro.broker")) << dump(*broker);
    return broker;
  }
  static std::string dump(const ChildProcess& p) {
    std::string all;
    for (const std::string& l : p.stderrLines()) all += l + "\n";
    return all;
  }
};

TEST_F(BrokerProcess, StopSignalsUnlinkBothRingsAndRemoveTheActiveFile) {
  for (int signo : {SIGTERM, SIGINT}) {
    auto broker = startServing();
    const std::optional<Names> names = activeNames();
    ASSERT_TRUE(names) << dump(*broker);
    EXPECT_EQ(ringHolders(names->cap), std::vector<pid_t>{broker->pid()});
    EXPECT_EQ(ringHolders(names->out), std::vector<pid_t>{broker->pid()});
    EXPECT_TRUE(broker->waitForStderr("rings created: cap=" + names->cap + " out=" + names->out +
                                      " slot=3904 frames=64"));

    broker->signal(signo);
    EXPECT_EQ(broker->waitExit(), 0) << signo;
    EXPECT_TRUE(ringHolders(names->cap).empty()) << "nothing of the rings outlives the run";
    EXPECT_TRUE(ringHolders(names->out).empty());
    EXPECT_FALSE(fs::exists(nv::sysroot::resolve(kNVActiveFilePath)));
    EXPECT_TRUE(fs::is_directory(nv::sysroot::resolve(kNVRunDirPath)));
  }
}

// A local user who floods the broker with requests and never reads a reply must hold up neither
// other peers nor the broker's stop.
TEST_F(BrokerProcess, APeerThatNeverReadsHoldsUpNeitherOthersNorSigterm) {
  auto broker = startServing();
  const fs::path socket = nv::xpc::servicePath(kNVBrokerServiceName, nv::xpc::Domain::system());
  int hostile = nv::test::rawXpcConnect(socket);
  ASSERT_GE(hostile, 0);
  nv::xpc::Object status = nv::xpc::Object::dictionary();
  status.setString("op", "status");
  auto packets = nv::test::rawMessage(nv::xpc::wire::Kind::Request, 7, status);
  ASSERT_EQ(packets.size(), 1u);
  for (int sent = 0; sent < 1000;) {
    nv::test::RawSent r = nv::test::rawSendPacket(hostile, packets[0], -1, false);
    if (r == nv::test::RawSent::Broken) break;
    if (r == nv::test::RawSent::Sent) {
      ++sent;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Another peer is answered meanwhile.
  auto other = nv::xpc::Connection::createMachService(kNVBrokerServiceName, nullptr,
                                                       nv::xpc::kConnectionPrivileged);
  other->setEventHandler([](const nv::xpc::Object&) {});
  other->resume();
  auto pong = std::make_shared<std::promise<bool>>();
  nv::xpc::Object ping = nv::xpc::Object::dictionary();
  ping.setString("op", "ping");
  other->sendWithReply(ping, nullptr,
                       [pong](const nv::xpc::Object& r) { pong->set_value(r.getBool("ok")); });
  auto answered = pong->get_future();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << dump(*broker);
  EXPECT_TRUE(answered.get());
  // And the stop signal is not queued behind the flood.
  broker->signal(SIGTERM);
  EXPECT_EQ(broker->waitExit(), 0) << dump(*broker);
  other->cancel();
  ::close(hostile);
}

TEST_F(BrokerProcess, HolderKeepsItsMappingAfterTheBrokerExits) {
  auto broker = startServing();
  const std::optional<Names> names = activeNames();
  ASSERT_TRUE(names);
  const Names activeNamesAtStart = *names;
  auto daemon = peer(kDaemonPeer, nv::test::consoleTestAccount(), "com.nuvro.broker");
  ASSERT_EQ(daemon->ask("attach")["ok"], true);
  broker->signal(SIGTERM);
  EXPECT_EQ(broker->waitExit(), 0);
  EXPECT_TRUE(daemon->waitEvent("interrupted") || daemon->waitEvent("invalid"));
  const nlohmann::json rings = daemon->ask("rings");
  EXPECT_EQ(rings["out"]["frame_count"], 64) << "the mapping outlives the broker";
  EXPECT_EQ(ringHolders(activeNamesAtStart.out), std::vector<pid_t>{daemon->pid()});
}

// A daemon that tries to shrink the rings it was given: the rings keep their size, and the broker,
// a daemon taking over and the driver's host go on using them.
TEST_F(BrokerProcess, AHolderCannotShrinkTheRingsUnderTheOtherMappers) {
  auto broker = startServing();
  auto hostile = peer(kDaemonPeer, nv::test::consoleTestAccount(), "com.nuvro.broker");
  ASSERT_EQ(hostile->ask("attach")["ok"], true);
  const nlohmann::json cut = hostile->ask("shrink");
  EXPECT_EQ(cut["cap_shrunk"], false) << cut.dump();
  EXPECT_EQ(cut["out_shrunk"], false) << cut.dump();

  // The broker writes the output header when a daemon takes over and reads it for "status".
  auto next = peer(kDaemonPeer, nv::test::consoleTestAccount(), "com.nuvro.broker");
  const nlohmann::json r = next->ask("attach");
  ASSERT_EQ(r["ok"], true) << r.dump() << dump(*broker);
  EXPECT_EQ(r["out"]["bytes"], 250048);
  EXPECT_EQ(r["out"]["generation"], 3);
  auto host = peer(kHostPeer, nv::test::coreaudioAccount(), "com.nuvro.broker");
  EXPECT_EQ(host->ask("attach_driver")["out_mapped"], true);
  auto root = peer(kStrangerPeer, nv::test::Account{}, "com.nuvro.broker");
  EXPECT_EQ(root->ask("status")["ok"], true) << dump(*broker);
  // The take-over gave the new holder fresh rings: the hostile holder's is no longer written.
  EXPECT_EQ(hostile->ask("rings")["out"]["generation"], 2);
  broker->signal(SIGTERM);
  EXPECT_EQ(broker->waitExit(), 0) << "the broker survived to exit in order";
}

TEST_F(BrokerProcess, StaleActiveFileOfACrashedRunIsCleaned) {
  const Names stale = nv::test::leaveCrashedRun();
  ASSERT_TRUE(shmExists(stale.cap));

  auto broker = startServing();
  EXPECT_TRUE(broker->waitForStderr("cleaned prior shm: cap=" + stale.cap + " out=" + stale.out))
      << dump(*broker);
  EXPECT_FALSE(shmExists(stale.cap));
  EXPECT_FALSE(shmExists(stale.out));
  const std::optional<Names> fresh = activeNames();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->cap, stale.cap);
  broker->signal(SIGTERM);
  EXPECT_EQ(broker->waitExit(), 0);
  nv::test::unlinkNames(stale);  // in case the broker did not
}

TEST_F(BrokerProcess, UnparsableActiveFileIsIgnored) {
  sys.writeSystemFile(
      kNVActiveFilePath,
      R"({"schema":2,"ring_abi":2,"cap_shm":"/nuvro-cap-x","out_shm":"/nuvro-out-x"})");
  auto broker = startServing();
  EXPECT_EQ(broker->countStderr("cleaned prior shm"), 0u);
  ASSERT_TRUE(activeNames()) << "the new run publishes over the unparsable file";
  broker->signal(SIGTERM);
  EXPECT_EQ(broker->waitExit(), 0);
}

TEST_F(BrokerProcess, RegularFileAtTheRunDirectoryFailsStartUp) {
  sys.writeSystemFile(kNVRunDirPath, "in the way");
  auto broker = start();
  EXPECT_EQ(broker->waitExit(), 1);
  EXPECT_TRUE(broker->waitForStderr("mkdir /private/var/run/nuvro: File exists")) << dump(*broker);
  EXPECT_EQ(broker->countStderr("rings created"), 0u);
}

TEST_F(BrokerProcess, ConsoleChangeAwayFromTheHolderEndsTheRun) {
  auto broker = startServing();
  const std::optional<Names> names = activeNames();
  ASSERT_TRUE(names);
  auto daemon = peer(kDaemonPeer, nv::test::consoleTestAccount(), "com.nuvro.broker");
  ASSERT_EQ(daemon->ask("attach")["ok"], true);
  setConsole("loginwindow");
  EXPECT_EQ(broker->waitExit(), 0) << dump(*broker);
  EXPECT_TRUE(broker->waitForStderr("restarting to revoke rings"));
  EXPECT_EQ(ringHolders(names->out), std::vector<pid_t>{daemon->pid()}) << "only the holder";
  EXPECT_FALSE(fs::exists(nv::sysroot::resolve(kNVActiveFilePath)));
}

// The console user changes without the broker being told (the console file is a link whose target
// is rewritten in place, which the folder watch does not see), so the newcomer's request is what
// finds another user's daemon holding the rings.
TEST_F(BrokerProcess, BrokerRestartingReachesThePeerBeforeTheBrokerExits) {
  const fs::path consoleFile = nv::sysroot::resolve("/var/run/console/user");
  const fs::path target = sys.base() / "console-target";
  std::ofstream(target) << nv::test::consoleTestUserName() << "\n";
  fs::remove(consoleFile);
  fs::create_symlink(target, consoleFile);

  auto broker = startServing();
  const std::optional<Names> names = activeNames();
  ASSERT_TRUE(names);
  auto holder = peer(kDaemonPeer, nv::test::consoleTestAccount(), "com.nuvro.broker");
  ASSERT_EQ(holder->ask("attach")["ok"], true);

  // The newcomer is slow to read its replies (more than its socket holds): the broker must not end
  // before its answer is out.
  std::ofstream(target, std::ios::trunc) << "_coreaudiod\n";
  auto newcomer = peer(kDaemonPeer, nv::test::coreaudioAccount(), "com.nuvro.broker");
  const nlohmann::json r = newcomer->ask("attach_slow_reader");
  EXPECT_EQ(r.value("pings_answered", 0), 310) << r.dump();  // the peer sends 310
  EXPECT_EQ(r.value("error", std::string()), "broker_restarting") << r.dump();
  EXPECT_EQ(broker->waitExit(), 0) << dump(*broker);
  EXPECT_TRUE(broker->waitForStderr(
      "attach by euid " + std::to_string(nv::test::coreaudioAccount().uid) + " over holder euid " +
      std::to_string(nv::test::consoleTestAccount().uid) + "; restarting to revoke rings"));
  EXPECT_EQ(ringHolders(names->out), std::vector<pid_t>{holder->pid()}) << "only the holder";
  EXPECT_FALSE(fs::exists(nv::sysroot::resolve(kNVActiveFilePath)));
  EXPECT_TRUE(holder->waitEvent("interrupted"));
}

}  // namespace
