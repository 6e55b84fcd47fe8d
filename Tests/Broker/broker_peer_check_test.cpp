// The broker hands rings only to the console user's signed daemon, judged at the sender of each
// request and by what may have been slipped into it: programs that hide behind the signed daemon,
// a traced daemon and a daemon with a preloaded library get none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Broker/broker_service.h"
#include "Platform/Xpc/service_path.h"
#include "broker_fixture.h"

namespace {

namespace fs = std::filesystem;
using nv::test::ChildProcess;

class BrokerPeerCheck : public nv::test::BrokerSysRoot {
 protected:
  void SetUp() override {
    BrokerSysRoot::SetUp();
    broker_ = std::make_unique<ChildProcess>(NV_BROKER_PATH, std::vector<std::string>{},
                                             ChildProcess::Options{0, 0, true});
    ASSERT_TRUE(broker_->waitForStderr("listening on com.nuvro.broker"));
  }
  void TearDown() override {
    if (broker_) broker_->terminate();
  }
  std::unique_ptr<ChildProcess> broker_;
};

// Ways of borrowing the signed daemon's identity, each by a real program of the console user.
// Every one of them got the rings (or the daemon's memory) while the check trusted a list of the
// processes holding the socket and the daemon's file was readable.
TEST_F(BrokerPeerCheck, NoProgramGetsTheRingsByHidingBehindTheSignedDaemon) {
  const fs::path attacker = path("/usr/local/bin/attacker");
  fs::copy_file(NV_BROKER_ATTACKER_PATH, attacker, fs::copy_options::overwrite_existing);
  const nv::test::Account console = nv::test::consoleTestAccount();
  const fs::path socket = nv::xpc::servicePath(kNVBrokerServiceName, nv::xpc::Domain::system());
  struct Row {
    const char* mode;
    const char* verdictKey;  // the attacker's line that says what it got
  };
  const Row rows[] = {
      // (a) a thread with a descriptor table of its own asks while the daemon holds the socket
      {"hidden-thread", "descriptors"},
      // (b) the asker's only descriptor is in flight while the broker looks
      {"in-flight", "descriptors"},
      // (c) the daemon's memory opened at its exec, before it can protect itself
      {"exec-stop", "mem_open"},
  };
  for (const Row& row : rows) {
    ChildProcess trick(attacker,
                       {row.mode, socket.string(), path(kDaemonPeer).string(),
                        kNVBrokerServiceName},
                       ChildProcess::Options{console.uid, console.gid, false});
    ASSERT_GT(trick.pid(), 0) << row.mode;
    // The signed program announces itself too; the verdict is the attacker's own line.
    nlohmann::json verdict;
    for (int i = 0; i < 4 && !verdict.contains(row.verdictKey); ++i) {
      std::optional<std::string> line = trick.readLine();
      ASSERT_TRUE(line) << row.mode;
      verdict = nlohmann::json::parse(*line, nullptr, false);
    }
    ASSERT_TRUE(verdict.contains(row.verdictKey)) << row.mode << ": " << verdict.dump();
    if (verdict.contains("descriptors")) {
      EXPECT_EQ(verdict["descriptors"], 0) << row.mode << ": " << verdict.dump();
      EXPECT_EQ(verdict["ok"], false) << row.mode << ": " << verdict.dump();
    } else {
      EXPECT_EQ(verdict["mem_open"], false) << row.mode;
    }
    trick.terminate();
  }
}

TEST_F(BrokerPeerCheck, ATracedOrPreloadedDaemonGetsNoRings) {
  const nv::test::Account console = nv::test::consoleTestAccount();
  struct Row {
    const char* name;
    const char* preload;  // LD_PRELOAD for the daemon, or null
    bool trace;
    bool rings;
  };
  const Row rows[] = {
      {"traced", nullptr, true, false},
      {"with a preloaded library", "libm.so.6", false, false},
      {"as it should be", nullptr, false, true},
  };
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = asan != nullptr ? asan : "";
  for (const Row& row : rows) {
    if (row.preload != nullptr) {
      setenv("LD_PRELOAD", row.preload, 1);
      // A sanitized peer would refuse to start with a library loaded ahead of its runtime. It
      // reads that option from /proc/self/environ, which a program nobody may read (never
      // dumpable) cannot: the preloaded row, which is not about the file's mode, runs it readable.
      setenv("ASAN_OPTIONS", (asanOptions + ":verify_asan_link_order=0").c_str(), 1);
      if (asan != nullptr) {
        ASSERT_EQ(chmod(path(kDaemonPeer).c_str(), 0755), 0);
      }
    }
    auto daemon = peer(kDaemonPeer, console, kNVBrokerServiceName);
    unsetenv("LD_PRELOAD");
    if (asan != nullptr) {
      setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
    ASSERT_TRUE(daemon->started()) << row.name;
    if (row.trace) {
      ASSERT_EQ(ptrace(PTRACE_SEIZE, daemon->pid(), nullptr, nullptr), 0) << row.name;
    }
    const nlohmann::json reply = daemon->ask("attach");
    EXPECT_EQ(reply["ok"], row.rings) << row.name << ": " << reply.dump();
    EXPECT_EQ(reply["has_cap"], row.rings) << row.name;
    EXPECT_EQ(reply["has_out"], row.rings) << row.name;
    if (row.trace) ptrace(PTRACE_DETACH, daemon->pid(), nullptr, nullptr);
    daemon->quit();
  }
}

}  // namespace
