// The daemon client's connection rules over the real transport: a scripted daemon listening on
// the Mach service's socket in a temporary system root, the client's back-off measured on a
// manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "App/Model/DaemonClient.h"
#include "Daemon/xpc_binding.h"
#include "Platform/Xpc/ObjectListener.h"
#include "eventually.h"
#include "temp_sysroot.h"

namespace nv::app {
namespace {

using namespace std::chrono_literals;
constexpr const char* kService = "com.nuvro.daemon";

using nv::test::eventually;

// Answers as a test scripts it; held replies stay unanswered until the daemon goes.
class ScriptedDaemon final : public NuvroDaemonXPC {
 public:
  std::atomic<int64_t> version{kNuvroDaemonXPCVersion};
  std::atomic<bool> holdRelays{false};
  std::atomic<int> statusCalls{0};
  std::atomic<bool> holdStatus{false};  // status replies wait in heldStatus for the test
  std::atomic<bool> dropDiagnostics{false};  // the diagnostics reply is dropped unanswered
  std::mutex mutex;
  std::vector<std::string> commands;
  std::vector<IntegerReply> held;
  std::vector<StringReply> heldStatus;  // guarded by mutex

  void getStatus(StringReply reply) override {
    if (holdStatus) {
      std::lock_guard lock(mutex);
      heldStatus.push_back(std::move(reply));
    } else {
      reply(kIdleStatus);
    }
    ++statusCalls;
  }
  static constexpr const char* kIdleStatus = R"({"state":"Idle","attached":true})";
  void setInferenceEnabled(bool e, int64_t, IntegerReply r) override {
    note(std::string("master ") + (e ? "1" : "0"), r);
  }
  void setStrengthDb(double db, int64_t, IntegerReply r) override {
    note("strength " + std::to_string(int(db)), r);
  }
  void runDiagnostics(int64_t, StringReply reply) override {
    if (dropDiagnostics) return;
    reply(R"({"schema":"nuvro.diagnostics/1"})");
  }
  void runABPreview(int64_t, ABReply reply) override {
    reply(std::vector<uint8_t>{1, 2}, std::nullopt, "{}");
  }
  void stopABPreview(bool, int64_t, IntegerReply r) override { note("stopab", r); }
  void setInputDeviceUID(std::string uid, int64_t, IntegerReply r) override {
    note("input " + uid, r);
  }
  void setTelemetryEnabled(bool e, int64_t, IntegerReply r) override {
    note(std::string("consent ") + (e ? "1" : "0"), r);
  }
  void prepareForBrokerRestart(int64_t, IntegerReply r) override { relay(r); }
  void resumeAfterBrokerRestart(int64_t, IntegerReply r) override { relay(r); }

  size_t commandCount() {
    std::lock_guard lock(mutex);
    return commands.size();
  }

 private:
  void note(std::string command, const IntegerReply& reply) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(std::move(command));
    }
    reply(version.load());
  }
  void relay(const IntegerReply& reply) {
    if (holdRelays) {
      std::lock_guard lock(mutex);
      held.push_back(reply);
      return;
    }
    reply(version.load());
  }
};

class Accepting final : public xpc::ListenerDelegate {
 public:
  explicit Accepting(std::shared_ptr<ScriptedDaemon> daemon) : daemon_(std::move(daemon)) {}
  bool shouldAcceptNewConnection(
      const std::shared_ptr<xpc::ObjectConnection>& connection) override {
    connection->setExportedInterface(daemon::nuvroDaemonInterface());
    connection->setExportedObject(daemon::exportNuvroDaemon(daemon_));
    // The count outlives this delegate: a connection may end after the test let it go.
    connection->setInvalidationHandler([count = ended_] { ++*count; });
    {
      // Counted before it serves: a client may see its replies as soon as it resumes.
      std::lock_guard lock(mutex_);
      accepted_.push_back(connection);
    }
    connection->resume();
    return true;
  }
  // Accepted connections over (ended here, or their client left).
  int ended() const { return ended_->load(); }

  // Ends every accepted connection: the clients see the daemon go away.
  void dropAll() {
    std::lock_guard lock(mutex_);
    for (auto& c : accepted_) c->invalidate();
    accepted_.clear();
  }
  // Ends only the connection accepted first.
  void dropFirst() {
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(accepted_.empty());
    accepted_.front()->invalidate();
    accepted_.erase(accepted_.begin());
  }
  size_t acceptedCount() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }

 private:
  std::shared_ptr<ScriptedDaemon> daemon_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<xpc::ObjectConnection>> accepted_;
  std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
};

class DaemonClientTest : public nv::test::SysRootTest {
 protected:
  void TearDown() override {
    if (delegate_) delegate_->dropAll();
    if (listener_) listener_->invalidate();
  }
  void startDaemon() {
    std::string error;
    // The default domain is where the client of this user looks first (root: the system domain).
    listener_ = xpc::ObjectListener::forService(kService, std::nullopt, &error);
    ASSERT_TRUE(listener_) << error;
    delegate_ = std::make_shared<Accepting>(daemon);
    listener_->setDelegate(delegate_);
    listener_->resume();
  }
  std::shared_ptr<DaemonClient> makeClient() {
    auto client = DaemonClient::create(kService, clock);
    client->onConnect = [this] { ++connects; };
    client->onInterrupted = [this] { ++interruptions; };
    client->onStatus = [this](std::string json) {
      std::lock_guard lock(mutex);
      statuses.push_back(std::move(json));
    };
    client->onVersionMismatch = [this](int64_t v) {
      std::lock_guard lock(mutex);
      mismatches.push_back(v);
    };
    return client;
  }
  int64_t generation(DaemonClient& client) {
    int64_t g = 0;
    client.queue()->sync([&] { g = client.connectionGeneration(); });
    return g;
  }
  bool connected(DaemonClient& client) {
    bool c = false;
    client.queue()->sync([&] { c = client.connected(); });
    return c;
  }
  std::vector<int64_t> versionsSeen() {
    std::lock_guard lock(mutex);
    return mismatches;
  }
  size_t statusCount() {
    std::lock_guard lock(mutex);
    return statuses.size();
  }

  dispatch::ManualClock clock;
  std::shared_ptr<ScriptedDaemon> daemon = std::make_shared<ScriptedDaemon>();
  std::shared_ptr<xpc::ObjectListener> listener_;
  std::shared_ptr<Accepting> delegate_;
  std::atomic<int> connects{0}, interruptions{0};
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::vector<int64_t> mismatches;  // guarded by mutex
};

TEST(ReconnectRuleTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> last;
    double now;
    bool force, expected;
  };
  const Case cases[] = {
      {std::nullopt, 0, false, true}, {10.0, 11.9, false, false}, {10.0, 12.0, false, true},
      {10.0, 10.5, true, true},       {10.0, nan, false, false},  {nan, 12.0, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldAttemptReconnect(c.last, c.now, 2.0, c.force), c.expected) << c.now;
  }
}

TEST_F(DaemonClientTest, AbsentDaemonIsRetriedOnlyAfterTheBackoff) {
  auto client = makeClient();
  client->poll();
  EXPECT_EQ(generation(*client), 1);
  ASSERT_TRUE(eventually([&] { return !connected(*client); }))
      << "the missing service drops the connection";
  clock.advance(1900ms);
  client->poll();
  client->setStrengthDb(3);
  EXPECT_EQ(generation(*client), 1) << "inside the back-off nothing is sent";
  startDaemon();
  clock.advance(100ms);
  client->poll();
  EXPECT_EQ(generation(*client), 2);
  EXPECT_EQ(connects.load(), 2);
  ASSERT_TRUE(eventually([&] { return statusCount() == 1; }));
  EXPECT_EQ(statuses[0], R"({"state":"Idle","attached":true})");
  EXPECT_EQ(daemon->commandCount(), 0u) << "a dropped command is not queued for later";
}

TEST_F(DaemonClientTest, CommandRepliesAreCheckedForTheVersion) {
  startDaemon();
  auto client = makeClient();
  client->start();
  client->setStrengthDb(20);
  client->setInferenceEnabled(false);
  ASSERT_TRUE(eventually([&] { return daemon->commandCount() == 2; }));
  client->queue()->sync([] {});
  daemon->version = 11;
  client->setStrengthDb(21);
  ASSERT_TRUE(eventually([&] { return !versionsSeen().empty(); }));
  EXPECT_EQ(versionsSeen(), (std::vector<int64_t>{11}));
  EXPECT_EQ(connects.load(), 1);
}

TEST_F(DaemonClientTest, RequestCallsCompleteOnceAlsoWithoutADaemon) {
  auto client = makeClient();
  client->poll();  // starts the back-off window
  ASSERT_TRUE(eventually([&] { return !connected(*client); }));
  std::atomic<int> diag{0}, takes{0};
  std::string diagText = "x", meta;
  NuvroBytes raw{{9}};
  client->runDiagnostics([&](std::string text) {
    diagText = text;
    ++diag;
  });
  client->runABPreview([&](NuvroBytes r, NuvroBytes, std::string m) {
    raw = std::move(r);
    meta = m;
    ++takes;
  });
  ASSERT_TRUE(eventually([&] { return diag == 1 && takes == 1; }));
  EXPECT_GE(generation(*client), 2) << "forced attempts ignore the back-off";
  EXPECT_EQ(diagText, "");
  EXPECT_FALSE(raw.has_value());
  EXPECT_EQ(meta, kUnreachableABPreviewMeta);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(diag.load(), 1);
  EXPECT_EQ(takes.load(), 1);

  startDaemon();
  std::atomic<int> answered{0};
  client->runABPreview([&](NuvroBytes r, NuvroBytes p, std::string m) {
    EXPECT_EQ(r, (NuvroBytes{{1, 2}}));
    EXPECT_FALSE(p.has_value());
    EXPECT_EQ(m, "{}");
    ++answered;
  });
  ASSERT_TRUE(eventually([&] { return answered == 1; }));
}

TEST_F(DaemonClientTest, InterruptionRetriesOnceAfterTheBackoffAndCallsBack) {
  startDaemon();
  auto client = makeClient();
  client->start();
  client->poll();
  ASSERT_TRUE(eventually([&] { return statusCount() == 1; }));
  delegate_->dropAll();
  ASSERT_TRUE(eventually([&] { return interruptions == 1; }));
  EXPECT_FALSE(connected(*client)) << "dropped before the callback";
  const int64_t before = generation(*client);
  EXPECT_EQ(connects.load(), 1) << "inside the back-off: no immediate attempt";
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return connects == 2; })) << "one delayed attempt";
  EXPECT_EQ(generation(*client), before + 1);
}

// The process may end while a retry waits: a client released meanwhile leaves no alarm behind
// whose work would run during the process's exit.
TEST_F(DaemonClientTest, ReleasedClientCancelsItsPendingRetry) {
  startDaemon();
  auto client = makeClient();
  client->poll();
  ASSERT_TRUE(eventually([&] { return statusCount() == 1; }));
  delegate_->dropAll();
  ASSERT_TRUE(eventually([&] { return interruptions == 1; }));
  const std::shared_ptr<dispatch::Queue> queue = client->queue();
  queue->sync([] {});  // the interruption's work has let go of the client
  ASSERT_EQ(clock.pendingAlarms(), 1u) << "the retry waits out the back-off";
  std::weak_ptr<DaemonClient> weak = client;
  client.reset();
  ASSERT_TRUE(weak.expired());
  EXPECT_EQ(clock.pendingAlarms(), 0u);
}

TEST_F(DaemonClientTest, BrokerRestartRelayCompletesWithinTheFallback) {
  startDaemon();
  auto client = makeClient();
  client->start();
  daemon->holdRelays = true;
  std::atomic<int> prepared{0};
  client->prepareForBrokerRestart([&] { ++prepared; });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(daemon->mutex);
    return daemon->held.size() == 1;
  }));
  EXPECT_EQ(prepared.load(), 0);
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return prepared == 1; }));
  {
    std::lock_guard lock(daemon->mutex);
    daemon->held[0](kNuvroDaemonXPCVersion);  // the late reply
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(prepared.load(), 1);

  // resume never reports a version; prepare does.
  daemon->holdRelays = false;
  daemon->version = 11;
  std::atomic<int> resumed{0};
  client->resumeAfterBrokerRestart([&] { ++resumed; });
  ASSERT_TRUE(eventually([&] { return resumed == 1; }));
  EXPECT_TRUE(versionsSeen().empty());
  client->prepareForBrokerRestart([&] { ++prepared; });
  ASSERT_TRUE(eventually([&] { return prepared == 2; }));
  EXPECT_EQ(versionsSeen(), (std::vector<int64_t>{11}));
}

TEST_F(DaemonClientTest, StatusReplyAfterTheClientIsGoneIsDiscarded) {
  startDaemon();
  daemon->holdStatus = true;
  auto client = makeClient();
  client->poll();
  ASSERT_TRUE(eventually([&] { return daemon->statusCalls == 1; }));
  std::weak_ptr<DaemonClient> weak = client;
  client.reset();
  EXPECT_TRUE(weak.expired()) << "the status call in flight keeps the client alive";
  NuvroDaemonXPC::StringReply reply;
  {
    std::lock_guard lock(daemon->mutex);
    ASSERT_EQ(daemon->heldStatus.size(), 1u);
    reply = daemon->heldStatus[0];
  }
  reply(ScriptedDaemon::kIdleStatus);  // answered only now, to a client that is gone
  // The daemon sees the client's connection end; a delivery would have come before that.
  ASSERT_TRUE(eventually([&] { return delegate_->ended() == 1; }));
  EXPECT_EQ(statusCount(), 0u);
}

TEST_F(DaemonClientTest, AnOldConnectionsLateInterruptionKeepsTheNewerConnection) {
  startDaemon();
  auto client = makeClient();
  client->start();
  client->poll();
  ASSERT_TRUE(eventually([&] { return statusCount() == 1; }));
  // A dropped reply ends the client's use of its first connection without ending it: the
  // daemon still holds it.
  daemon->dropDiagnostics = true;
  std::atomic<int> diagnosed{0};
  client->runDiagnostics([&](std::string) { ++diagnosed; });
  ASSERT_TRUE(eventually([&] { return diagnosed == 1; }));
  ASSERT_TRUE(eventually([&] { return !connected(*client); }));
  EXPECT_EQ(generation(*client), 1);
  // Past the back-off, the next poll makes the second connection.
  clock.advance(2s);
  client->poll();
  ASSERT_TRUE(eventually([&] { return statusCount() == 2; }));
  ASSERT_EQ(delegate_->acceptedCount(), 2u);
  EXPECT_EQ(generation(*client), 2);
  // Only now the first connection's peer goes: its handler runs after the newer one exists.
  delegate_->dropFirst();
  ASSERT_TRUE(eventually([&] { return interruptions == 1; }));
  EXPECT_TRUE(connected(*client)) << "the old connection's handler dropped the newer one";
  EXPECT_EQ(generation(*client), 2);
  EXPECT_EQ(connects.load(), 2);
  client->poll();
  ASSERT_TRUE(eventually([&] { return statusCount() == 3; })) << "the newer connection serves";
  EXPECT_EQ(delegate_->acceptedCount(), 1u) << "no connection made after the interruption";
}

}  // namespace
}  // namespace nv::app
