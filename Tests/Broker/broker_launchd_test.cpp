// The broker as the system runs it: installed in a temporary system root with its launch-daemon
// plist, started and kept alive by the service manager, talking to real signed peers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/mman.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Broker/active_record.h"
#include "Broker/broker_rings.h"
#include "Broker/runfiles.h"
#include "Platform/Launchd/control_protocol.h"
#include "Platform/SysRoot/sysroot.h"
#include "broker_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nv::test::Account;
using nv::test::ChildProcess;
using nv::test::consoleTestAccount;
using nv::test::ringHolders;
using nv::test::shmExists;

using Names = nv::test::RingNames;
using nv::test::eventually;
const auto activeNames = nv::test::activeRingNames;

class BrokerUnderLaunchd : public nv::test::BrokerSysRoot {
 protected:
  void SetUp() override {
    BrokerSysRoot::SetUp();
    if (HasFatalFailure()) return;
    // Installed as the install step lays it out.
    const fs::path tool = path("/Library/PrivilegedHelperTools/nuvro-broker");
    const fs::path plist = path("/Library/LaunchDaemons/com.nuvro.broker.plist");
    fs::create_directories(tool.parent_path());
    fs::create_directories(plist.parent_path());
    fs::copy_file(NV_BROKER_PATH, tool, fs::copy_options::overwrite_existing);
    fs::copy_file(NV_BROKER_PLIST_PATH, plist, fs::copy_options::overwrite_existing);
    fs::permissions(plist, fs::perms(0644));
    fs::create_directories(path("/var/log"));  // there on every system
    installDaemonJob();
  }

  // The console user's daemon job, as its launch agent: the signed daemon peer, its standard
  // input and output on two named pipes (exec keeps the pid the manager started).
  void installDaemonJob() {
    daemonIn_ = path("/var/run/daemon-job.in");
    daemonOut_ = path("/var/run/daemon-job.out");
    fs::create_directories(daemonIn_.parent_path());
    for (const fs::path& p : {daemonIn_, daemonOut_}) {
      ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << p;
      ASSERT_EQ(chown(p.c_str(), consoleTestAccount().uid, consoleTestAccount().gid), 0) << p;
    }
    const fs::path agent = path("/Library/LaunchAgents/com.nuvro.daemon.plist");
    fs::create_directories(agent.parent_path());
    // (XML: the redirections are written as entities.)
    const std::string command = "exec '" + path(kDaemonPeer).string() +
                                "' com.nuvro.broker &lt; '" + daemonIn_.string() + "' &gt; '" +
                                daemonOut_.string() + "'";
    std::ofstream(agent) << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.nuvro.daemon</string>
	<key>ProgramArguments</key>
	<array>
		<string>/bin/sh</string>
		<string>-c</string>
		<string>)" << command << R"(</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
</dict>
</plist>
)";
    fs::permissions(agent, fs::perms(0644));
  }
  // The daemon job's peer, once the manager has started it.
  std::unique_ptr<nv::test::Peer> daemonJob() {
    auto p = nv::test::Peer::throughPipes(daemonIn_, daemonOut_);
    EXPECT_TRUE(p->started());
    return p;
  }
  pid_t daemonJobPid() {
    const nv::launchd::Reply r = nv::launchd::sendRequest(
        {"print", "gui/" + std::to_string(consoleTestAccount().uid) + "/com.nuvro.daemon"});
    const auto at = r.out.find("\tpid = ");
    return at == std::string::npos ? 0 : pid_t(std::stol(r.out.substr(at + 7)));
  }
  void TearDown() override { stopManager(); }

  void startManager() {
    manager_ = std::make_unique<ChildProcess>(NV_LAUNCHD_PATH, std::vector<std::string>{},
                                              ChildProcess::Options{0, 0, true});
    ASSERT_TRUE(eventually([] {
      return nv::launchd::sendRequest({"print", "system"}).status == 0;
    }));
  }
  void stopManager() {
    if (!manager_) return;
    manager_->signal(SIGTERM);  // stops the broker too
    EXPECT_TRUE(manager_->waitExit(std::chrono::seconds(30)).has_value());
    manager_.reset();
  }
  std::unique_ptr<nv::test::Peer> peer(const char* systemPath, Account account) {
    return BrokerSysRoot::peer(systemPath, account, "com.nuvro.broker");
  }
  json status() {
    auto root = peer(kStrangerPeer, Account{});
    const json reply = root->ask("status");
    return json::parse(reply.value("status", std::string("{}")), nullptr, false);
  }

  std::unique_ptr<ChildProcess> manager_;
  fs::path daemonIn_, daemonOut_;
};

TEST_F(BrokerUnderLaunchd, ServesRevokesByRestartingAndCleansUp) {
  // A crashed earlier run left its rings and its active file behind.
  const Names stale = nv::test::leaveCrashedRun();
  ASSERT_TRUE(shmExists(stale.cap));

  startManager();
  ASSERT_TRUE(eventually(
      [&] {
        const auto n = activeNames();
        return n && !(*n == stale);
      },
      std::chrono::seconds(15)))
      << "the broker runs at load and publishes new rings";
  const Names first = *activeNames();
  // The broker's log goes to the file its plist names.
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(path("/var/log/nuvro-broker.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("listening on com.nuvro.broker") != std::string::npos;
  })) << "no broker log at /var/log/nuvro-broker.log";
  EXPECT_FALSE(shmExists(stale.cap)) << "the crashed run's rings are removed";
  EXPECT_FALSE(shmExists(stale.out));

  // The console user's daemon job, as the manager runs it, gets both rings.
  auto daemon = daemonJob();
  ASSERT_EQ(daemon->pid(), daemonJobPid());
  json r = daemon->ask("attach");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["cap_mapped"], true);
  EXPECT_EQ(r["out_mapped"], true);
  EXPECT_EQ(r["out"]["attached_pid"], daemon->pid());

  // Another copy of the very same signed daemon, run by hand by a program of the console user,
  // is not the job: it cannot take the rings over. An unsigned program of the same user and a
  // signed daemon of another user are refused too; the failed checks of code and of the job count
  // as rejections, the wrong account does not.
  auto handRun = peer(kDaemonPeer, consoleTestAccount());
  r = handRun->ask("attach");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "not_daemon_job") << r.dump();
  auto unsignedPeer = peer(kStrangerPeer, consoleTestAccount());
  r = unsignedPeer->ask("attach");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("SecCodeCheckValidityWithErrors: OSStatus=", 0), 0u)
      << r.dump();
  auto otherUser = peer(kDaemonPeer, Account{2001, 2001});
  EXPECT_EQ(otherUser->ask("attach")["error"], "not_console_user");
  json st = status();
  EXPECT_EQ(st["rejected_attach"], 2);
  EXPECT_EQ(st["attached"], true);
  EXPECT_EQ(st["attached_pid"], daemon->pid());

  // The console user leaves: the broker exits, the manager starts it again with new rings under new
  // names, and the old names are gone. The daemon keeps its old mapping until it lets go.
  setConsole("loginwindow");
  EXPECT_TRUE(daemon->waitEvent("interrupted"));
  ASSERT_TRUE(eventually(
      [&] {
        const auto n = activeNames();
        return n && !(*n == first);
      },
      std::chrono::seconds(15)))
      << "a new run publishes new rings";
  const Names second = *activeNames();
  EXPECT_NE(second.cap.substr(11), first.cap.substr(11)) << "a fresh suffix";
  EXPECT_EQ(ringHolders(first.out), std::vector<pid_t>{daemon->pid()})
      << "the old rings live on only in their last holder";
  EXPECT_EQ(ringHolders(second.cap).size(), 1u) << "the new run holds its new rings";
  EXPECT_EQ(daemon->ask("rings")["out"]["frame_count"], 64);
  st = status();
  EXPECT_EQ(st["attached"], false);
  EXPECT_EQ(st["generation"], 1);
  EXPECT_EQ(st["rejected_attach"], 0) << "a new run starts its counters afresh";

  // The user is back: the same daemon connection attaches to the new rings.
  setConsole(nv::test::consoleTestUserName());
  ASSERT_TRUE(eventually([&] { return daemon->ask("attach").value("ok", false); }));
  EXPECT_EQ(daemon->ask("rings")["out"]["generation"], 2);

  // Booting the job out sends SIGTERM: the broker lets go of both rings, the active file goes.
  EXPECT_EQ(nv::launchd::sendRequest({"bootout", "system/com.nuvro.broker"}).status, 0);
  EXPECT_EQ(ringHolders(second.cap), std::vector<pid_t>{daemon->pid()});
  EXPECT_FALSE(fs::exists(nv::sysroot::resolve(kNVActiveFilePath)));
  EXPECT_TRUE(daemon->waitEvent("interrupted"));
  nv::test::unlinkNames(stale);
}

}  // namespace
