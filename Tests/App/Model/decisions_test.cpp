// The model's decision rules as tables: status mapping, reachability and trouble, launchctl
// vectors and launch recovery, helper registration, strength mapping, offered input devices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "App/Model/DaemonLaunchControl.h"
#include "App/Model/DaemonTrouble.h"
#include "App/Model/HelperRegistration.h"
#include "App/Model/InputDevices.h"
#include "App/Model/StatusMapping.h"
#include "App/Model/StrengthMapping.h"

namespace nv::app {
namespace {

// One row of the status table. The JSON text and the app's own switch (master) are the two inputs
// to the mapper, and the whole DisplayStatus is compared, so dot, label and attached flag must all
// match.
struct MapCase {
  const char* name;
  const char* json;
  bool master;
  DisplayStatus expected;
};

// The rows fix the order of the checks. Unreadable or unattached status gives Recovering before
// the switch is looked at, then a switch that is off gives Off, then zero clients gives Ready, and
// last the mode picks Active or Passthrough. With attached false, 3 clients, mode active and the
// switch off, the answer is Recovering, not Off or Active.
TEST(StatusMapperTest, RowsInOrder) {
  // Of the five results this one alone carries false as its attached flag; Off still counts as
  // attached, because the daemon answered and merely has its switch off.
  const DisplayStatus recovering{StatusDot::red, "Recovering\u2026", false};
  const DisplayStatus off{StatusDot::grey, "Off", true};
  const DisplayStatus ready{StatusDot::green, "Ready", true};
  const DisplayStatus active{StatusDot::green, "Active", true};
  const DisplayStatus passthrough{StatusDot::amber, "Passthrough", true};
  const MapCase cases[] = {
      {"empty text", "", true, recovering},
      {"not json", "nope{", true, recovering},
      {"array", "[1,2]", true, recovering},
      {"empty object", "{}", false, recovering},
      {"attachment before switch", R"({"attached":false,"external_clients":3,"dsp_mode":"active"})",
       false, recovering},
      {"only attached, switch off", R"({"attached":true})", false, off},
      {"clients before mode", R"({"attached":true,"external_clients":0,"dsp_mode":"active"})", true,
       ready},
      {"active", R"({"attached":true,"external_clients":2,"dsp_mode":"active"})", true, active},
      {"passthrough", R"({"attached":true,"external_clients":2,"dsp_mode":"passthrough"})", true,
       passthrough},
      {"unknown mode", R"({"attached":true,"external_clients":2,"dsp_mode":"unknown"})", true,
       passthrough},
      {"mode compared exactly", R"({"attached":true,"external_clients":2,"dsp_mode":"Active"})",
       true, passthrough},
      {"no mode", R"({"attached":true,"external_clients":2})", true, passthrough},
      {"clients as text count as 0",
       R"({"attached":true,"external_clients":"2","dsp_mode":"active"})", true, ready},
      {"clients fractional count as 0",
       R"({"attached":true,"external_clients":1.5,"dsp_mode":"active"})", true, ready},
      {"attached as text", R"({"attached":"true","external_clients":2,"dsp_mode":"active"})", true,
       recovering},
  };
  for (const MapCase& c : cases) {
    EXPECT_EQ(StatusMapper::map(c.json, c.master), c.expected) << c.name;
  }
}

// The value must be a JSON boolean. Text "true", the number 1, a missing key, an array at the root
// and text that does not parse all read as false, so a malformed status never raises the
// pinned-input condition.
TEST(StatusMapperTest, PinnedInputOnlyForBooleanTrue) {
  EXPECT_TRUE(StatusMapper::inputPinnedUnavailable(R"({"input_pinned_unavailable":true})"));
  for (const char* json :
       {R"({"input_pinned_unavailable":false})", R"({"input_pinned_unavailable":"true"})",
        R"({"input_pinned_unavailable":1})", "{}", "[true]", "garbage"}) {
    EXPECT_FALSE(StatusMapper::inputPinnedUnavailable(json)) << json;
  }
}

TEST(StatusMapperTest, OnlyGreenHasThePaletteTeal) {
  // An assertion that stops the test, since the next line dereferences the optional.
  ASSERT_TRUE(NuvroPalette::statusRGB(StatusDot::green).has_value());
  EXPECT_DOUBLE_EQ(NuvroPalette::statusRGB(StatusDot::green)->g, 183.0 / 255.0);
  for (StatusDot dot : {StatusDot::grey, StatusDot::amber, StatusDot::red}) {
    EXPECT_FALSE(NuvroPalette::statusRGB(dot).has_value());
  }
}

TEST(DaemonTroubleTest, ReachabilityIsStrictAndNanIsUnreachable) {
  EXPECT_TRUE(nuvroDaemonReachable(std::nullopt, 1e9));
  EXPECT_TRUE(nuvroDaemonReachable(100.0, 102.9));
  EXPECT_FALSE(nuvroDaemonReachable(100.0, 103.0));
  // Every ordered comparison with NaN is false, so the rule has to ask whether the elapsed time is
  // below the limit. Asking whether it is not past the limit would turn this case into reachable.
  EXPECT_FALSE(nuvroDaemonReachable(std::numeric_limits<double>::quiet_NaN(), 103.0));
}

// A missing plist decides first: both rows without one give driverNotInstalled, whatever the
// loaded flag says. The loaded flag only separates a service that is not running, which can be
// started, from one that does not respond, which has no remedy.
TEST(DaemonTroubleTest, ClassificationMessageAndRemedy) {
  struct Case {
    bool plist, loaded;
    DaemonTrouble trouble;
    DaemonTroubleAction action;
  };
  const Case cases[] = {
      {false, true, DaemonTrouble::driverNotInstalled, DaemonTroubleAction::installDriver},
      {false, false, DaemonTrouble::driverNotInstalled, DaemonTroubleAction::installDriver},
      {true, false, DaemonTrouble::serviceNotRunning, DaemonTroubleAction::startService},
      {true, true, DaemonTrouble::serviceNotResponding, DaemonTroubleAction::noRemedy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nuvroDaemonTrouble(c.plist, c.loaded), c.trouble);
    EXPECT_EQ(nuvroDaemonTroubleAction(c.trouble), c.action);
  }
  // The expected text uses the typographic apostrophe U+2019 twice; a plain ASCII apostrophe in
  // the message would fail the comparison.
  EXPECT_EQ(nuvroDaemonTroubleMessage(DaemonTrouble::serviceNotRunning),
            "Nuvro\u2019s background service isn\u2019t running.");
}

// bootstrap names the domain and the plist path as separate arguments, while bootout and print
// take a single service target made of domain and label. Only bootstrap therefore uses the plist
// argument.
TEST(LaunchControlTest, ArgumentVectors) {
  const std::string plist = DaemonLaunchControl::plistPath;
  EXPECT_EQ(nuvroLaunchctlArgs(NuvroLaunchOp::bootstrap, 501, plist),
            (std::vector<std::string>{"bootstrap", "gui/501",
                                      "/Library/LaunchAgents/com.nuvro.daemon.plist"}));
  EXPECT_EQ(nuvroLaunchctlArgs(NuvroLaunchOp::bootout, 0, plist),
            (std::vector<std::string>{"bootout", "gui/0/com.nuvro.daemon"}));
  EXPECT_EQ(nuvroLaunchctlArgs(NuvroLaunchOp::print, 501, plist),
            (std::vector<std::string>{"print", "gui/501/com.nuvro.daemon"}));
  EXPECT_EQ(nuvroDaemonRestartArgv(0).back(), "gui/0/com.nuvro.daemon");
  // The largest 32-bit unsigned user id must be printed as unsigned; passing through a signed
  // 32-bit int would give gui/-1.
  EXPECT_EQ(nuvroDaemonRestartArgv(4294967295u),
            (std::vector<std::string>{"/bin/launchctl", "kickstart", "-k",
                                      "gui/4294967295/com.nuvro.daemon"}));
}

// bootout is judged by the print that follows it, not by its own exit status. In the first row
// bootout exits 3 but print answers 113, so the job is gone and the result is true; in the second
// bootout exits 0 but print still answers 0, so the result is false.
TEST(LaunchControlTest, OperationsReadTheStatusThatDecides) {
  // print answers `loaded`; every other request answers `other`.
  struct Case {
    const char* name;
    int printStatus, otherStatus;
    bool bootstrap, isLoaded, bootout;
  };
  const Case cases[] = {
      {"not loaded, bootout fails", 113, 3, false, false, true},
      {"loaded stays loaded though bootout exits 0", 0, 0, true, true, false},
      {"launchctl cannot start", -1, -1, false, false, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ran;
    // The injected runner stands in for launchctl, so no process starts and the plist path need
    // not exist. It records just the verb, the first argument, and picks the scripted status by
    // it.
    DaemonLaunchControl control(501, "/p.plist", [&](const std::vector<std::string>& args) {
      ran.push_back(args.at(0));
      return args.at(0) == "print" ? c.printStatus : c.otherStatus;
    });
    EXPECT_EQ(control.bootstrap(), c.bootstrap) << c.name;
    EXPECT_EQ(control.isLoaded(), c.isLoaded) << c.name;
    // Drops the verbs recorded by bootstrap and isLoaded, so the check below sees those of bootout
    // alone.
    ran.clear();
    EXPECT_EQ(control.bootout(), c.bootout) << c.name;
    // The order matters: a print made before the bootout would report the state from before the
    // request.
    EXPECT_EQ(ran, (std::vector<std::string>{"bootout", "print"})) << c.name;
  }
}

// A pending system update wins over both flags. A pending app-only update restarts the daemon even
// when it is loaded, but does nothing without a plist. With no update pending, only a plist whose
// job is not loaded leads to a bootstrap.
TEST(LaunchControlTest, RecoveryDecision) {
  using K = LaunchRecoveryAction::Kind;
  // The version travels into the expected action for a system update; the other actions carry an
  // empty one, so "1.9" below must not appear in any result.
  const PendingUpdate system{PendingUpdateKind::system, "2.0"};
  const PendingUpdate appOnly{PendingUpdateKind::appOnly, "1.9"};
  struct Case {
    std::optional<PendingUpdate> pending;
    bool plist, loaded;
    LaunchRecoveryAction expected;
  };
  const Case cases[] = {
      {system, false, false, {K::runSystemInstallThenBootstrap, "2.0"}},
      {system, true, true, {K::runSystemInstallThenBootstrap, "2.0"}},
      {appOnly, true, false, {K::restartDaemon, ""}},
      {appOnly, true, true, {K::restartDaemon, ""}},
      {appOnly, false, false, {K::none, ""}},
      {std::nullopt, true, false, {K::bootstrapDaemon, ""}},
      {std::nullopt, true, true, {K::none, ""}},
      {std::nullopt, false, true, {K::none, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nuvroLaunchRecoveryAction(c.plist, c.loaded, c.pending), c.expected)
        << c.plist << c.loaded << (c.pending ? c.pending->version : "none");
  }
}

// Only a job known to be absent makes a registered helper register again; an unknown job state is
// left alone like a loaded one. A helper awaiting approval is skipped even when its job is absent.
TEST(HelperRegistrationTest, Decision) {
  using D = HelperRegisterDecision;
  using S = HelperRegState;
  using J = HelperLaunchdJob;
  struct Case {
    S state;
    J job;
    D expected;
  };
  const Case cases[] = {
      {S::registered, J::absent, D::reregister},
      {S::registered, J::loaded, D::skipAlreadyRegistered},
      {S::registered, J::unknown, D::skipAlreadyRegistered},
      {S::requiresApproval, J::absent, D::skipNeedsUserApproval},
      {S::notRegistered, J::unknown, D::registerHelper},
      {S::notFound, J::unknown, D::registerHelper},
      {S::unknown, J::unknown, D::registerHelper},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nuvroHelperRegisterDecision(c.state, c.job), c.expected)
        << helperRegStateName(c.state);
  }
  EXPECT_EQ(
      nuvroHelperRegisterFailureLog(S::requiresApproval, {"SMAppServiceErrorDomain", 4, "denied"}),
      "helper register failed: state=requiresApproval domain=SMAppServiceErrorDomain code=4 "
      "desc=denied");
}

// Runs the scheduled attempts by hand, recording their delays.
struct Scheduler {
  std::vector<double> delays;
  std::vector<std::function<void()>> pending;
  // Loops until nothing is left, because a failed attempt schedules the next one while it runs. No
  // time passes; the delays are only recorded.
  void runAll() {
    while (!pending.empty()) {
      // The work is moved out and its slot erased before the call, since the call may append to
      // pending and invalidate references into the vector.
      auto work = std::move(pending.front());
      pending.erase(pending.begin());
      work();
    }
  }
};

// With two scripted failures, calls 1 and 2 fail and call 3 succeeds, so three calls are made and
// nothing is logged. A hundred failures exceed the limit of ten attempts, so the tenth error ends
// the series and is the one logged.
TEST(HelperRegistrationTest, ReregisterRetriesAndLogsOnlyTheLastFailure) {
  struct Case {
    const char* name;
    bool unregisterFails;
    int registerFailures;  // before the first success
    int expectedRegisterCalls;
    std::vector<int64_t> loggedCodes;
  };
  const Case cases[] = {
      {"unregister fails: no attempt", true, 0, 0, {7}},
      {"third attempt succeeds", false, 2, 3, {}},
      {"all ten fail", false, 100, 10, {10}},
  };
  for (const Case& c : cases) {
    Scheduler scheduler;
    int registerCalls = 0;
    std::vector<int64_t> logged;
    nuvroReregisterHelper(
        [&]() -> std::optional<ServiceError> {
          if (c.unregisterFails) return ServiceError{"d", 7, "x"};
          return std::nullopt;
        },
        [&]() -> std::optional<ServiceError> {
          ++registerCalls;
          // The call number doubles as the error code, which lets the logged code show which
          // attempt was reported: 10 for the last of ten.
          if (registerCalls <= c.registerFailures) return ServiceError{"d", registerCalls, "x"};
          return std::nullopt;
        },
        [&](double seconds, std::function<void()> work) {
          scheduler.delays.push_back(seconds);
          scheduler.pending.push_back(std::move(work));
        },
        [&](const ServiceError& e) { logged.push_back(e.code); });
    // Even the first attempt goes through the scheduler, so none has run when the function
    // returns.
    EXPECT_EQ(registerCalls, 0) << c.name << ": attempts run later";
    scheduler.runAll();
    EXPECT_EQ(registerCalls, c.expectedRegisterCalls) << c.name;
    EXPECT_EQ(logged, c.loggedCodes) << c.name;
    for (double d : scheduler.delays) EXPECT_EQ(d, 0.5) << c.name;
  }
}

// The slider's 0 to 1 maps linearly onto 0 to 36 dB, so 0.5 gives 18. Values outside either range
// go to the nearest end: slider 1.5 gives 36 dB, and -3 dB gives slider 0.
TEST(StrengthMappingTest, ClampsBothWays) {
  struct Case {
    double slider, db;
  };
  for (const Case& c : {Case{-0.5, 0}, Case{0.5, 18}, Case{1.5, 36}, Case{0, 0}, Case{1, 36}}) {
    EXPECT_DOUBLE_EQ(StrengthMapping::dbForSlider(c.slider), c.db) << c.slider;
  }
  // Here db is the input and slider the expected result. The tolerance is for values such as 28.8
  // / 36, which binary floating point does not hold exactly.
  for (const Case& c : {Case{0.5, 18}, Case{1, 40}, Case{0, -3}, Case{0.8, 28.8}}) {
    EXPECT_NEAR(StrengthMapping::sliderForDb(c.db), c.slider, 1e-12) << c.db;
  }
}

}  // namespace
}  // namespace nv::app

namespace nv::app {
namespace {

// A device is offered when it has inputs, is neither hidden nor a private aggregate, has a UID and
// does not carry the product's own prefix. The UID is indispensable, whereas a missing name is
// replaced by it. The prefix is matched without regard to case, as the row in capitals shows.
TEST(InputDevicesTest, OfferedInputs) {
  struct Case {
    const char* name;
    InputDeviceFacts facts;
    std::optional<InputDevice> expected;
  };
  const Case cases[] = {
      {"physical input", {2, false, false, "usb-1", "USB Mic"}, InputDevice{"usb-1", "USB Mic"}},
      {"no name: listed under its UID",
       {1, false, false, "usb-2", std::nullopt},
       InputDevice{"usb-2", "usb-2"}},
      {"output only", {0, false, false, "spk", "Speakers"}, std::nullopt},
      {"hidden", {1, true, false, "h", "Hidden"}, std::nullopt},
      {"private aggregate", {2, false, true, "agg", "Agg"}, std::nullopt},
      {"public aggregate with inputs",
       {2, false, false, "agg-pub", "Agg"},
       InputDevice{"agg-pub", "Agg"}},
      {"no UID", {1, false, false, std::nullopt, "X"}, std::nullopt},
      {"the virtual microphone",
       {1, false, false, "com.nuvro.device.mic", "Nuvro Microphone"},
       std::nullopt},
      {"the product prefix in capitals",
       {1, false, false, "COM.NUVRO.other", "Other"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offeredInput(c.facts), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace nv::app
