// The handler's gate and frame: which calls need the right, what a refusal answers, that the
// work runs only when authorized, that finalize answers before it schedules, and that every
// call but the one-way legacy finalize is counted while it runs.
#include <gtest/gtest.h>

#include <optional>

#include "Helper/HelperHandler.h"

namespace nv::helper {
namespace {

// Stands in for the helper's real work and counts each call. The functions it hands out capture
// its address, so it must outlive the handler and stay where it is.
struct Recorder {
  int uninstalls = 0, removals = 0, finalizes = 0, installs = 0, authorizeCalls = 0;
  bool allow = false;
  std::vector<std::string> order;
  std::shared_ptr<ActivityTracker> activity;
  double now = 0;
  bool busyDuringWork = false;

  HandlerFunctions functions() {
    // The tracker reads this settable clock, which lets a test state exact idle times without
    // sleeping.
    activity = std::make_shared<ActivityTracker>([this] { return now; });
    HandlerFunctions f;
    f.buildABI = 3;
    f.enumerate = [] { return std::vector<int64_t>{501}; };
    f.uninstall = [this](bool accept) {
      ++uninstalls;
      // Not being idle even for a limit of 0 means that a call is in flight at this moment.
      busyDuringWork = !activity->isIdle(0);
      return accept ? UninstallResult::ok("/Applications/Nuvro.app") : UninstallResult::audioActive();
    };
    f.removeBundle = [this](const std::string& p) {
      ++removals;
      return p == "/Applications/Nuvro.app";
    };
    f.finalize = [this] {
      ++finalizes;
      order.push_back("finalize");
    };
    f.install = [this](const std::string& pkg, const std::string&, bool) {
      ++installs;
      // The package path is echoed as the log path, so the reply shows that the argument got
      // through.
      return InstallResult::rolledBack(pkg);
    };
    f.authorize = [this](const std::vector<uint8_t>& bytes) {
      ++authorizeCalls;
      // Both conditions count: kShort fails on its length, kGood passes only while allow is set.
      return allow && bytes.size() == 32;
    };
    f.activity = activity;
    return f;
  }
};

template <typename T>
struct Answer {
  // An empty optional means that no reply came, which differs from a reply of false.
  std::optional<T> value;
  int calls = 0;
  std::function<void(T)> block() {
    return [this](T v) {
      value = v;
      ++calls;
    };
  }
};

const std::vector<uint8_t> kGood(32, 7);
const std::vector<uint8_t> kShort(31, 7);

TEST(HelperHandler, OpenCallsAnswerWithoutAuthorization) {
  Recorder r;
  HelperHandler h(r.functions());
  Answer<std::string> ping, list;
  h.ping(ping.block());
  h.enumerateActiveGuiDomains(list.block());
  EXPECT_EQ(ping.value, R"({"ok":true,"helper_version":6,"build_abi":3})");
  EXPECT_EQ(list.value, R"({"uids":[501]})");
  EXPECT_EQ(r.authorizeCalls, 0);
}

TEST(HelperHandler, RefusedCallsDoNoWork) {
  for (bool legacy : {true, false}) {
    Recorder r;
    r.allow = false;
    HelperHandler h(r.functions());
    Answer<std::string> prep, inst;
    Answer<bool> rem, fin;
    if (legacy) {
      r.allow = true;  // even a valid right does not open the legacy calls
      h.prepareForRemoval(true, prep.block());
      h.removeAppBundle("/Applications/Nuvro.app", rem.block());
      h.installSystemPkg("/p.pkg", "{}", true, inst.block());
      h.finalizeRemoval();
      // The legacy finalize has no reply, so the value is filled in by hand to let the shared
      // checks below serve both rounds.
      fin.value = false;
    } else {
      h.prepareForRemoval(kShort, true, prep.block());
      h.removeAppBundle(kGood, "/Applications/Nuvro.app", rem.block());
      h.installSystemPkg(kGood, "/p.pkg", "{}", true, inst.block());
      h.finalizeRemoval(kGood, fin.block());
    }
    EXPECT_EQ(prep.value, R"({"code":"unauthorized"})");
    EXPECT_EQ(inst.value, R"({"code":"unauthorized"})");
    EXPECT_EQ(rem.value, false);
    EXPECT_EQ(fin.value, false);
    EXPECT_EQ(r.uninstalls + r.removals + r.finalizes + r.installs, 0) << "legacy=" << legacy;
  }
}

TEST(HelperHandler, AuthorizedCallsRunTheirWorkAndReplyOnce) {
  Recorder r;
  r.allow = true;
  HelperHandler h(r.functions());
  Answer<std::string> prep, inst;
  Answer<bool> rem, other, fin;
  h.prepareForRemoval(kGood, true, prep.block());
  h.removeAppBundle(kGood, "/Applications/Nuvro.app", rem.block());
  h.removeAppBundle(kGood, "/Applications/Other.app", other.block());
  h.installSystemPkg(kGood, "/var/log/x.log", "{}", false, inst.block());
  // The reply goes into the same list that the finalize function appends to, so the list shows
  // which came first. An answer sent after the work could be lost if that work ended the helper.
  h.finalizeRemoval(kGood, [&](bool v) {
    fin.value = v;
    r.order.push_back("reply");
  });
  EXPECT_EQ(prep.value, R"({"code":"ok","gui_app_path":"/Applications/Nuvro.app"})");
  EXPECT_EQ(rem.value, true);
  EXPECT_EQ(other.value, false);
  EXPECT_EQ(inst.value, R"({"code":"rolled_back","log_path":"/var/log/x.log"})");
  EXPECT_EQ(fin.value, true);
  EXPECT_EQ(r.order, (std::vector<std::string>{"reply", "finalize"}));
  EXPECT_EQ(prep.calls + inst.calls + rem.calls, 3);
}

TEST(HelperHandler, EveryCallButLegacyFinalizeIsCountedWhileItRuns) {
  Recorder r;
  r.allow = true;
  HelperHandler h(r.functions());
  r.now = 10;
  h.prepareForRemoval(kGood, true, [](std::string) {});
  EXPECT_TRUE(r.busyDuringWork);
  r.now = 20;
  EXPECT_TRUE(r.activity->isIdle(0));     // ended: nothing in flight
  // The call ended at 10 and the clock reads 20, so the helper has been idle for exactly 10: less
  // than 10.5, and enough for a limit of 10.
  EXPECT_FALSE(r.activity->isIdle(10.5)); // and the end refreshed the time (10)
  EXPECT_TRUE(r.activity->isIdle(10));

  r.now = 30;
  h.finalizeRemoval();  // the one-way legacy call touches nothing
  // The last recorded activity is still 10, which makes the idle time 30 - 10 = 20. Had the legacy
  // call been counted, it would be 0.
  EXPECT_TRUE(r.activity->isIdle(20));
  h.ping([](std::string) {});
  // The ping moved the last activity to 30, so no idle time has passed.
  EXPECT_FALSE(r.activity->isIdle(1));
}

}  // namespace
}  // namespace nv::helper
