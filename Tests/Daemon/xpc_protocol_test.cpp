/*
 * Checks the daemon's wire contract and its one-shot reply guard without opening a connection. The
 * first three cases pin the protocol number, service name, refusal text and method table that a
 * client and the daemon must agree on. The rest drive FireOnce directly: twice in a row, never,
 * from inside its own body, and from four threads at once. There is no shared fixture, so each
 * case stands by itself.
 */
#include "Daemon/xpc_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

namespace nv {
namespace {

TEST(XpcProtocol, VersionIsTwelveAndMatchesOnlyItself) {
  EXPECT_EQ(kNuvroDaemonXPCVersion, 12);
  EXPECT_STREQ(kNuvroDaemonMachService, "com.nuvro.daemon");
  EXPECT_TRUE(nuvroXPCVersionMatches(12, kNuvroDaemonXPCVersion));
  // Both neighbours, zero and the negated number show that the match is plain equality, not an
  // at-least test or a comparison of magnitudes.
  for (int64_t other : {11, 13, 0, -12})
    EXPECT_FALSE(nuvroXPCVersionMatches(other, kNuvroDaemonXPCVersion));
}

TEST(XpcProtocol, MismatchMetaIsTheFixedFailureForm) {
  // The length is pinned as well because parsing alone would accept extra spaces.
  EXPECT_EQ(std::string(kNuvroABVersionMismatchMeta).size(), 68u);
  const auto meta = nlohmann::json::parse(kNuvroABVersionMismatchMeta);
  EXPECT_EQ(meta["ok"], false);
  EXPECT_EQ(meta["error"], "version_mismatch");
}

TEST(XpcProtocol, MethodTableListsTheTenMethodsInOrderWithTheirShapes) {
  const auto& methods = nuvroDaemonMethods();
  ASSERT_EQ(methods.size(), 10u);
  EXPECT_STREQ(methods.front().selector, "getStatusWithReply:");
  EXPECT_STREQ(methods.back().selector, "resumeAfterBrokerRestartWithVersion:withReply:");
  // Starts at 1 because entry 0, getStatusWithReply:, has no version part in its selector.
  for (size_t i = 1; i < methods.size(); ++i) {
    ASSERT_FALSE(methods[i].arguments.empty()) << methods[i].selector;
    EXPECT_EQ(methods[i].arguments.back(), NuvroArg::Integer)
        << methods[i].selector;  // the version
  }
  // The reply is described apart from the arguments: this selector has three parts but lists two
  // arguments.
  const NuvroMethod* strength = nuvroDaemonMethod("setStrengthDb:version:withReply:");
  ASSERT_NE(strength, nullptr);
  EXPECT_EQ(strength->arguments, (std::vector<NuvroArg>{NuvroArg::Double, NuvroArg::Integer}));
  EXPECT_EQ(strength->reply, NuvroReply::Integer);
  EXPECT_EQ(nuvroDaemonMethod("runABPreviewWithVersion:withReply:")->reply, NuvroReply::ABTake);
  EXPECT_EQ(nuvroDaemonMethod("runDiagnosticsWithVersion:withReply:")->reply, NuvroReply::String);
  EXPECT_EQ(nuvroDaemonMethod("setInputDeviceUID:version:withReply:")->arguments.front(),
            NuvroArg::String);
  EXPECT_EQ(nuvroDaemonMethod("getStatus"), nullptr);
}

TEST(FireOnce, RunsTheBodyOnceWithTheFirstValue) {
  std::vector<int> seen;
  FireOnce<int> once([&](int v) { seen.push_back(v); });
  once.fire(1);
  once.fire(2);
  EXPECT_EQ(seen, std::vector<int>{1});
}

TEST(FireOnce, NeverFiredReleasesItsBodyWithoutCallingIt) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool called = false;
  {
    // The capture takes over the sole strong reference, so watch expires exactly when the guard
    // destroys its stored body.
    FireOnce<int> once([token = std::move(token), &called](int) { called = true; });
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);
}

TEST(FireOnce, BodyRunsOutsideTheLockSoItMayFireItsOwnGuardAndOthers) {
  auto inner = std::make_shared<FireOnce<std::string>>([](std::string) {});
  std::shared_ptr<FireOnce<int>> outer;
  int runs = 0;
  // outer is captured by reference because it is still null while the lambda is built. fire(1)
  // runs the body, whose fire(2) finds the guard already spent, so runs stays at 1.
  outer = std::make_shared<FireOnce<int>>([&](int v) {
    ++runs;
    outer->fire(v + 1);  // would deadlock if the lock were held
    inner->fire("x");
  });
  outer->fire(1);
  EXPECT_EQ(runs, 1);
}

TEST(FireOnce, ConcurrentFiresRunTheBodyExactlyOnce) {
  // Who wins the race depends on timing, so every round gives four threads a fresh guard. Which
  // value gets through is left open.
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> runs{0};
    auto once = std::make_shared<FireOnce<int>>([&](int) { runs.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([once, t] { once->fire(t); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(runs.load(), 1);
  }
}

}  // namespace
}  // namespace nv
