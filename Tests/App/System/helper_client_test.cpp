// The helper client over the real object transport against a helper exported in the test: the
// choice of methods by the helper's version, what completes without sending, reconnection, and
// the administrator right's timing on a manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "App/System/NuvroOnce.h"
#include "App/System/XpcHelperClient.h"
#include "Helper/NuvroHelperXPC.h"
#include "Platform/Xpc/ObjectListener.h"
#include "broker_fixture.h"
#include "temp_sysroot.h"

namespace nv::app {
namespace {

using namespace std::chrono_literals;
using Bytes = NuvroHelperProtocol::Bytes;

// A helper that answers as told and records what reached it. Its older methods refuse as a
// helper of version 6 does.
class ScriptedHelper final : public NuvroHelperProtocol {
 public:
  std::mutex mutex;
  std::string pingReply = R"({"ok":true,"helper_version":6,"build_abi":1})";
  bool holdPings = false;
  std::vector<TextReply> heldPings;
  std::string authorizedReply = R"({"code":"ok","changed":["driver"]})";
  std::vector<std::string> calls;
  std::vector<Bytes> forms;
  int pings = 0;

  void ping(TextReply reply) override {
    std::unique_lock lock(mutex);
    ++pings;
    if (holdPings) {
      heldPings.push_back(std::move(reply));
      return;
    }
    const std::string text = pingReply;
    lock.unlock();
    reply(text);
  }
  void enumerateActiveGuiDomains(TextReply reply) override { reply(R"({"uids":[501]})"); }
  void prepareForRemoval(bool accept, TextReply reply) override {
    note(std::string("legacy-prepare ") + (accept ? "1" : "0"), {});
    reply(kNuvroUnauthorizedReplyJSON);
  }
  void removeAppBundle(std::string path, FlagReply reply) override {
    note("legacy-remove " + path, {});
    reply(false);
  }
  void finalizeRemoval() override { note("legacy-finalize", {}); }
  void installSystemPkg(std::string pkg, std::string manifest, bool accept,
                        TextReply reply) override {
    note("legacy-install " + pkg + " " + manifest + (accept ? " 1" : " 0"), {});
    reply(kNuvroUnauthorizedReplyJSON);
  }
  void prepareForRemoval(Bytes form, bool accept, TextReply reply) override {
    reply(note(std::string("prepare ") + (accept ? "1" : "0"), form));
  }
  void removeAppBundle(Bytes form, std::string path, FlagReply reply) override {
    note("remove " + path, form);
    reply(true);
  }
  void finalizeRemoval(Bytes form, FlagReply reply) override {
    note("finalize", form);
    reply(true);
  }
  void installSystemPkg(Bytes form, std::string pkg, std::string manifest, bool accept,
                        TextReply reply) override {
    reply(note("install " + pkg + " " + manifest + (accept ? " 1" : " 0"), form));
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  std::string note(std::string call, Bytes form) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    forms.push_back(std::move(form));
    return authorizedReply;
  }
};

class Accepting final : public xpc::ListenerDelegate {
 public:
  explicit Accepting(std::shared_ptr<ScriptedHelper> helper) : helper_(std::move(helper)) {}
  bool shouldAcceptNewConnection(const std::shared_ptr<xpc::ObjectConnection>& c) override {
    c->setExportedInterface(nuvroHelperInterface());
    c->setExportedObject(exportNuvroHelper(helper_));
    {
      // Counted before it serves: the client may see its replies as soon as it resumes.
      std::lock_guard lock(mutex);
      accepted.push_back(c);
    }
    c->resume();
    return true;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return accepted.size();
  }
  // The helper goes away (as after its idle exit): the client's connection is interrupted.
  void dropAll() {
    std::lock_guard lock(mutex);
    for (auto& c : accepted) c->invalidate();
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<xpc::ObjectConnection>> accepted;

 private:
  std::shared_ptr<ScriptedHelper> helper_;
};

// Grants or refuses as told; counts the dialogs it would have shown.
class CountingAuthorizer final : public AdminAuthorizer {
 public:
  std::atomic<int> dialogs{0};
  std::atomic<bool> grant{true};
  std::atomic<int> held{0};
  std::unique_ptr<AdminRight> acquire() override {
    const int n = ++dialogs;
    if (!grant) return nullptr;
    struct Right final : AdminRight {
      Right(int n, std::atomic<int>& count) : id(n), held(count) { ++held; }
      ~Right() override { --held; }
      std::optional<std::vector<uint8_t>> externalForm() override {
        return std::vector<uint8_t>(32, uint8_t(id));
      }
      int id;
      std::atomic<int>& held;
    };
    return std::make_unique<Right>(n, held);
  }
};

// The sockets this process has open, each as (descriptor, inode): a descriptor number reused
// for another socket is a different entry.
std::set<std::pair<int, ino_t>> openSockets() {
  std::set<std::pair<int, ino_t>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      out.emplace(std::stoi(e.path().filename().string()), st.st_ino);
    }
  }
  return out;
}

template <typename T>
std::optional<T> await(std::future<T>& f, std::chrono::milliseconds limit = 10s) {
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

class HelperClientTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override {
    socket = sys.base() / "helper.sock";
    listener = xpc::ObjectListener::forPath(socket);
    ASSERT_TRUE(listener);
    listener->setDelegate(accepting);
    listener->resume();
  }
  void TearDown() override {
    client.reset();
    listener->invalidate();
    accepting->dropAll();
  }

  std::shared_ptr<XpcHelperClient> makeClient(std::filesystem::path path = {}) {
    if (path.empty()) path = socket;
    XpcHelperClient::Options options;
    options.connect = [this, path] {
      auto connection = xpc::ObjectConnection::connectToPath(path);
      std::lock_guard lock(openedMutex);
      opened.push_back(connection);
      return connection;
    };
    options.authorizer = authorizer;
    options.clock = &clock;
    client = XpcHelperClient::create(options);
    return client;
  }

  std::optional<HelperAuthorization> authorize() {
    std::promise<HelperAuthorization> p;
    auto f = p.get_future();
    client->authorize([&p](HelperAuthorization a) { p.set_value(a); });
    return await(f);
  }
  std::optional<std::optional<std::string>> install() {
    std::promise<std::optional<std::string>> p;
    auto f = p.get_future();
    client->installSystemPkg("/p.pkg", "{}", true,
                             [&p](std::optional<std::string> r) { p.set_value(std::move(r)); });
    return await(f);
  }
  std::optional<std::optional<std::string>> prepare() {
    std::promise<std::optional<std::string>> p;
    auto f = p.get_future();
    client->prepareForRemoval(false,
                              [&p](std::optional<std::string> r) { p.set_value(std::move(r)); });
    return await(f);
  }
  std::optional<bool> remove() {
    std::promise<bool> p;
    auto f = p.get_future();
    client->removeAppBundle("/Applications/Nuvro.app", [&p](bool ok) { p.set_value(ok); });
    return await(f);
  }
  std::optional<bool> finalize() {
    std::promise<bool> p;
    auto f = p.get_future();
    client->finalizeRemoval([&p](bool ok) { p.set_value(ok); });
    return await(f);
  }
  // Whether the client's first connection is gone: the client let go of it and its invalidation
  // has run (a resumed connection lives until then).
  bool firstConnectionEnded() {
    std::lock_guard lock(openedMutex);
    return !opened.empty() && opened.front().expired();
  }
  // Moves the manual clock, then lets the client's queue run what fell due.
  void advance(double seconds) {
    clock.advance(
        std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)));
    client->queue()->sync([] {});
  }

  std::filesystem::path socket;
  std::shared_ptr<ScriptedHelper> helper = std::make_shared<ScriptedHelper>();
  std::shared_ptr<Accepting> accepting = std::make_shared<Accepting>(helper);
  std::shared_ptr<xpc::ObjectListener> listener;
  std::shared_ptr<CountingAuthorizer> authorizer = std::make_shared<CountingAuthorizer>();
  dispatch::ManualClock clock;
  std::shared_ptr<XpcHelperClient> client;
  std::mutex openedMutex;
  std::vector<std::weak_ptr<xpc::ObjectConnection>> opened;  // every connection the client made
};

const std::string kUnauthorized = kNuvroUnauthorizedReplyJSON;
// A completion that received no reply at all.
const std::optional<std::optional<std::string>> kNoReply{std::optional<std::string>()};

// The ping's answer decides between the older and the authorized methods; older helpers never
// cause a dialog; an unreadable version is probed again on the next call.
TEST_F(HelperClientTest, VersionChoosesTheMethods) {
  struct Case {
    const char* ping;
    bool authorized;
  };
  const Case cases[] = {
      {R"({"ok":true,"helper_version":5})", false},
      {"{}", false},
      {"not json", false},
      {R"({"ok":true,"helper_version":6,"build_abi":1})", true},
      {R"({"ok":true,"helper_version":7})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ping);
    {
      std::lock_guard lock(helper->mutex);
      helper->pingReply = c.ping;
      helper->calls.clear();
      helper->forms.clear();
      helper->pings = 0;
    }
    authorizer->dialogs = 0;
    makeClient();
    EXPECT_EQ(authorize(), HelperAuthorization::proceed);
    EXPECT_EQ(authorizer->dialogs, c.authorized ? 1 : 0);
    const auto reply = install();
    const auto prepared = prepare();
    const auto removed = remove();
    const auto finalized = finalize();
    if (c.authorized) {
      EXPECT_EQ(reply, std::optional<std::string>(helper->authorizedReply));
      EXPECT_EQ(helper->seen(),
                (std::vector<std::string>{"install /p.pkg {} 1", "prepare 0",
                                          "remove /Applications/Nuvro.app", "finalize"}));
      std::lock_guard lock(helper->mutex);
      for (const Bytes& form : helper->forms) EXPECT_EQ(form.size(), 32u);
      EXPECT_EQ(helper->pings, 1);  // learnt once for the connection
    } else {
      // The older methods, refused by this helper as a version-6 helper refuses them.
      EXPECT_EQ(reply, std::optional<std::string>(kUnauthorized));
      EXPECT_EQ(prepared, std::optional<std::string>(kUnauthorized));
      EXPECT_EQ(removed, false);
      EXPECT_EQ(finalized, true);  // one-way: sent is success
      // The one-way message reaches the helper in its own time.
      const std::vector<std::string> legacy{"legacy-install /p.pkg {} 1", "legacy-prepare 0",
                                            "legacy-remove /Applications/Nuvro.app",
                                            "legacy-finalize"};
      EXPECT_TRUE(nv::test::eventually([&] { return helper->seen() == legacy; }))
          << ::testing::PrintToString(helper->seen());
      std::lock_guard lock(helper->mutex);
      const bool learnt = std::string(c.ping).find("helper_version") != std::string::npos;
      EXPECT_EQ(helper->pings, learnt ? 1 : 5);
    }
  }
}

// Without a right, a version-6 helper is sent nothing: the client answers itself.
TEST_F(HelperClientTest, NoRightHeldSendsNothing) {
  makeClient();
  EXPECT_EQ(install(), std::optional<std::string>(kUnauthorized));
  EXPECT_EQ(prepare(), std::optional<std::string>(kUnauthorized));
  EXPECT_EQ(remove(), false);
  EXPECT_EQ(finalize(), false);
  EXPECT_TRUE(helper->seen().empty());
  EXPECT_EQ(authorizer->dialogs, 0);
}

// No helper at all: every operation fails, authorize lets the flow go on without a dialog.
TEST_F(HelperClientTest, UnreachableHelper) {
  makeClient(sys.base() / "nobody.sock");
  EXPECT_EQ(authorize(), HelperAuthorization::proceed);
  EXPECT_EQ(install(), kNoReply);
  EXPECT_EQ(prepare(), kNoReply);
  EXPECT_EQ(remove(), false);
  EXPECT_EQ(finalize(), false);
  std::promise<std::optional<std::string>> p;
  auto f = p.get_future();
  client->ping([&p](std::optional<std::string> r) { p.set_value(r); });
  EXPECT_EQ(await(f), kNoReply);
  EXPECT_EQ(authorizer->dialogs, 0);
}

// After the helper went away the next call opens a new connection and probes first.
TEST_F(HelperClientTest, InterruptionReconnectsAndProbesAgain) {
  makeClient();
  ASSERT_EQ(authorize(), HelperAuthorization::proceed);
  ASSERT_TRUE(install());
  accepting->dropAll();
  ASSERT_TRUE(nv::test::eventually([&] { return firstConnectionEnded(); }));
  EXPECT_EQ(install(), std::optional<std::string>(helper->authorizedReply));
  EXPECT_EQ(accepting->count(), 2u);
  std::lock_guard lock(helper->mutex);
  EXPECT_EQ(helper->pings, 2);
}

// A late invalidation of the old connection leaves the new one in place.
TEST_F(HelperClientTest, LateInvalidationOfAnOldConnectionKeepsTheCurrentOne) {
  const std::set<std::pair<int, ino_t>> before = openSockets();
  makeClient();
  ASSERT_EQ(authorize(), HelperAuthorization::proceed);
  std::set<std::pair<int, ino_t>> ends;  // both ends of the client's connection
  std::ranges::set_difference(openSockets(), before, std::inserter(ends, ends.end()));
  ASSERT_FALSE(ends.empty());
  // Hold the client's queue so the old connection's drop and the next call wait behind it.
  std::promise<void> gate;
  auto gateOpen = gate.get_future().share();
  client->queue()->async([gateOpen] { gateOpen.wait(); });
  accepting->dropAll();
  // The interruption's drop is queued once the client has let go of its end of the socket and
  // the old connection's queue has run the interruption handler, which the client's core
  // posted in the step that let go.
  ASSERT_TRUE(nv::test::eventually([&] {
    const std::set<std::pair<int, ino_t>> now = openSockets();
    return std::ranges::none_of(ends, [&](const auto& e) { return now.count(e) != 0; });
  }));
  {
    std::shared_ptr<xpc::ObjectConnection> old;
    {
      std::lock_guard lock(openedMutex);
      old = opened.front().lock();
    }
    ASSERT_TRUE(old);
    (void)old->processIdentifier();  // waits out the step that closed the socket
    old->queue()->sync([] {});
  }
  std::promise<std::optional<std::string>> first;
  auto firstDone = first.get_future();
  client->installSystemPkg("/p.pkg", "{}", true,
                           [&first](std::optional<std::string> r) { first.set_value(r); });
  gate.set_value();
  const auto firstReply = await(firstDone);
  ASSERT_TRUE(firstReply);
  EXPECT_EQ(*firstReply, std::optional<std::string>(helper->authorizedReply))
      << "the call after the drop goes over a new connection";
  // The old connection's invalidation arrives late; its drop, queued then, runs before the sync.
  ASSERT_TRUE(nv::test::eventually([&] { return firstConnectionEnded(); }));
  client->queue()->sync([] {});
  EXPECT_TRUE(install());
  EXPECT_EQ(accepting->count(), 2u);  // the second connection was kept
}

// The administrator right over time: reuse within 120 s, a new dialog after, release at 240 s,
// refusal, and release on an "unauthorized" reply.
TEST_F(HelperClientTest, AdministratorRightTiming) {
  makeClient();
  struct Step {
    const char* what;
    double advance;
    bool grant;
    HelperAuthorization answer;
    int dialogs;
  };
  const Step steps[] = {
      {"first authorization shows the dialog", 0, true, HelperAuthorization::proceed, 1},
      {"60 s later the right is reused", 60, true, HelperAuthorization::proceed, 1},
      {"120 s after the grant it is still reused", 60, true, HelperAuthorization::proceed, 1},
      {"130 s after the grant a new dialog", 10, true, HelperAuthorization::proceed, 2},
      {"refused dialog after the reuse window", 121, false, HelperAuthorization::denied, 3},
  };
  for (const Step& s : steps) {
    advance(s.advance);
    authorizer->grant = s.grant;
    EXPECT_EQ(authorize(), s.answer) << s.what;
    EXPECT_EQ(authorizer->dialogs, s.dialogs) << s.what;
  }
  EXPECT_EQ(authorizer->held, 0);  // a refusal leaves nothing held
  EXPECT_EQ(install(), std::optional<std::string>(kUnauthorized));

  // Granted, then left alone: released by its expiry 240 s after the grant.
  authorizer->grant = true;
  ASSERT_EQ(authorize(), HelperAuthorization::proceed);
  EXPECT_EQ(authorizer->held, 1);
  advance(239);
  EXPECT_EQ(authorizer->held, 1);
  advance(1);
  EXPECT_EQ(authorizer->held, 0);
  const size_t sent = helper->seen().size();
  EXPECT_EQ(install(), std::optional<std::string>(kUnauthorized));
  EXPECT_EQ(remove(), false);
  EXPECT_EQ(helper->seen().size(), sent);

  // The helper refusing the form releases the right; the next authorization asks again.
  ASSERT_EQ(authorize(), HelperAuthorization::proceed);
  const int dialogs = authorizer->dialogs;
  {
    std::lock_guard lock(helper->mutex);
    helper->authorizedReply = kUnauthorized;
  }
  EXPECT_EQ(install(), std::optional<std::string>(kUnauthorized));
  client->queue()->sync([] {});
  EXPECT_EQ(authorizer->held, 0);
  EXPECT_EQ(authorize(), HelperAuthorization::proceed);
  EXPECT_EQ(authorizer->dialogs, dialogs + 1);
}

// A version probe slower than the deadline: the helper counts as unreachable (no dialog was
// shown, so the user is not told a password was needed), and the late answer changes nothing.
TEST_F(HelperClientTest, SlowProbeIsUnreachable) {
  makeClient();
  {
    std::lock_guard lock(helper->mutex);
    helper->holdPings = true;
  }
  std::promise<HelperAuthorization> p;
  auto f = p.get_future();
  int answers = 0;
  client->authorize([&](HelperAuthorization a) {
    ++answers;
    p.set_value(a);
  });
  ASSERT_TRUE(nv::test::eventually([&] {
    std::lock_guard lock(helper->mutex);
    return !helper->heldPings.empty();
  }));
  advance(14.9);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  advance(0.1);
  EXPECT_EQ(await(f), HelperAuthorization::unreachable);
  std::vector<NuvroHelperProtocol::TextReply> held;
  {
    std::lock_guard lock(helper->mutex);
    held.swap(helper->heldPings);
  }
  for (auto& reply : held) reply(helper->pingReply);
  std::this_thread::sleep_for(200ms);
  client->queue()->sync([] {});
  EXPECT_EQ(authorizer->dialogs, 0);
  EXPECT_EQ(answers, 1);
}

TEST(NuvroOnceTest, FirstCallerWinsAcrossThreads) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> runs{0};
    std::atomic<int> value{-1};
    auto once = nuvroOnce(std::function<void(int)>([&](int v) {
      ++runs;
      value = v;
    }));
    std::thread a([&] { once(1); });
    std::thread b([&] { once(2); });
    a.join();
    b.join();
    once(3);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(value == 1 || value == 2);
  }
}

}  // namespace
}  // namespace nv::app
