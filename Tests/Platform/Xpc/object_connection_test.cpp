/*
 * Runs client connections against a service in the same process, over a socket under the test's
 * temporary root, and checks how calls end: with a typed reply or with one kind of error. Handlers
 * on both sides run outside the test's own flow, so they record what happened under a mutex and
 * signal a condition variable. Each test makes its calls, waits with promises or waitFor, and then
 * compares the recorded events or the service's state. Most waits on recorded state stop after 20
 * seconds, so a lost event shows as a failed comparison.
 */
#include "Platform/Xpc/ObjectConnection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "Platform/Xpc/ObjectListener.h"
#include "temp_sysroot.h"

namespace {

using namespace std::chrono_literals;
using nv::xpc::ArgType;
using nv::xpc::Args;
using nv::xpc::CallError;
using nv::xpc::Interface;
using nv::xpc::MethodTable;
using nv::xpc::Object;
using nv::xpc::ObjectConnection;
using nv::xpc::ObjectListener;
using nv::xpc::Reply;

// A protocol shaped like the daemon's: status, a versioned command, a take with optional data.
Interface protocol() {
  Interface i;
  // Each entry gives the selector, the argument types and the reply types; std::nullopt in the
  // last place, as for finalizeRemoval, declares a one-way call.
  i.method("getStatusWithReply:", {}, std::vector<ArgType>{ArgType::String})
      .method("setStrengthDb:version:withReply:", {ArgType::Double, ArgType::Int64},
              std::vector<ArgType>{ArgType::Int64})
      .method("runABPreviewWithVersion:withReply:", {ArgType::Int64},
              std::vector<ArgType>{ArgType::OptionalData, ArgType::OptionalData, ArgType::String})
      .method("holdWithReply:", {}, std::vector<ArgType>{ArgType::String})
      .method("dropWithReply:", {}, std::vector<ArgType>{ArgType::String})
      .method("wrongWithReply:", {}, std::vector<ArgType>{ArgType::String})
      .method("finalizeRemoval", {}, std::nullopt);
  return i;
}

// The service side: accepts (or refuses) connections and answers the protocol.
class Service : public nv::xpc::ListenerDelegate {
 public:
  // Holds the mutex throughout, so a test that locks it sees the token list and the connection
  // list in step. The token is stored before the refusal, so a refused client leaves one too.
  bool shouldAcceptNewConnection(const std::shared_ptr<ObjectConnection>& c) override {
    std::lock_guard lock(mutex);
    tokens.push_back(c->auditToken());
    if (refuse) return false;
    auto table = std::make_shared<MethodTable>();
    table->on("getStatusWithReply:", [](const Args&, Reply r) { r({Object::string("{\"state\":\"Idle\"}")}); })
        .on("setStrengthDb:version:withReply:",
            [this](const Args& a, Reply r) {
              {
                // The inner block ends the lock before the reply is sent, so the reply does not go
                // out with the mutex held.
                std::lock_guard l(mutex);
                strength = a[0].doubleValue();
              }
              r({Object::int64(12)});
            })
        .on("runABPreviewWithVersion:withReply:",
            [](const Args&, Reply r) {
              // 3 << 20 is 3,145,728 bytes, a large reply. The first optional value is left as an
              // empty Object to stand for absent data.
              std::vector<uint8_t> take(3u << 20, 0x7E);
              r({Object(), Object::data(take), Object::string("{\"ok\":true}")});
            })
        .on("holdWithReply:",
            [this](const Args&, Reply r) {
              std::lock_guard l(mutex);
              // Moving the Reply out of the handler keeps the call pending. Letting it go
              // unanswered, as dropWithReply: does, ends the call with a bad-reply error at the
              // client.
              held.push_back(std::move(r));
              changed.notify_all();
            })
        .on("dropWithReply:", [](const Args&, Reply) {})
        .on("wrongWithReply:", [](const Args&, Reply r) { r({Object::int64(1)}); })
        .on("finalizeRemoval", [this](const Args&, Reply r) {
          std::lock_guard l(mutex);
          // The 100 makes the wrong case stand out: one call that did carry a reply would leave
          // 100 where the test expects 1.
          oneWay += r ? 100 : 1;  // a one-way call gets no reply to send
          changed.notify_all();
        });
    c->setExportedInterface(protocol());
    c->setExportedObject(table);
    // The flag is read when the check runs, not when the connection is accepted, so a test can
    // withdraw approval from a connection already in use.
    c->setCallCheck([this] { return vouched.load(); });
    // Comes after the interface, object and check are set, so that no call can arrive before they
    // are in place.
    c->resume();
    accepted.push_back(c);
    return true;
  }

  // Waits until at least n replies are held, or 20 seconds have passed; it does not tell the
  // caller which. The wait releases the mutex, which lets the hold handler add its reply.
  void waitHeld(size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return held.size() >= n; });
  }

  // Guards the lists, strength and oneWay, which handlers change while tests read them. The
  // vouched flag is atomic instead, as the call check reads it without this lock.
  std::mutex mutex;
  std::condition_variable changed;
  // Set by a test before its client connects, since it is consulted once for each new connection.
  bool refuse = false;
  std::atomic<bool> vouched{true};  // what the check of each call says of its sender
  std::vector<nv::xpc::AuditToken> tokens;
  std::vector<std::shared_ptr<ObjectConnection>> accepted;
  std::vector<Reply> held;
  double strength = 0;
  int oneWay = 0;
};

// Records what the client side sees.
struct ClientLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "interrupted", "invalidated", "error:<kind>", "reply:<..>"
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  // Returns the whole log, which may hold more than n events, or fewer after the timeout.
  // Comparing the full result therefore also catches an unexpected extra event.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return events.size() >= n; });
    return events;
  }
};

// Gives the suffix of the "error:" events; the strings in the tests' expectations must match
// these.
std::string kindName(CallError::Kind k) {
  switch (k) {
    case CallError::Kind::Interrupted:
      return "interrupted";
    case CallError::Kind::Invalid:
      return "invalid";
    case CallError::Kind::BadCall:
      return "bad-call";
    case CallError::Kind::BadReply:
      return "bad-reply";
  }
  return "?";
}

class ObjectConnectionTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override {
    listener = ObjectListener::forPath(sys.base() / "svc.sock");
    ASSERT_TRUE(listener);
    // The delegate is in place before the listener resumes, so the first connection already finds
    // it.
    listener->setDelegate(service);
    listener->resume();
  }
  void TearDown() override {
    // Ends the listener before the connections it handed out. The held replies are then dropped
    // and the connections ended under the mutex the service's handlers also take.
    listener->invalidate();
    std::lock_guard lock(service->mutex);
    service->held.clear();
    for (auto& c : service->accepted) c->invalidate();
  }

  std::shared_ptr<ObjectConnection> client(const std::shared_ptr<ClientLog>& log) {
    auto c = ObjectConnection::connectToPath(sys.base() / "svc.sock");
    // The client believes in one method more than the service exports.
    c->setRemoteInterface(protocol().method("notExportedWithReply:", {},
                                            std::vector<ArgType>{ArgType::String}));
    // The handlers share ownership of the log, so one that runs late still has a log to write to.
    c->setInterruptionHandler([log] { log->add("interrupted"); });
    c->setInvalidationHandler([log] { log->add("invalidated"); });
    c->resume();
    return c;
  }

  nv::xpc::RemoteProxy proxy(const std::shared_ptr<ObjectConnection>& c,
                             const std::shared_ptr<ClientLog>& log) {
    // Every failed call made through this proxy becomes one "error:<kind>" event.
    return c->remoteProxy([log](const CallError& e) { log->add("error:" + kindName(e.kind)); });
  }

  std::shared_ptr<Service> service = std::make_shared<Service>();
  std::shared_ptr<ObjectListener> listener;
};

TEST_F(ObjectConnectionTest, CallsReachTheExportedObjectAndRepliesComeBackTyped) {
  auto log = std::make_shared<ClientLog>();
  auto c = client(log);
  auto p = proxy(c, log);
  std::promise<std::string> status;
  // The block captures a local by reference; waiting on the promise before going on keeps that
  // local alive until the value is set.
  p.call("getStatusWithReply:", {}, [&](const Args& r) { status.set_value(r[0].stringValue()); });
  EXPECT_EQ(status.get_future().get(), "{\"state\":\"Idle\"}");
  std::promise<int64_t> version;
  p.call("setStrengthDb:version:withReply:", {Object::real(18.5), Object::int64(12)},
         [&](const Args& r) { version.set_value(r[0].int64Value()); });
  EXPECT_EQ(version.get_future().get(), 12);
  std::promise<Args> take;
  p.call("runABPreviewWithVersion:withReply:", {Object::int64(12)},
         [&](const Args& r) { take.set_value(r); });
  Args t = take.get_future().get();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].type(), nv::xpc::Type::Null);  // absent data stays absent
  EXPECT_EQ(t[1].dataValue().size(), 3u << 20);
  EXPECT_STREQ(t[2].stringValue().c_str(), "{\"ok\":true}");
  p.call("finalizeRemoval", {});
  std::promise<void> sent;
  // A one-way call has no reply to wait for. The barrier marks the sending side only, so the test
  // then waits for oneWay to change at the service.
  c->scheduleSendBarrier([&] { sent.set_value(); });
  sent.get_future().wait();
  {
    std::unique_lock lock(service->mutex);
    service->changed.wait_for(lock, 20s, [&] { return service->oneWay > 0; });
    EXPECT_EQ(service->oneWay, 1);
    EXPECT_EQ(service->strength, 18.5);
    ASSERT_EQ(service->tokens.size(), 1u);
    EXPECT_EQ(service->tokens[0].pid, getpid());  // the delegate saw the peer's token
  }
  EXPECT_TRUE(log->events.empty());
  c->invalidate();
  // The list has exactly one entry, so ending the connection locally must not be reported as an
  // interruption as well.
  EXPECT_EQ(log->waitFor(1), std::vector<std::string>{"invalidated"});
}

TEST_F(ObjectConnectionTest, ARefusedClientIsInvalidatedAndItsCallsFail) {
  service->refuse = true;
  auto log = std::make_shared<ClientLog>();
  auto c = client(log);
  proxy(c, log).call("getStatusWithReply:", {}, [&](const Args&) { log->add("reply"); });
  auto events = log->waitFor(2);
  // The call's error and the invalidation may be logged in either order; sorting puts
  // "error:invalid" before "invalidated".
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"error:invalid", "invalidated"}));
}

TEST_F(ObjectConnectionTest, ACallWhoseSenderFailsItsCheckIsRefusedUnrunAndEndsTheConnection) {
  auto log = std::make_shared<ClientLog>();
  auto c = client(log);
  auto p = proxy(c, log);
  std::promise<int64_t> first;
  p.call("setStrengthDb:version:withReply:", {Object::real(6), Object::int64(12)},
         [&](const Args& r) { first.set_value(r[0].int64Value()); });
  EXPECT_EQ(first.get_future().get(), 12);
  service->vouched = false;  // accepted once, the sender no longer passes
  p.call("setStrengthDb:version:withReply:", {Object::real(30), Object::int64(12)},
         [&](const Args&) { log->add("reply"); });
  auto events = log->waitFor(2);
  // Stops the test before the indexing below if the wait timed out with fewer events. The events
  // are not sorted here, so their order is checked too.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "error:bad-reply");
  EXPECT_EQ(events[1], "interrupted");  // the service ended its side
  {
    std::lock_guard lock(service->mutex);
    EXPECT_EQ(service->strength, 6);  // the refused call never ran
  }
  c->invalidate();
  // The interrupted connection was not yet invalid: the client's own invalidate adds the third
  // event.
  EXPECT_EQ(log->waitFor(3).back(), "invalidated");
}

TEST_F(ObjectConnectionTest, APeerThatGoesAwayInterruptsPendingCallsAndTheNextCallReconnects) {
  auto log = std::make_shared<ClientLog>();
  auto c = client(log);
  auto p = proxy(c, log);
  p.call("holdWithReply:", {}, [&](const Args&) { log->add("reply"); });
  // Without this wait the service side could end before the call reached it, or before accepted[0]
  // exists.
  service->waitHeld(1);
  {
    std::lock_guard lock(service->mutex);
    service->accepted[0]->invalidate();  // the service side ends, as when its process exits
  }
  auto events = log->waitFor(2);
  // The pending call's error and the interruption may come in either order.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"error:interrupted", "interrupted"}));
  std::promise<void> again;
  // Uses the same client connection and proxy as before; a second entry in accepted then shows
  // that the call made a new connection to the service.
  p.call("getStatusWithReply:", {}, [&](const Args&) { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(20s), std::future_status::ready);
  {
    std::lock_guard lock(service->mutex);
    EXPECT_EQ(service->accepted.size(), 2u);
  }
  // A resumed client lives until it is invalidated.
  c->invalidate();
  EXPECT_EQ(log->waitFor(3).back(), "invalidated");
}

TEST_F(ObjectConnectionTest, EveryCallWithAReplyEndsOnceWhateverTheCalleeDoes) {
  // The outcome is the one event the call may log, either its error or "reply".
  struct Row {
    const char* selector;
    Args args;
    const char* outcome;
  };
  // A selector unknown to the client's own interface gives bad-call, while notExportedWithReply:
  // is known to the client and fails only at the service, as bad-reply.
  std::vector<Row> rows = {
      {"dropWithReply:", {}, "error:bad-reply"},    // callee never answered
      {"wrongWithReply:", {}, "error:bad-reply"},   // answered the wrong types
      {"setStrengthDb:version:withReply:", {Object::string("18"), Object::int64(12)},
       "error:bad-call"},                           // arguments that do not fit: not sent
      {"noSuchMethodWithReply:", {}, "error:bad-call"},
      {"notExportedWithReply:", {}, "error:bad-reply"},  // the service refuses the call
      {"getStatusWithReply:", {}, "reply"},
  };
  for (const Row& row : rows) {
    // A new log and connection for each row keep a late event of one call from being counted for
    // the next.
    auto log = std::make_shared<ClientLog>();
    auto c = client(log);
    proxy(c, log).call(row.selector, row.args, [log](const Args&) { log->add("reply"); });
    EXPECT_EQ(log->waitFor(1), std::vector<std::string>{row.outcome}) << row.selector;
    // Leaves a little time for a wrong second outcome. The waitFor after it returns at once, as
    // one event is already there, and a late extra would make the size 2.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log->waitFor(1).size(), 1u) << row.selector;
    c->invalidate();
  }
  std::lock_guard lock(service->mutex);
  EXPECT_EQ(service->strength, 0);  // the ill-typed command never ran
}

TEST_F(ObjectConnectionTest, InvalidateFailsPendingCallsAndTheInvalidationHandlerRunsLast) {
  auto log = std::make_shared<ClientLog>();
  auto c = client(log);
  proxy(c, log).call("holdWithReply:", {}, [log](const Args&) { log->add("reply"); });
  // Makes sure the call is pending at the service, so that invalidate has something to fail.
  service->waitHeld(1);
  c->invalidate();
  // Compared unsorted: the pending call's error must be logged before the invalidation.
  EXPECT_EQ(log->waitFor(2), (std::vector<std::string>{"error:invalid", "invalidated"}));
  // A call made after invalidation still reports its failure, as a third event.
  proxy(c, log).call("getStatusWithReply:", {}, [log](const Args&) { log->add("reply"); });
  EXPECT_EQ(log->waitFor(3).back(), "error:invalid");
}

TEST_F(ObjectConnectionTest, AMissingServiceInvalidatesTheClient) {
  auto log = std::make_shared<ClientLog>();
  // Connecting returns an object even though the service is absent; the failure shows later,
  // through the call's error and the invalidation handler.
  auto c = ObjectConnection::connectToService("com.nuvro.absent", nv::xpc::kConnectionPrivileged);
  c->setRemoteInterface(protocol());
  c->setInvalidationHandler([log] { log->add("invalidated"); });
  c->resume();
  proxy(c, log).call("getStatusWithReply:", {}, [log](const Args&) { log->add("reply"); });
  auto events = log->waitFor(2);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"error:invalid", "invalidated"}));
}

TEST_F(ObjectConnectionTest, CallsOnTwoConnectionsRunAtTheSameTime) {
  // The first call blocks its connection's queue until the second connection's call has run.
  auto log = std::make_shared<ClientLog>();
  std::promise<void> secondRan;
  std::shared_future<void> second = secondRan.get_future().share();
  auto table = std::make_shared<MethodTable>();
  table->on("getStatusWithReply:", [second](const Args&, Reply r) {
    // If the two connections shared one queue, the second call could not run during this wait, and
    // after 20 seconds the answer would be "alone".
    bool ok = second.wait_for(20s) == std::future_status::ready;
    r({Object::string(ok ? "both" : "alone")});
  });
  auto table2 = std::make_shared<MethodTable>();
  table2->on("getStatusWithReply:", [&secondRan](const Args&, Reply r) {
    // Fits a single call only, since setting a promise twice throws.
    secondRan.set_value();
    r({Object::string("second")});
  });
  struct Two : nv::xpc::ListenerDelegate {
    std::shared_ptr<MethodTable> a, b;
    int n = 0;
    bool shouldAcceptNewConnection(const std::shared_ptr<ObjectConnection>& c) override {
      c->setExportedInterface(protocol());
      // The first connection accepted gets the waiting table and later ones the other, so c1 has
      // to connect before c2.
      c->setExportedObject(n++ == 0 ? a : b);
      c->resume();
      return true;
    }
  };
  auto two = std::make_shared<Two>();
  two->a = table;
  two->b = table2;
  auto l2 = ObjectListener::forPath(sys.base() / "two.sock");
  l2->setDelegate(two);
  l2->resume();
  auto connect = [&] {
    auto c = ObjectConnection::connectToPath(sys.base() / "two.sock");
    c->setRemoteInterface(protocol());
    c->resume();
    return c;
  };
  auto c1 = connect();
  std::promise<std::string> first;
  c1->remoteProxy().call("getStatusWithReply:", {}, [&](const Args& r) { first.set_value(r[0].stringValue()); });
  std::this_thread::sleep_for(20ms);  // the first call is running
  auto c2 = connect();
  std::promise<std::string> other;
  c2->remoteProxy().call("getStatusWithReply:", {}, [&](const Args& r) { other.set_value(r[0].stringValue()); });
  // "both" can come back only if the second call ran while the first was still waiting.
  EXPECT_EQ(first.get_future().get(), "both");
  EXPECT_EQ(other.get_future().get(), "second");
  // This test has its own listener and connections, which the fixture's TearDown does not know, so
  // it ends them itself.
  c1->invalidate();
  c2->invalidate();
  l2->invalidate();
}

}  // namespace
