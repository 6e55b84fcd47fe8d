// The install, uninstall and pending system install flows on the app model, with the helper's
// answers scripted and a real file system in a temporary system root: what each answer shows,
// what stays busy, what is kept or cleared, and when the daemon is connected.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "App/System/SystemComponents.h"
#include "Platform/SysRoot/sysroot.h"
#include "model_fakes.h"
#include "temp_sysroot.h"

namespace nv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The helper as the flows see it: each answer scripted, each call recorded. An answer can be
// held to play a helper that is still at work.
class ScriptedHelperClient final : public HelperClient {
 public:
  // The defaults script a helper that agrees to everything, so a test sets only the answer it is
  // about. The helper is rebuilt by SetUp, which brings these defaults back.
  HelperAuthorization authorization = HelperAuthorization::proceed;
  // nullopt plays a helper that gave no reply, which the parsers turn into unreachable.
  std::optional<std::string> installReply = R"({"code":"ok","changed":["driver"]})";
  // The reported path is the same as kBundle, so by default an uninstall finds and deletes the
  // bundle that SetUp wrote.
  std::optional<std::string> prepareReply =
      R"({"code":"ok","gui_app_path":"/Applications/Nuvro.app"})";
  bool removeAnswer = true;
  bool finalizeAnswer = true;
  // While this is set, the completion is stored in heldInstall and not called, so the test decides
  // when the answer comes, or that it never does.
  bool holdInstall = false;
  bool holdFinalize = false;
  TextCompletion heldInstall;
  FlagCompletion heldFinalize;
  // Calls are kept in order with their arguments, and the accept flag as a final 1 or 0. Tests
  // compare the whole list, so an extra or reordered call fails too.
  std::vector<std::string> calls;

  // Answers before the call returns, so a flow must not rely on the completion coming later.
  void authorize(std::function<void(HelperAuthorization)> done) override {
    calls.push_back("authorize");
    done(authorization);
  }
  void prepareForRemoval(bool accept, TextCompletion done) override {
    calls.push_back(std::string("prepare ") + (accept ? "1" : "0"));
    done(prepareReply);
  }
  // An empty path is recorded as "remove " with the trailing space, which the uninstall table
  // expects literally.
  void removeAppBundle(std::string path, FlagCompletion done) override {
    calls.push_back("remove " + path);
    done(removeAnswer);
  }
  void finalizeRemoval(FlagCompletion done) override {
    calls.push_back("finalize");
    // The call has already been recorded here, so a held finalize still shows up in calls.
    if (holdFinalize) {
      heldFinalize = std::move(done);
      return;
    }
    done(finalizeAnswer);
  }
  // The unnamed second string is not recorded, so no test here checks it.
  void installSystemPkg(std::string pkg, std::string, bool accept, TextCompletion done) override {
    calls.push_back("install " + pkg + (accept ? " 1" : " 0"));
    if (holdInstall) {
      heldInstall = std::move(done);
      return;
    }
    done(installReply);
  }
  size_t count(const std::string& prefix) const {
    // rfind from position 0 matches only at the start of an entry: "install" counts "install
    // <path> 1" whatever the path and flag are.
    return size_t(std::count_if(calls.begin(), calls.end(),
                                [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
};

// Registered with a loaded job is the state in which the helper is used as it stands, without a
// new registration or any waiting on the clock.
class FakeRegistration final : public HelperRegistration {
 public:
  HelperRegState regState = HelperRegState::registered;
  HelperLaunchdJob job = HelperLaunchdJob::loaded;
  // Decides how an uninstall ends once the app has deleted its own bundle: if unregistering fails,
  // the flow asks the helper to finalize before it quits.
  bool unregisterFails = false;
  int unregisters = 0;
  HelperRegState state() override { return regState; }
  HelperLaunchdJob launchdJob() override { return job; }
  std::optional<ServiceError> registerHelper() override { return std::nullopt; }
  std::optional<ServiceError> unregisterHelper() override {
    ++unregisters;
    if (unregisterFails) return ServiceError{"SMAppServiceErrorDomain", 1, "denied"};
    return std::nullopt;
  }
};

using test::CountingOnboarding;

// A system path, not a real one: the tests go through sysroot, which places it under the temporary
// root.
constexpr const char* kBundle = "/Applications/Nuvro.app";
// The flows work this path out from bundlePath, and the recorded install calls are compared with
// it, so it has to follow the bundle's layout.
constexpr const char* kPkg = "/Applications/Nuvro.app/Contents/Resources/Nuvro-System.pkg";

// Joins a real AppModel and real SystemComponents to fakes for the daemon, launch control,
// registration, helper and onboarding. Tests start a flow, run the main queue with turn() or move
// the manual clock, then read the model and the recorded calls.
class SystemFlowsTest : public nv::test::SysRootTest {
 protected:
  // Also run again by table cases that need a fresh bundle, model and collaborators.
  void SetUp() override {
    // The old flows and model go first and the queue is drained before anything is replaced, so
    // work left from an earlier case can't run in the middle of the next one.
    flows.reset();
    model.reset();
    dispatch::drainMainQueue();
    daemon = std::make_shared<test::FakeDaemonClient>();
    launch = std::make_shared<test::FakeLaunchControl>();
    registration = std::make_shared<FakeRegistration>();
    helper = std::make_shared<ScriptedHelperClient>();
    onboarding = std::make_shared<CountingOnboarding>();
    terminations = 0;
    // The flows look for both the package and the manifest before they turn to the helper, so the
    // bundle needs both for any test that gets that far.
    writeBundle(kBundle);
    sys.writeSystemFile(std::string(kBundle) + "/Contents/Resources/Nuvro-System.pkg", "xar!");
    sys.writeSystemFile(std::string(kBundle) + "/Contents/Resources/manifest.json",
                        R"({"driver":"1.0"})");
    AppModelEnvironment env = test::fakeEnvironment(daemon, launch, &clock);
    // Kept before env is moved away, so that tests can write and read the same preferences the
    // model uses.
    defaults = env.defaults;
    env.helperRegistration = registration;
    env.helperClient = helper;
    env.onboarding = onboarding;
    model = AppModel::create(std::move(env));
    SystemEnvironment system;
    system.bundlePath = kBundle;
    system.launchControl = launch;
    // Counts the request to quit where the app would end, which lets a test see a second one.
    system.terminate = [this] { ++terminations; };
    // The model and the flows share one clock, so a single advance() moves the timers of both.
    system.clock = &clock;
    flows = SystemComponents::create(model, system);
  }
  // Drains while the clock, the fakes and the counter still exist, since queued work may refer to
  // them, and releases the flows ahead of the model they were created with.
  void TearDown() override {
    flows.reset();
    model.reset();
    dispatch::drainMainQueue();
  }

  void writeBundle(const std::string& path) {
    sys.writeSystemFile(path + "/Contents/MacOS/nuvro-app", "#!");
  }
  bool exists(const std::string& systemPath) { return fs::exists(sysroot::resolve(systemPath)); }
  // Runs the main-queue work that is ready, and what that work submits in turn. The flows hop
  // only through the main queue, except the agent's bootstrap after a system install that did
  // not succeed: connectedAfterBootstrap() waits for that one.
  void turn() {
    while (dispatch::drainMainQueue() > 0) {
    }
  }
  // Runs the main queue until the daemon has been connected (launchctl runs on a global queue
  // first), 10 s at most; the assertions that follow say what is missing.
  void connectedAfterBootstrap() {
    // Real time is needed here: the bootstrap runs on a global queue that the manual clock doesn't
    // control. If the first turn has already connected the daemon, the loop is not entered.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    turn();
    while (daemon->count("start") == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      turn();
    }
  }
  void advance(double seconds) {
    // Once the clock has moved, the main queue is run as well, so work that a timer hands over
    // there is finished before the next assertion.
    clock.advance(
        std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)));
    turn();
  }

  // SetUp doesn't reset this clock, so its time runs on from one table case to the next; only
  // differences in time mean anything.
  dispatch::ManualClock clock;
  std::shared_ptr<prefs::Preferences> defaults;
  std::shared_ptr<test::FakeDaemonClient> daemon = std::make_shared<test::FakeDaemonClient>();
  std::shared_ptr<test::FakeLaunchControl> launch = std::make_shared<test::FakeLaunchControl>();
  std::shared_ptr<FakeRegistration> registration = std::make_shared<FakeRegistration>();
  std::shared_ptr<ScriptedHelperClient> helper = std::make_shared<ScriptedHelperClient>();
  std::shared_ptr<CountingOnboarding> onboarding = std::make_shared<CountingOnboarding>();
  std::shared_ptr<AppModel> model;
  std::shared_ptr<SystemComponents> flows;
  int terminations = 0;
};

// ---- Install or repair ----

TEST_F(SystemFlowsTest, InstallOutcomes) {
  // Worded for notFound, the state the last row switches to, and not for registered, which the
  // other rows use.
  const std::string unreachable =
      nuvroHelperUnreachableMessage(HelperRegState::notFound, HelperOp::installOrRepair);
  struct Case {
    std::optional<std::string> reply;
    std::optional<std::string> message;
    bool audioDialog;
  };
  const Case cases[] = {
      {R"({"code":"ok","changed":["driver","broker","daemon_agent"]})", "Driver installed.", false},
      {R"({"code":"downgrade","installed":"2.0.0","incoming":"1.0.0"})",
       "A newer version (2.0.0) is already installed.", false},
      {R"({"code":"rolled_back","log_path":"/var/log/nuvro-install.log"})",
       "Install failed and was rolled back — see /var/log/nuvro-install.log.", false},
      {R"({"code":"install_failed","log_path":"/var/log/nuvro-install.log"})",
       "Install failed — see /var/log/nuvro-install.log.", false},
      {R"({"code":"untrusted_package","reason":"wrong_team"})",
       nuvroUntrustedPackageMessage("wrong_team"), false},
      {R"({"code":"audio_active"})", std::nullopt, true},
      {R"({"code":"unauthorized"})", nuvroAdminRequiredMessage(), false},
      {std::nullopt, unreachable, false},  // worded by the state read when it is reported
  };
  // The rows share one model, so each flow also has to replace what the last one left: the
  // audio_active row expects no message although the row before it set one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.value_or("<none>"));
    registration->regState = HelperRegState::registered;
    helper->calls.clear();
    daemon->clear();
    model->showInstallAudioActiveDialog = false;
    helper->installReply = c.reply;
    // notFound does not stop an install early: the helper is still asked for the right and for the
    // install, as the expected calls show.
    if (!c.reply) registration->regState = HelperRegState::notFound;
    flows->installOrRepairDriver();
    // The busy flag is set before the call returns, without waiting for the main queue, so a
    // second click in the same turn is already refused.
    EXPECT_TRUE(*model->installing);
    turn();
    EXPECT_FALSE(*model->installing);
    EXPECT_EQ(*model->installMessage, c.message);
    EXPECT_EQ(*model->showInstallAudioActiveDialog, c.audioDialog);
    EXPECT_EQ(helper->calls,
              (std::vector<std::string>{"authorize", std::string("install ") + kPkg + " 0"}));
    // The daemon lets go of the rings before and picks them up after, whatever the outcome.
    EXPECT_EQ(daemon->calls(), (std::vector<std::string>{"prepare-broker", "resume-broker"}));
  }
  // Confirming the audio dialog runs the whole flow again, accepting the interruption.
  helper->calls.clear();
  // The last row left the helper without a reply, so one is set again.
  helper->installReply = R"({"code":"ok"})";
  flows->installOrRepairDriver(true);
  turn();
  EXPECT_EQ(helper->calls,
            (std::vector<std::string>{"authorize", std::string("install ") + kPkg + " 1"}));
}

TEST_F(SystemFlowsTest, InstallRefusedBeforeTheHelper) {
  // Busy: nothing changes.
  for (bool installing : {true, false}) {
    // Sets one flag at a time, first installing and then uninstalling, as either alone must block
    // an install.
    model->installing = installing;
    model->uninstalling = !installing;
    flows->installOrRepairDriver();
    turn();
    EXPECT_EQ(*model->installMessage, std::nullopt);
    EXPECT_TRUE(helper->calls.empty());
  }
  // Both flags have to be down again, or the steps below would be refused as busy and prove
  // nothing.
  model->installing = false;
  model->uninstalling = false;

  // Refused right: the daemon is not asked to let go and the helper gets nothing.
  helper->authorization = HelperAuthorization::denied;
  flows->installOrRepairDriver();
  turn();
  EXPECT_FALSE(*model->installing);
  EXPECT_EQ(*model->installMessage, nuvroAdminRequiredMessage());
  EXPECT_EQ(helper->calls, std::vector<std::string>{"authorize"});
  EXPECT_TRUE(daemon->calls().empty());

  // A helper too slow to ask for the right: unreachable, not "needs a password".
  helper->authorization = HelperAuthorization::unreachable;
  flows->installOrRepairDriver();
  turn();
  EXPECT_EQ(*model->installMessage,
            nuvroHelperUnreachableMessage(HelperRegState::registered, HelperOp::installOrRepair));

  // Missing package, missing manifest, manifest that is not UTF-8: no prompt.
  const std::string manifest = std::string(kBundle) + "/Contents/Resources/manifest.json";
  // Each one damages a bundle that SetUp has just written complete, so exactly one thing is wrong
  // at a time.
  const std::vector<std::function<void()>> breakages = {
      [&] { fs::remove(sysroot::resolve(kPkg)); },
      [&] { fs::remove(sysroot::resolve(manifest)); },
      [&] { sys.writeSystemFile(manifest, "\xff\xfe{}"); },
  };
  for (const auto& breakIt : breakages) {
    // This also puts the helper's authorization back to proceed. The empty call list below
    // therefore shows that the bundle is checked before the user is asked.
    SetUp();  // a fresh bundle and model
    breakIt();
    flows->installOrRepairDriver();
    turn();
    EXPECT_FALSE(*model->installing);
    EXPECT_EQ(*model->installMessage,
              std::optional<std::string>(
                  "Installer package missing from Nuvro.app — reinstall the app."));
    EXPECT_TRUE(helper->calls.empty());
  }
}

// The watchdog tells the user but the flow stays busy until the helper answers, so nothing can
// start beside an install that is still running.
TEST_F(SystemFlowsTest, WatchdogOnlyInformsWhileTheHelperWorks) {
  helper->holdInstall = true;
  flows->installOrRepairDriver();
  turn();
  // Stops the test if the install never reached the helper, because the held completion is called
  // further down.
  ASSERT_TRUE(helper->heldInstall);
  // 19.9 s and then 0.1 s bracket the watchdog's 20 s from both sides.
  advance(19.9);
  EXPECT_EQ(*model->installMessage, std::nullopt);
  advance(0.1);
  EXPECT_EQ(*model->installMessage,
            nuvroHelperUnreachableMessage(HelperRegState::registered, HelperOp::installOrRepair));
  EXPECT_TRUE(*model->installing);
  // The count includes authorize calls, so both attempts must be turned away before they prompt
  // the user.
  const size_t calls = helper->calls.size();
  flows->installOrRepairDriver();
  flows->performUninstall(false);
  turn();
  EXPECT_EQ(helper->calls.size(), calls);
  // The late answer still counts.
  helper->heldInstall(R"({"code":"ok","changed":["driver"]})");
  turn();
  EXPECT_FALSE(*model->installing);
  EXPECT_EQ(*model->installMessage, std::optional<std::string>("Driver installed."));
}

// The first watchdog is due at 20 s and the second, started at 10 s, at 30 s. At 20 s an install
// is running again, so a watchdog that looked only at the busy flag would report the wrong one.
TEST_F(SystemFlowsTest, EarlierWatchdogDoesNotFireIntoALaterOperation) {
  flows->installOrRepairDriver();  // answered at once; its watchdog stays pending
  turn();
  advance(10);
  helper->holdInstall = true;
  flows->installOrRepairDriver();
  turn();
  advance(10);  // the first watchdog's time
  EXPECT_EQ(*model->installMessage, std::nullopt);
  advance(10);  // the second's
  EXPECT_NE(*model->installMessage, std::nullopt);
  // Lets the held install finish, so the flow is not left busy at teardown.
  helper->heldInstall(R"({"code":"ok"})");
  turn();
}

// ---- Uninstall ----

TEST_F(SystemFlowsTest, UninstallOutcomes) {
  struct Case {
    std::optional<std::string> reply;
    std::optional<std::string> message;
    bool audioDialog;
  };
  // The "downgrade" row shows that a code unknown to prepare reads the same as no answer. The
  // audio_active row also checks that the message of the row before it is cleared.
  const Case cases[] = {
      {R"({"code":"incomplete","log_path":"/var/log/nuvro-uninstall.log"})",
       "Uninstall incomplete — see /var/log/nuvro-uninstall.log; you may need to reboot and "
       "re-run.",
       false},
      {R"({"code":"audio_active"})", std::nullopt, true},
      {R"({"code":"unauthorized"})", nuvroAdminRequiredMessage(), false},
      {std::nullopt, nuvroUninstallUnreachableMessage(), false},
      {R"({"code":"downgrade"})", nuvroUninstallUnreachableMessage(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.value_or("<none>"));
    model->showAudioActiveDialog = false;
    helper->calls.clear();
    helper->prepareReply = c.reply;
    flows->performUninstall(false);
    EXPECT_TRUE(*model->uninstalling);
    turn();
    EXPECT_FALSE(*model->uninstalling);
    EXPECT_EQ(*model->uninstallMessage, c.message);
    EXPECT_EQ(*model->showAudioActiveDialog, c.audioDialog);
    EXPECT_EQ(helper->calls, (std::vector<std::string>{"authorize", "prepare 0"}));
    // With any answer but ok the app neither quits nor touches its bundle, so the user can try
    // again.
    EXPECT_EQ(terminations, 0);
    EXPECT_TRUE(exists(kBundle));
  }
  // Requesting only raises the confirmation; performUninstall does the work.
  flows->requestUninstall();
  EXPECT_TRUE(*model->showUninstallConfirm);
}

TEST_F(SystemFlowsTest, UninstallStopsBeforeTheHelper) {
  struct Case {
    HelperRegState state;
    // Has no effect in the first two rows: the preflight stops them before the helper is asked,
    // hence their empty call lists.
    HelperAuthorization answer;
    std::optional<std::string> message;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {HelperRegState::requiresApproval,
       HelperAuthorization::proceed,
       nuvroUninstallPreflight(HelperRegState::requiresApproval).message,
       {}},
      {HelperRegState::notRegistered,
       HelperAuthorization::proceed,
       nuvroUninstallPreflight(HelperRegState::notRegistered).message,
       {}},
      {HelperRegState::registered,
       HelperAuthorization::denied,
       nuvroAdminRequiredMessage(),
       {"authorize"}},
      {HelperRegState::registered,
       HelperAuthorization::unreachable,
       nuvroUninstallUnreachableMessage(),
       {"authorize"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(helperRegStateName(c.state));
    helper->calls.clear();
    registration->regState = c.state;
    helper->authorization = c.answer;
    flows->performUninstall(false);
    turn();
    EXPECT_FALSE(*model->uninstalling);
    EXPECT_EQ(*model->uninstallMessage, c.message);
    EXPECT_EQ(helper->calls, c.calls);
  }
  // Busy: nothing changes.
  registration->regState = HelperRegState::registered;
  helper->authorization = HelperAuthorization::proceed;
  helper->calls.clear();
  model->installing = true;
  flows->performUninstall(false);
  turn();
  EXPECT_TRUE(helper->calls.empty());
}

// The finishing sequence: the bundle the app checks is the bundle it deletes, and only a
// Nuvro.app bundle is ever deleted by the app itself.
TEST_F(SystemFlowsTest, UninstallFinishingSequence) {
  struct Case {
    const char* name;
    // The path the helper reports for the app, possibly empty. It is what a removal by the helper
    // is given, whatever it is.
    std::string guiAppPath;
    bool unregisterFails;
    bool helperRemoves;
    std::vector<std::string> expectedCalls;  // after authorize and prepare
    int terminations;
    // Looks at kBundle only. It stays in place in the "helper removes it" row, because another
    // path was reported and the scripted helper deletes nothing.
    bool bundleGone;
  };
  // When the app deletes the bundle itself, finalize follows only if unregistering failed. After a
  // removal by the helper, finalize follows even though unregistering would work. A failed removal
  // ends the flow without finalize and without quitting.
  const Case cases[] = {
      {"writable place, unregistered", kBundle, false, true, {}, 1, true},
      {"writable place, unregister fails", kBundle, true, true, {"finalize"}, 1, true},
      {"no path reported", "", false, false, {"remove "}, 0, false},
      {"not a Nuvro bundle",
       "/Users/Shared/Stuff",
       false,
       false,
       {"remove /Users/Shared/Stuff"},
       0,
       false},
      {"helper removes it",
       "/Users/Shared/Stuff",
       false,
       true,
       {"remove /Users/Shared/Stuff", "finalize"},
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new start: a finished uninstall has deleted the bundle and leaves
    // uninstalling set.
    SetUp();
    // This folder gets the same executable inside as a real bundle, so containing one must not be
    // enough for the app to delete it.
    writeBundle("/Users/Shared/Stuff");
    sys.writeSystemFile("/Users/Shared/Stuff/keep.txt", "mine");
    sys.writeSystemFile("/Users/x/Library/Application Support/Nuvro/state.json", "{}");
    // Created so that its absence at the end means it was removed, not that it never existed.
    fs::create_directories(sysroot::homePath("Library/Application Support/Nuvro"));
    registration->unregisterFails = c.unregisterFails;
    helper->removeAnswer = c.helperRemoves;
    // The path is pasted into the JSON without escaping, so paths in the table must not contain
    // quotes or backslashes.
    helper->prepareReply = R"({"code":"ok","gui_app_path":")" + c.guiAppPath + R"("})";
    flows->performUninstall(false);
    turn();
    std::vector<std::string> expected = {"authorize", "prepare 0"};
    expected.insert(expected.end(), c.expectedCalls.begin(), c.expectedCalls.end());
    EXPECT_EQ(helper->calls, expected);
    EXPECT_EQ(terminations, c.terminations);
    EXPECT_EQ(!exists(kBundle), c.bundleGone);
    EXPECT_TRUE(exists("/Users/Shared/Stuff/keep.txt"));
    // The support folder is cleared in every row, including those where the bundle could not be
    // removed.
    EXPECT_FALSE(fs::exists(sysroot::homePath("Library/Application Support/Nuvro")));
    if (c.terminations == 0) {
      EXPECT_FALSE(*model->uninstalling);
      EXPECT_EQ(*model->uninstallMessage, nuvroBundleRemovalFailedMessage());
    } else {
      EXPECT_TRUE(*model->uninstalling);  // never cleared on the way out
    }
  }
}

TEST_F(SystemFlowsTest, UninstallQuitsOnceWhenTheFinalizeAnswerAndTheFallbackBothCome) {
  // Unregistering has to fail here, otherwise the flow would quit without asking for finalize and
  // there would be nothing to hold.
  registration->unregisterFails = true;
  helper->holdFinalize = true;
  flows->performUninstall(false);
  turn();
  ASSERT_TRUE(helper->heldFinalize);
  advance(1);
  helper->heldFinalize(true);
  turn();
  EXPECT_EQ(terminations, 1);
  // Brings the total to 4 s, past the 3 s fallback, which must find that the app has already been
  // told to quit.
  advance(3);
  EXPECT_EQ(terminations, 1);
}

TEST_F(SystemFlowsTest, UninstallQuitsAfterTheFallbackWhenTheHelperNeverAnswers) {
  registration->unregisterFails = true;
  helper->holdFinalize = true;
  flows->performUninstall(false);
  turn();
  // 2.9 s and 0.1 s bracket the fallback: no quit before 3 s, one quit at 3 s.
  advance(2.9);
  EXPECT_EQ(terminations, 0);
  advance(0.1);
  EXPECT_EQ(terminations, 1);
}

// ---- Pending system install ----

TEST_F(SystemFlowsTest, PendingSystemInstallOutcomes) {
  // Follows the banners for downgrade, rollback, failure and a refused right. The untrusted and
  // unreachable banners end without it, and the audio banner has its own advice.
  const std::string use = " Use Settings → Install / Repair driver.";
  struct Case {
    std::optional<std::string> reply;
    // The pending record is dropped after ok, downgrade and an untrusted package. It stays after a
    // rollback, a failure, active audio, a refused right or no answer.
    bool recordKept;
    std::optional<std::string> banner;
    UpdateState state;
  };
  const Case cases[] = {
      {R"({"code":"ok","changed":["driver"]})", false, std::nullopt, UpdateState::idle()},
      {R"({"code":"downgrade","installed":"2.0.0","incoming":"1.0.0"})", false,
       "A newer version (2.0.0) is already installed." + use,
       UpdateState::error("System update blocked")},
      {R"({"code":"rolled_back","log_path":"/var/log/nuvro-install.log"})", true,
       "Update install failed and was rolled back — see /var/log/nuvro-install.log." + use,
       UpdateState::error("System update failed")},
      {R"({"code":"install_failed","log_path":"/var/log/nuvro-install.log"})", true,
       "Update install failed — see /var/log/nuvro-install.log." + use,
       UpdateState::error("System update failed")},
      {R"({"code":"untrusted_package","reason":"unsigned"})", false,
       nuvroUntrustedPackageMessage("unsigned"), UpdateState::error("Update package not trusted")},
      {R"({"code":"audio_active"})", true,
       "Audio is in use — quit apps using the mic and retry via Install / Repair driver.",
       UpdateState::error("System update deferred")},
      {R"({"code":"unauthorized"})", true, nuvroAdminRequiredMessage() + use,
       UpdateState::error("Administrator approval needed")},
      {std::nullopt, true,
       nuvroHelperUnreachableMessage(HelperRegState::registered, HelperOp::systemUpdate),
       UpdateState::error("Installer helper unreachable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.value_or("<none>"));
    SetUp();
    // Must come after SetUp, which creates a new model environment and with it new preferences.
    defaults->set(kPendingUpdateKey, plist::Value(std::string("system 2.1.0")));
    helper->installReply = c.reply;
    // The version passed here differs from the recorded 2.1.0, and an ok clears the record all the
    // same.
    flows->runPendingSystemInstall("9.9.9");
    EXPECT_TRUE(*model->installing);
    EXPECT_EQ(*model->updateState, UpdateState::installing());
    connectedAfterBootstrap();
    EXPECT_FALSE(*model->installing);
    EXPECT_EQ(*model->updateSystemBanner, c.banner);
    EXPECT_EQ(*model->updateState, c.state);
    EXPECT_EQ(defaults->contains(kPendingUpdateKey), c.recordKept);
    // Always the bundle's own package, accepting an audio interruption.
    EXPECT_EQ(helper->calls,
              (std::vector<std::string>{"authorize", std::string("install ") + kPkg + " 1"}));
    // The quotes are part of the search, so "ok" inside a longer word such as broker would not
    // count as success.
    const bool succeeded = c.reply && c.reply->find("\"ok\"") != std::string::npos;
    // Every other ending brings back the agent launch recovery booted out, then connects.
    EXPECT_EQ(launch->bootstraps.load(), succeeded ? 0 : 1);
    EXPECT_EQ(daemon->count("start"), 1u);
    // Onboarding is presented only after a successful install.
    EXPECT_EQ(onboarding->presented, succeeded ? 1 : 0);
    // Unlike an install started by the user, this one doesn't ask the daemon to let go first; the
    // daemon is connected only at the end.
    EXPECT_EQ(daemon->count("prepare-broker"), 0u);
  }
}

TEST_F(SystemFlowsTest, PendingSystemInstallEndingBeforeTheHelper) {
  struct Case {
    const char* name;
    HelperRegState state;
    HelperAuthorization answer;
    bool removePackage;
    std::string banner;
    UpdateState updateState;
    // Tells whether the flow got as far as asking for the right; the install itself is not reached
    // in any row.
    bool asked;
  };
  // requiresApproval and notRegistered end the flow before the helper is asked, while notFound
  // goes on to the authorization, which is why the refused row can use it.
  const Case cases[] = {
      {"waiting for approval", HelperRegState::requiresApproval, HelperAuthorization::proceed,
       false,
       "Nuvro's installer helper was turned off — re-enable it in Login Items to install "
       "updates or uninstall.",
       UpdateState::error("Installer helper unavailable"), false},
      {"not registered", HelperRegState::notRegistered, HelperAuthorization::proceed, false,
       "Nuvro's installer helper isn't registered yet.",
       UpdateState::error("Installer helper unavailable"), false},
      {"package missing", HelperRegState::registered, HelperAuthorization::proceed, true,
       "Update package missing from Nuvro.app — use Settings → Install / Repair driver.",
       UpdateState::error("Update package missing"), false},
      {"right refused", HelperRegState::notFound, HelperAuthorization::denied, false,
       nuvroAdminRequiredMessage() + " Use Settings → Install / Repair driver.",
       UpdateState::error("Administrator approval needed"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    defaults->set(kPendingUpdateKey, plist::Value(std::string("system 2.1.0")));
    registration->regState = c.state;
    helper->authorization = c.answer;
    if (c.removePackage) fs::remove(sysroot::resolve(kPkg));
    flows->runPendingSystemInstall("2.1.0");
    connectedAfterBootstrap();
    EXPECT_FALSE(*model->installing);
    EXPECT_EQ(*model->updateSystemBanner, std::optional<std::string>(c.banner));
    EXPECT_EQ(*model->updateState, c.updateState);
    // The record survives each of these endings, even a missing package, in contrast to the cases
    // where the helper itself rejected the package.
    EXPECT_TRUE(defaults->contains(kPendingUpdateKey));
    // Although nothing was installed, the agent still has to be bootstrapped and the daemon
    // connected, or the app would be left without it.
    EXPECT_EQ(launch->bootstraps.load(), 1);
    EXPECT_EQ(daemon->count("start"), 1u);
    EXPECT_EQ(helper->count("authorize"), c.asked ? 1u : 0u);
    EXPECT_EQ(helper->count("install"), 0u);
  }
}

TEST_F(SystemFlowsTest, PendingSystemInstallWatchdogKeepsOthersOut) {
  helper->holdInstall = true;
  flows->runPendingSystemInstall("2.1.0");
  turn();
  // Same 20 s as for a manual install, but the text goes to the update banner and is worded for a
  // system update.
  advance(20);
  EXPECT_EQ(*model->updateSystemBanner,
            nuvroHelperUnreachableMessage(HelperRegState::registered, HelperOp::systemUpdate));
  EXPECT_TRUE(*model->installing);
  flows->installOrRepairDriver();
  turn();
  // Still the one held call: a manual install is refused while the pending one is running.
  EXPECT_EQ(helper->count("install"), 1u);
  helper->heldInstall(R"({"code":"ok"})");
  // A plain turn is enough, since a successful install needs no bootstrap on the global queue
  // before the daemon is connected.
  turn();
  EXPECT_FALSE(*model->installing);
  // The late success takes back the watchdog's banner.
  EXPECT_EQ(*model->updateSystemBanner, std::nullopt);
  EXPECT_EQ(daemon->count("start"), 1u);
}

}  // namespace
}  // namespace nv::app
