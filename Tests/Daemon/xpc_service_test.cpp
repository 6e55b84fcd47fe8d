// The daemon's service over the real transport: a listener on a socket in a temporary system
// root, the controller on fakes of the audio path, and this test process as the client, signed
// as the app with the test's own trusted PKI (or with its signature removed, as a stranger).
#include "Daemon/XPCService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "Daemon/xpc_binding.h"
#include "Platform/CodeSign/settings.h"
#include "Platform/CodeSign/signature.h"
#include "Platform/Log/log.h"
#include "temp_sysroot.h"
#include "controller_fakes.h"
#include "test_pki.h"

namespace nv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each case its own listener, service and controller. Client and daemon side live in this
// one process, so the signature of the running executable decides whether a connection from
// connect() is served. Cases that need a stranger change that signature after SetUp and before
// they connect.
class XPCServiceTest : public ::nv::test::SysRootTest {
 protected:
  void SetUp() override {
    pki.trust();
    // Every case signs this same executable: one at a time.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    // The lock is held until TearDown closes the descriptor. The kernel also drops it when the
    // process dies, so a crashed case cannot block the next one, and O_CLOEXEC keeps an executed
    // child from holding it on.
    lock_ = open((exe.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(flock(lock_, LOCK_EX), 0);
    std::string error;
    ASSERT_TRUE(codesign::signFile(exe, "com.nuvro.app", pki.developer(), &error)) << error;
    // Kept so that a case can delete the signature and become an unsigned client.
    signature_ = codesign::signaturePathFor(exe);

    controller = DaemonController::create(fakes.ports(clock));
    service = XPCService::create(controller, codesign::settings::appRequirement());
    socket_ = sys.base() / "daemon.sock";
    std::string listenError;
    listener = xpc::ObjectListener::forPath(socket_, &listenError);
    ASSERT_TRUE(listener) << listenError;
    // The delegate is set before resume() so that no connection can arrive while the listener has
    // none.
    listener->setDelegate(service);
    listener->resume();
  }
  // Also runs when an ASSERT ended SetUp early, hence the null and sign checks. Connections and
  // listener go before the controller, so these clients cannot send calls to one that is shut
  // down. The lock goes last because the signature belongs to this case until then.
  void TearDown() override {
    for (auto& c : connections_) c->invalidate();
    if (listener) listener->invalidate();
    if (controller) controller->shutdown();
    if (lock_ >= 0) close(lock_);
  }

  // A client proxy on a new connection; failures of its calls are counted.
  std::shared_ptr<NuvroDaemonProxy> connect() {
    auto connection = xpc::ObjectConnection::connectToPath(socket_);
    connection->setRemoteInterface(nuvroDaemonInterface());
    connection->resume();
    connections_.push_back(connection);
    return std::make_shared<NuvroDaemonProxy>(connection->remoteProxy([this](const xpc::CallError&) {
      failures_.fetch_add(1);
    }));
  }
  // Takes the future by value because get() uses it up; a caller with a named future has to move
  // it in.
  template <typename T>
  static T wait(std::future<T> f) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  // Turns a call with an asynchronous reply into a blocking one. A std::promise cannot be copied,
  // so the reply holds it through a shared pointer, which also keeps it alive for as long as the
  // reply exists. A second reply to the same call would make set_value throw.
  int64_t integer(const std::function<void(NuvroDaemonXPC::IntegerReply)>& call) {
    auto p = std::make_shared<std::promise<int64_t>>();
    call([p](int64_t v) { p->set_value(v); });
    return wait(p->get_future());
  }
  std::string text(const std::function<void(NuvroDaemonXPC::StringReply)>& call) {
    auto p = std::make_shared<std::promise<std::string>>();
    call([p](std::string v) { p->set_value(std::move(v)); });
    return wait(p->get_future());
  }
  // A reply that is not valid JSON makes parse throw, which fails the case.
  nlohmann::json status(NuvroDaemonProxy& client) {
    return nlohmann::json::parse(text([&](auto r) { client.getStatus(r); }));
  }
  // Brings the controller to its running state. The empty block passed to sync() returns only
  // after the work queued before it, so the case starts from a settled controller.
  void attach() {
    controller->setConsoleActive(true);
    controller->start();
    controller->queue()->sync([] {});
  }

  log::MemorySink sink{true};
  codesign::test::TestPki pki;
  dispatch::ManualClock clock;
  // The references below are short names for parts of fakes, which is declared first so that it
  // exists when they bind. Members are destroyed in reverse order, so it also outlives the
  // controller and service that use it.
  test::FakeAudioPath fakes;
  test::CallLog& calls = fakes.calls;
  test::FakeBroker& broker = fakes.broker;
  test::FakeDevices& devices = fakes.devices;
  test::FakeEngine& engine = fakes.engine;
  test::FakeModels& models = fakes.models;
  test::FakeAB& ab = fakes.ab;
  std::shared_ptr<DaemonController> controller;
  std::shared_ptr<XPCService> service;
  std::shared_ptr<xpc::ObjectListener> listener;
  fs::path signature_;
  // Atomic because the test thread polls it while the connection's error handler may be raising it
  // on another thread.
  std::atomic<int> failures_{0};

 private:
  int lock_ = -1;
  fs::path socket_;
  std::vector<std::shared_ptr<xpc::ObjectConnection>> connections_;
};

TEST_F(XPCServiceTest, StatusBeforeTheFirstEvaluationIsTheInitialDocument) {
  auto client = connect();
  // attach() was not called, so this is the state the controller was created with. Comparing the
  // raw text pins key order and spacing too.
  EXPECT_EQ(text([&](auto r) { client->getStatus(r); }),
            R"({"state":"Suspended","attached":false,"external_clients":0})");
}

TEST_F(XPCServiceTest, CommandsOfAnotherVersionAreAnsweredWith12AndNotApplied) {
  attach();
  auto client = connect();
  for (int64_t version : {11, 13}) {
    // The answer is the daemon's own version, not the one sent, so a client that sent 11 or 13 can
    // tell what the daemon speaks.
    EXPECT_EQ(integer([&](auto r) { client->setStrengthDb(20.0, version, r); }), 12);
    EXPECT_EQ(integer([&](auto r) { client->setInferenceEnabled(false, version, r); }), 12);
    EXPECT_EQ(integer([&](auto r) { client->setInputDeviceUID("x", version, r); }), 12);
    EXPECT_EQ(integer([&](auto r) { client->setTelemetryEnabled(true, version, r); }), 12);
    EXPECT_EQ(integer([&](auto r) { client->prepareForBrokerRestart(version, r); }), 12);
    EXPECT_EQ(integer([&](auto r) { client->resumeAfterBrokerRestart(version, r); }), 12);
    EXPECT_EQ(integer([&](auto r) { client->stopABPreview(true, version, r); }), 12);
  }
  // The replies do not tell whether a command was queued. Draining the queue first makes a wrongly
  // accepted command show up in the checks below instead of taking effect after them.
  controller->queue()->sync([] {});
  EXPECT_TRUE(engine.limits.empty());
  EXPECT_FALSE(calls.contains("dsp.inference 1 off"));
  EXPECT_FALSE(calls.contains("input.preferred x"));
  EXPECT_FALSE(calls.contains("telemetry.start"));
  EXPECT_FALSE(controller->observe().quiescing);
}

TEST_F(XPCServiceTest, MatchingCommandsReachTheControllerInOrder) {
  attach();
  auto client = connect();
  EXPECT_EQ(integer([&](auto r) { client->setStrengthDb(40.0, 12, r); }), 12);
  EXPECT_EQ(integer([&](auto r) { client->setTelemetryEnabled(true, 12, r); }), 12);
  EXPECT_EQ(integer([&](auto r) { client->setInputDeviceUID("usb", 12, r); }), 12);
  EXPECT_EQ(integer([&](auto r) { client->prepareForBrokerRestart(12, r); }), 12);
  controller->queue()->sync([] {});
  // The requested 40 reaches the engine once, as 36, and the adjusted value is what the status
  // reports after the restart.
  EXPECT_EQ(engine.limits, std::vector<double>{36.0});
  EXPECT_TRUE(calls.contains("telemetry.start"));
  EXPECT_TRUE(calls.contains("input.preferred usb"));
  EXPECT_TRUE(controller->observe().quiescing);
  EXPECT_EQ(integer([&](auto r) { client->resumeAfterBrokerRestart(12, r); }), 12);
  controller->queue()->sync([] {});
  EXPECT_TRUE(controller->observe().attached);
  EXPECT_EQ(status(*client)["dsp_attn_limit_db"], 36.0);  // kept across the restart
}

TEST_F(XPCServiceTest, WrongVersionDiagnosticsAndTakeAnswerAtOnceWithoutWork) {
  auto client = connect();
  // Each refusal takes the form its reply type allows: an empty string for diagnostics, and for a
  // take two null blocks with the failure JSON.
  EXPECT_EQ(text([&](auto r) { client->runDiagnostics(11, r); }), "");
  auto p = std::make_shared<std::promise<std::tuple<NuvroBytes, NuvroBytes, std::string>>>();
  client->runABPreview(13, [p](NuvroBytes a, NuvroBytes b, std::string m) {
    p->set_value({std::move(a), std::move(b), std::move(m)});
  });
  auto [raw, processed, meta] = wait(p->get_future());
  EXPECT_FALSE(raw || processed);
  EXPECT_EQ(meta, R"({"schema":"nuvro.abpreview/1","ok":false,"error":"version_mismatch"})");
  EXPECT_EQ(meta.size(), 68u);
  EXPECT_FALSE(calls.contains("ab.run"));
  EXPECT_FALSE(calls.contains("ab.warmup /models/base.onnx"));
}

TEST_F(XPCServiceTest, DiagnosticsAndATakeTravelWholeOverTheTransport) {
  attach();
  auto client = connect();
  const auto report = nlohmann::json::parse(text([&](auto r) { client->runDiagnostics(12, r); }));
  EXPECT_EQ(report["schema"], "nuvro.diagnostics/1");
  EXPECT_EQ(report["checks"].size(), 5u);
  auto p = std::make_shared<std::promise<std::tuple<NuvroBytes, NuvroBytes, std::string>>>();
  client->runABPreview(12, [p](NuvroBytes a, NuvroBytes b, std::string m) {
    p->set_value({std::move(a), std::move(b), std::move(m)});
  });
  auto [raw, processed, meta] = wait(p->get_future());
  ASSERT_TRUE(raw && processed);
  EXPECT_EQ(raw->size(), 3840u);
  float sample = 0;
  // In a block of 3840 bytes the last of 960 floats starts at 959 * 4 = 3836, so reading it shows
  // that the data arrived to its end. memcpy is used because a byte buffer does not promise the
  // alignment of a float.
  std::memcpy(&sample, processed->data() + 3836, 4);
  EXPECT_EQ(sample, 0.25f);
  EXPECT_EQ(nlohmann::json::parse(meta)["ok"], true);
}

TEST_F(XPCServiceTest, AWrongVersionStopLeavesARunningTakeAlone) {
  // The take must stay open until a stop ends it; one that finished by itself would make the
  // timeout check below meaningless.
  ab.immediate = false;
  auto client = connect();
  auto p = std::make_shared<std::promise<std::string>>();
  client->runABPreview(12, [p](NuvroBytes, NuvroBytes, std::string m) { p->set_value(m); });
  auto done = p->get_future();
  // This stop and the matching one below both answer 12, so the reply cannot tell them apart. The
  // still pending future shows that this one was not applied.
  EXPECT_EQ(integer([&](auto r) { client->stopABPreview(true, 11, r); }), 12);
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(integer([&](auto r) { client->stopABPreview(false, 12, r); }), 12);
  EXPECT_EQ(nlohmann::json::parse(wait(std::move(done)))["ok"], true);
}

TEST_F(XPCServiceTest, TwoConnectionsShareOneServiceAndSeeTheSameStatus) {
  attach();
  auto a = connect();
  auto b = connect();
  EXPECT_EQ(status(*a), status(*b));
  EXPECT_EQ(status(*a)["state"], "Idle");
}

TEST_F(XPCServiceTest, AnUnsignedClientIsRefused) {
  // SetUp has just signed this executable, so the signature has to go before the connection is
  // made.
  fs::remove(signature_);
  auto client = connect();
  client->getStatus([](std::string) { ADD_FAILURE() << "a refused client got an answer"; });
  // The refusal comes back as a call error, not as a reply. The loop polls for at most 200 * 10 ms
  // = 2 s and leaves at the first failure; one call must give exactly one.
  for (int i = 0; i < 200 && failures_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failures_, 1);
}

TEST_F(XPCServiceTest, AClientSignedByAnotherTeamIsRefused) {
  std::string error;
  // Replaces the signature from SetUp with one that has the same identifier and comes from the
  // same PKI, so the team is what differs.
  ASSERT_TRUE(codesign::signFile(fs::read_symlink("/proc/self/exe"), "com.nuvro.app",
                                 pki.developer("OTHERTEAM1"), &error))
      << error;
  auto client = connect();
  client->getStatus([](std::string) { ADD_FAILURE() << "a refused client got an answer"; });
  for (int i = 0; i < 200 && failures_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failures_, 1);
}

}  // namespace
}  // namespace nv::daemon
