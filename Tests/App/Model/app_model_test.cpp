// The app model on the dispatch stand-in's manual clock: settings and their persistence, the
// poll cadence and status replies, the replay after a connection, the version mismatch, daemon
// trouble and its remedy, the user's commands and the microphone permission flow.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "App/Model/AppModel.h"
#include "Platform/Log/log.h"
#include "model_fakes.h"
#include "temp_sysroot.h"

namespace nv::app {
namespace {

using namespace std::chrono_literals;
using test::FakeDaemonClient;

// Drives a real AppModel by hand and checks its observable fields, the stored preferences and the
// calls its client recorded. make() builds the model from fakes held by the fixture; reply() plays
// the daemon's answers and advance() moves a manual clock that sets the poll ticks. Main-queue
// work waits for turn() or settle(), while launchd questions, bootstraps and restarts finish on
// other threads and need settle() or a log wait in real time. The fixture's preferences and fakes
// outlive the model, so dropping it and calling make() again plays a second launch on the same
// stored settings.
constexpr const char* kAttachedIdle =
    R"({"attached":true,"external_clients":0,"dsp_mode":"passthrough"})";
constexpr const char* kAttachedActive =
    R"({"attached":true,"external_clients":1,"dsp_mode":"active"})";

class AppModelTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override { defaults = std::make_shared<prefs::Preferences>(kAppDefaultsDomain); }
  void TearDown() override {
    // The model goes first, so tasks still queued find none. Then any hold() still in force is
    // lifted, and the last drain lets the background work end while the fixture's members exist.
    model.reset();
    launch->release();
    settle([] { return false; }, 50ms);
  }

  // Settings and fakes that matter at launch must be in place before this call. The new model is
  // created before the assignment lets go of an old one, so a test that plays a second launch
  // resets model first.
  std::shared_ptr<AppModel> make() {
    AppModelEnvironment env;
    env.defaults = defaults;
    env.client = client;
    env.launchControl = launch;
    env.microphone = mic;
    env.devices = devices;
    env.activation = activation;
    env.processes = processes;
    env.urls = urls;
    env.updater = std::make_shared<BasicUpdateClient>(launch);
    env.helperRegistration = nullptr;
    env.helperClient = std::make_shared<HelperClient>();
    env.abPlayer = std::make_shared<ABPreviewPlayer>();
    env.onboarding = std::make_shared<NullOnboardingFlow>();
    // Records every switch of crash reporting with its tag, including the one made while the model
    // is being created.
    env.setCrashReporting = [this](bool on, const std::string& id) {
      crashSwitch.emplace_back(on, id);
    };
    // Shared, not the fixture's own: the question runs on a global queue and may finish after the
    // fixture is gone.
    env.plistExists = [flag = plistFlag] { return flag->load(); };
    env.clock = &clock;
    // A fixed user id, so the restart command expected in the microphone test can be built from
    // the same number.
    env.uid = 501;
    model = AppModel::create(std::move(env));
    return model;
  }

  // Runs main-queue work (the test thread is the main thread) until pred holds.
  bool settle(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Draining before the check means that work already queued counts even with a very short
      // timeout. A predicate that stays false turns the call into a plain wait that keeps the
      // queue running.
      dispatch::drainMainQueue();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  void turn() { dispatch::drainMainQueue(); }
  // The callback by itself changes nothing yet; the model handles the text on the turn that
  // follows.
  void reply(const std::string& json) {
    client->onStatus(json);
    turn();
  }
  // Moves the clock and then lets the queued work run. A test that needs something to arrive
  // between those two steps moves the clock directly.
  void advance(double seconds) {
    clock.advance(
        std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)));
    turn();
  }

  // The model gets a bare pointer to this clock. Members are destroyed in reverse order, so being
  // declared first it goes last.
  dispatch::ManualClock clock;
  std::shared_ptr<prefs::Preferences> defaults;
  std::shared_ptr<FakeDaemonClient> client = std::make_shared<FakeDaemonClient>();
  std::shared_ptr<test::FakeLaunchControl> launch = std::make_shared<test::FakeLaunchControl>();
  std::shared_ptr<test::FakeMicrophone> mic = std::make_shared<test::FakeMicrophone>();
  std::shared_ptr<test::FakeDevices> devices = std::make_shared<test::FakeDevices>();
  std::shared_ptr<ActivationCenter> activation = std::make_shared<ActivationCenter>();
  std::shared_ptr<test::FakeProcesses> processes = std::make_shared<test::FakeProcesses>();
  std::shared_ptr<test::FakeUrls> urls = std::make_shared<test::FakeUrls>();
  std::shared_ptr<std::atomic<bool>> plistFlag = std::make_shared<std::atomic<bool>>(true);
  // An alias that lets tests write plist = false. It binds to the object plistFlag owns, so it has
  // to be declared after it.
  std::atomic<bool>& plist = *plistFlag;
  std::vector<std::pair<bool, std::string>> crashSwitch;
  std::shared_ptr<AppModel> model;
};

TEST_F(AppModelTest, EmptyDefaultsGiveTheDocumentedStartAndANewInstallationTag) {
  make();
  EXPECT_TRUE(model->masterEnabled.get());
  EXPECT_DOUBLE_EQ(model->strengthDb.get(), 28.8);
  EXPECT_EQ(model->selectedInputUID.get(), "");
  EXPECT_FALSE(model->telemetryEnabled.get());
  EXPECT_TRUE(model->telemetryUndecided());
  EXPECT_EQ(model->micName.get(), "System default");
  EXPECT_EQ(model->status.get(), recoveringStatus());
  const std::string id = model->installationId();
  // The pattern is a random (version 4) UUID in capitals: the third group starts with 4, the
  // fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
  EXPECT_EQ(defaults->stringValue(kInstallationIdKey), id);
  // Initial values neither persist nor reach the daemon; crash reporting follows the consent.
  EXPECT_FALSE(defaults->contains(kMasterEnabledKey));
  EXPECT_TRUE(client->calls().empty());
  // Exactly one switch, made during creation: off, because there is no consent yet, and already
  // carrying the new tag.
  EXPECT_EQ(crashSwitch, (std::vector<std::pair<bool, std::string>>{{false, id}}));
  // A second launch keeps the tag.
  model.reset();
  make();
  EXPECT_EQ(model->installationId(), id);
}

// A value of the wrong type counts as missing, so text "12" gives 28.8, but an integer 20 is
// accepted as the strength 20.0. Consent is stricter: 1 does not read as true, though it does end
// the undecided state.
TEST_F(AppModelTest, StoredSettingsOfAnotherTypeReadAsDefaults) {
  struct Case {
    const char* name;
    const char* key;
    plist::Value stored;
    std::function<void(AppModel&)> check;
  };
  const Case cases[] = {
      {"master as text", kMasterEnabledKey, plist::Value("false"),
       [](AppModel& m) { EXPECT_TRUE(m.masterEnabled.get()); }},
      {"master false", kMasterEnabledKey, plist::Value(false),
       [](AppModel& m) { EXPECT_FALSE(m.masterEnabled.get()); }},
      {"strength as text", kStrengthDbKey, plist::Value("12"),
       [](AppModel& m) { EXPECT_DOUBLE_EQ(m.strengthDb.get(), 28.8); }},
      {"strength as integer", kStrengthDbKey, plist::Value(20),
       [](AppModel& m) { EXPECT_DOUBLE_EQ(m.strengthDb.get(), 20.0); }},
      {"input as number", kSelectedInputUIDKey, plist::Value(3),
       [](AppModel& m) { EXPECT_EQ(m.selectedInputUID.get(), ""); }},
      {"consent as the number 1", kTelemetryEnabledKey, plist::Value(1),
       [](AppModel& m) {
         EXPECT_FALSE(m.telemetryEnabled.get()) << "a number is no consent";
         EXPECT_FALSE(m.telemetryUndecided()) << "but a value of any type is a decision";
       }},
      {"consent true", kTelemetryEnabledKey, plist::Value(true),
       [](AppModel& m) { EXPECT_TRUE(m.telemetryEnabled.get()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(defaults->set(c.key, c.stored));
    make();
    c.check(*model);
    model.reset();
    // Without this the value would still be stored when the next case makes its model.
    defaults->remove(c.key);
  }
}

// A damaged preferences file at launch: the settings before the damage survive, the rest take
// their defaults, the damaged file is kept aside and named in the log.
TEST_F(AppModelTest, ADamagedSettingsFileKeepsWhatCanBeReadAndIsKeptAside) {
  devices->list.push_back({"usb-1", "USB Mic"});
  // The model writes the file itself, so the damaged versions below derive from the real layout
  // rather than from one typed into the test.
  make();
  const std::string id = model->installationId();
  model->telemetryEnabled = true;
  model->masterEnabled = false;
  model->selectedInputUID = "usb-1";
  model->strengthDb = 12.5;
  model.reset();
  std::string whole;
  {
    std::ifstream in(defaults->file(), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A setting survives a cut when the line of its value ends before it.
  const auto valueLineEnd = [&](const char* key) {
    const size_t at = whole.find(std::string("<key>") + key + "</key>");
    // The inner search finds the end of the key's line, the outer one the end of the value's line.
    // If those are at 100 and 120, the result is 120, and a cut at 120 holds the whole value
    // without its line break.
    return whole.find('\n', whole.find('\n', at) + 1);
  };
  struct Case {
    const char* name;
    std::string damaged;
  };
  // A fixed seed makes the noise the same on every run, so a failure can be repeated.
  std::mt19937 random(26);
  std::string noise(700, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const Case cases[] = {
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"cut after the consent", whole.substr(0, valueLineEnd(kTelemetryEnabledKey))},
      {"700 random bytes", noise}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole folder, including the copy kept aside by the previous case; otherwise the
    // count of one below would fail from the second case on.
    std::filesystem::remove_all(defaults->file().parent_path());
    std::filesystem::create_directories(defaults->file().parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the model reads them.
    std::ofstream(defaults->file(), std::ios::binary) << c.damaged;
    // Noise is recognised by its length of 700 bytes and keeps nothing. A cut keeps a setting when
    // the end of its value line is not past the cut, equality included.
    const auto kept = [&](const char* key) {
      return c.damaged.size() != noise.size() && valueLineEnd(key) <= c.damaged.size();
    };
    // Has to exist before make(), because the damage is found and logged during creation.
    log::MemorySink sink(true);
    make();
    EXPECT_EQ(model->telemetryEnabled.get(), kept(kTelemetryEnabledKey));
    // Inverted because false was stored and true is the default: a surviving setting reads false,
    // a lost one true.
    EXPECT_EQ(model->masterEnabled.get(), !kept(kMasterEnabledKey));
    EXPECT_EQ(model->selectedInputUID.get(), kept(kSelectedInputUIDKey) ? "usb-1" : "");
    EXPECT_DOUBLE_EQ(model->strengthDb.get(), kept(kStrengthDbKey) ? 12.5 : 28.8);
    // When the stored tag is lost the model makes a new one, so the ids differ.
    EXPECT_EQ(model->installationId() == id, kept(kInstallationIdKey));
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(defaults->file().parent_path()))
      if (e.path().filename().string().starts_with("com.nuvro.app.plist.damaged-"))
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0], std::ios::binary);
    // The copy must hold the damaged bytes exactly, not a repaired version.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              c.damaged);
    EXPECT_EQ(sink.count(aside[0].string()), 1u);
    model.reset();
  }
}

TEST_F(AppModelTest, MicNameFollowsTheDeviceListAndKeepsAMissingChoice) {
  devices->list.push_back({"usb-1", "USB Mic"});
  defaults->set(kSelectedInputUIDKey, "gone");
  make();
  EXPECT_EQ(model->micName.get(), "Selected mic (unavailable)");
  // A microphone that is absent may come back, so the choice stays stored and only the displayed
  // name tells that it is unavailable.
  EXPECT_EQ(defaults->stringValue(kSelectedInputUIDKey), "gone");
  model->selectInput("usb-1");
  EXPECT_EQ(model->micName.get(), "USB Mic");
  model->selectInput("");
  EXPECT_EQ(model->micName.get(), "System default");
  // Just the two selections reach the daemon; the stored "gone" sent nothing. The system default
  // goes out as an empty id, hence the trailing space.
  EXPECT_EQ(client->calls(), (std::vector<std::string>{"input usb-1", "input "}));
  EXPECT_EQ(defaults->stringValue(kSelectedInputUIDKey), "");
}

TEST_F(AppModelTest, AssignmentsAnnounceEvenEqualValuesButAssignDoesNot) {
  make();
  int announced = 0;
  std::vector<bool> seen;
  Subscription all = model->objectWillChange().subscribe([&] { ++announced; });
  Subscription one = model->masterEnabled.subscribe([&](const bool& next) {
    seen.push_back(next);
    // Holds for both assignments: the first writes true over true, and during the second the field
    // still has the old true while next is false.
    EXPECT_TRUE(model->masterEnabled.get()) << "announced before the value is stored";
  });
  model->masterEnabled = true;
  model->masterEnabled = false;
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(announced, 2);
  // assign() compares first: writing false over false leaves the count at 2, and the true that
  // follows raises it to 3.
  assign(model->inputPinnedUnavailable, false);
  EXPECT_EQ(announced, 2);
  assign(model->inputPinnedUnavailable, true);
  EXPECT_EQ(announced, 3);
  one.reset();
  model->masterEnabled = true;
  EXPECT_EQ(seen.size(), 2u) << "an ended subscription hears nothing";
}

TEST_F(AppModelTest, ConsentAssignmentAlwaysStoresSendsAndSwitches) {
  make();
  // Drops the switch recorded during creation, so the count below belongs to the assignment alone.
  crashSwitch.clear();
  model->telemetryEnabled = false;  // the value it already has
  EXPECT_EQ(defaults->boolValue(kTelemetryEnabledKey), false);
  EXPECT_EQ(client->calls(), (std::vector<std::string>{"consent 0"}));
  EXPECT_EQ(crashSwitch.size(), 1u);
  // This is why an equal value must not be skipped: a user who answers no leaves the field at
  // false, and only the stored key turns that into a decision.
  EXPECT_FALSE(model->telemetryUndecided());
  model->masterEnabled = false;
  model->strengthDb = 12.5;
  EXPECT_EQ(defaults->boolValue(kMasterEnabledKey), false);
  EXPECT_EQ(defaults->doubleValue(kStrengthDbKey), 12.5);
  // Assigning these two fields saves them but sends nothing; setMaster() is the call that also
  // sends the command.
  EXPECT_EQ(client->calls().size(), 1u) << "only the consent handler talks to the daemon";
}

// Both signs of an earlier installation are needed: a stored consent, whatever its value, and the
// plist. Either one alone is not enough.
TEST_F(AppModelTest, LegacyOnboardingNeedsConsentKeyAndPlist) {
  struct Case {
    bool consentKey, plistPresent, expected;
  };
  for (const Case& c :
       {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    if (c.consentKey) {
      // A refusal is stored on purpose, since the presence of the key counts and not a yes.
      defaults->set(kTelemetryEnabledKey, false);
    } else {
      defaults->remove(kTelemetryEnabledKey);
    }
    plist = c.plistPresent;
    make();
    EXPECT_EQ(model->migrateLegacyOnboardingAsCompleted(), c.expected)
        << c.consentKey << c.plistPresent;
    plist = true;
    EXPECT_TRUE(model->driverInstalled());
    plist = false;
    EXPECT_FALSE(model->driverInstalled()) << "read afresh";
    model.reset();
  }
}

// Connecting polls at once and then every 10 s: nothing at 9.9 s, the second poll at 10 s. The
// popover's period gives four polls in one second, so its ticks are 0.25 s apart.
TEST_F(AppModelTest, PollCadenceFollowsTheRequestedPeriod) {
  make();
  advance(30);
  EXPECT_TRUE(client->calls().empty()) << "no poll before the first period is set";
  model->connectDaemon();
  EXPECT_EQ(client->calls(), (std::vector<std::string>{"start", "poll"}));
  advance(9.9);
  EXPECT_EQ(client->count("poll"), 1u);
  advance(0.1);
  EXPECT_EQ(client->count("poll"), 2u);
  model->setPollInterval(AppModel::pollPopover);
  EXPECT_EQ(client->count("poll"), 3u) << "polls at once";
  advance(1.0);
  EXPECT_EQ(client->count("poll"), 7u);
  model->setPollInterval(AppModel::pollPopover);  // the same period still polls and restarts
  // The eighth poll is immediate, and the next is due a full period later: none after 0.2 s, the
  // ninth after 0.25 s.
  EXPECT_EQ(client->count("poll"), 8u);
  advance(0.2);
  EXPECT_EQ(client->count("poll"), 8u);
  advance(0.05);
  EXPECT_EQ(client->count("poll"), 9u);
}

TEST_F(AppModelTest, RepliesMapStatusAndAnUnchangedReplyAnnouncesNothing) {
  make();
  model->connectDaemon();
  reply(kAttachedIdle);
  EXPECT_EQ(model->status.get(), (DisplayStatus{StatusDot::green, "Ready", true}));
  EXPECT_EQ(model->lastJSON(), kAttachedIdle);
  int announced = 0;
  // Subscribed after the first reply, so its change to Ready is not counted.
  Subscription all = model->objectWillChange().subscribe([&] { ++announced; });
  reply(kAttachedIdle);
  EXPECT_EQ(announced, 0);
  reply(
      R"({"attached":true,"external_clients":1,"dsp_mode":"active","input_pinned_unavailable":true})");
  EXPECT_EQ(model->status.get().label, "Active");
  EXPECT_TRUE(model->inputPinnedUnavailable.get());
}

TEST_F(AppModelTest, ReconnectionReplaysFourCommandsMasterFirstConsentLast) {
  make();
  model->masterEnabled = false;
  model->strengthDb = 10.0;
  model->selectedInputUID = "usb-1";
  model->telemetryEnabled = true;
  // Assigning the consent above has already sent a command, which would otherwise stand ahead of
  // the replay.
  client->clear();
  client->onConnect();
  EXPECT_TRUE(client->calls().empty()) << "on a later turn";
  turn();
  // The order is part of the check. std::to_string writes six decimals, so the expected strength
  // command is "strength 10.000000".
  EXPECT_EQ(client->calls(),
            (std::vector<std::string>{"master 0", "strength " + std::to_string(10.0), "input usb-1",
                                      "consent 1"}));
}

TEST_F(AppModelTest, VersionMismatchShowsUpdateNuvroForGoodAndTheSwitchKeepsIt) {
  make();
  model->connectDaemon();
  reply(kAttachedIdle);
  client->onVersionMismatch(11);
  turn();
  const DisplayStatus update{StatusDot::red, "Update Nuvro", false};
  EXPECT_TRUE(model->updateRequired.get());
  EXPECT_EQ(model->status.get(), update);
  reply(kAttachedActive);
  EXPECT_EQ(model->status.get(), update);
  // The notice freezes only what is shown; the reply itself is still taken in and kept.
  EXPECT_EQ(model->lastJSON(), kAttachedActive);
  // The noise-removal switch must not overwrite the notice while the update is required.
  model->setMaster(false);
  EXPECT_EQ(model->status.get(), update);
  model->setMaster(true);
  EXPECT_EQ(model->status.get(), update);
  EXPECT_EQ(client->count("master 1"), 1u) << "the command still goes out";
}

TEST_F(AppModelTest, SwitchFollowsTheLastReplyUnlessATroubleIsShown) {
  mic->current = MicrophoneAuthorization::authorized;
  make();
  model->connectDaemon();
  reply(kAttachedActive);
  model->setMaster(false);
  // No new reply came in: the pill is worked out again from the last one, which said active,
  // together with the switch now off.
  EXPECT_EQ(model->status.get(), (DisplayStatus{StatusDot::grey, "Off", true}));
  EXPECT_EQ(mic->requests.load(), 0);
  EXPECT_EQ(client->count("master 0"), 1u);
  model->daemonTrouble = DaemonTrouble::serviceNotRunning;
  model->setMaster(true);
  // Compared with the step before, only the trouble is new, and it stops the switch from
  // recomputing the pill.
  EXPECT_EQ(model->status.get().label, "Off") << "left alone while a trouble is shown";
}

TEST_F(AppModelTest, UnansweredPollsClassifyTroubleOnceAndAReplyClearsIt) {
  struct Case {
    const char* name;
    bool plist, loaded;
    DaemonTrouble expected;
    // How often launchd is asked whether the job is loaded. An absent plist settles the matter
    // beforehand, hence 0 in the first case.
    int loadedQueries;
  };
  const Case cases[] = {
      {"plist absent: launchd not asked", false, true, DaemonTrouble::driverNotInstalled, 0},
      {"not loaded", true, false, DaemonTrouble::serviceNotRunning, 1},
      {"loaded but silent", true, true, DaemonTrouble::serviceNotResponding, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plist = c.plist;
    launch->loaded = c.loaded;
    launch->loadedQueries = 0;
    make();
    model->connectDaemon();
    reply(kAttachedIdle);
    model->setPollInterval(1.0);
    // The reply came at 0 s, so after two ticks the silence is 2 s old. One second more reaches
    // the limit of 3 s and starts the classification.
    advance(2.0);
    EXPECT_FALSE(model->daemonTrouble.get().has_value()) << "younger than 3 s";
    advance(1.0);
    // launchd is asked off the main thread, so the result needs real time as well as the manual
    // clock.
    ASSERT_TRUE(settle([&] { return model->daemonTrouble.get().has_value(); }));
    EXPECT_EQ(*model->daemonTrouble.get(), c.expected);
    EXPECT_EQ(model->status.get(), recoveringStatus()) << "an attached pill turns to Recovering";
    advance(5.0);
    // Lets a wrongly started second query finish before the count is read.
    settle([] { return false; }, 20ms);
    EXPECT_EQ(launch->loadedQueries.load(), c.loadedQueries)
        << "no second classification while shown";
    // The text equals the last reply, yet it must still clear the trouble and bring the pill back
    // to Ready.
    reply(kAttachedIdle);
    EXPECT_FALSE(model->daemonTrouble.get().has_value());
    EXPECT_EQ(model->status.get().label, "Ready");
    model.reset();
  }
}

TEST_F(AppModelTest, NoClassificationWhileInstallingAndUpdateNoticeStays) {
  make();
  model->connectDaemon();
  model->installing = true;
  // Two ticks of the 10 s period pass unanswered, long beyond the 3 s limit, so only the
  // installing flag holds the classification back.
  advance(20.0);
  settle([] { return false; }, 20ms);
  EXPECT_FALSE(model->daemonTrouble.get().has_value());
  model->installing = false;
  client->onVersionMismatch(13);
  turn();
  advance(10.0);
  ASSERT_TRUE(settle([&] { return model->daemonTrouble.get().has_value(); }));
  // The trouble is recorded but does not replace the notice, which outranks Recovering.
  EXPECT_EQ(model->status.get().label, "Update Nuvro");
}

TEST_F(AppModelTest, AReplyDuringClassificationDropsItsResult) {
  // Without the reply below the classification would end in serviceNotRunning, so a result that
  // slipped through would be noticed.
  launch->loaded = false;
  make();
  model->connectDaemon();
  model->setPollInterval(1.0);
  advance(2.0);
  // The tick at 3 s finds the daemon stale and starts a classification; the reply that arrives
  // meanwhile makes it reachable again before the result is published.
  clock.advance(1s);
  // The clock was moved without a turn, so the reply is already queued when the main queue next
  // runs.
  client->onStatus(kAttachedIdle);
  ASSERT_TRUE(settle(
      [&] { return launch->loadedQueries.load() == 1 && model->lastJSON() == kAttachedIdle; }));
  // Waits for the outdated result to arrive and be discarded; checking at once could pass too
  // early.
  settle([] { return false; }, 50ms);
  EXPECT_FALSE(model->daemonTrouble.get().has_value());
  // The guard was cleared: a later stale stretch (polls from 4 s on unanswered) classifies again.
  for (int tick = 0; tick < 4; ++tick) advance(1.0);
  // Four ticks lead from 3 s to 7 s, which is 3 s after the first unanswered poll at 4 s.
  EXPECT_TRUE(settle([&] { return model->daemonTrouble.get().has_value(); }));
}

TEST_F(AppModelTest, StartServiceRunsOneBootstrapAndPollsAfterSuccess) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    launch->bootstraps = 0;
    launch->bootstrapSucceeds = succeeds;
    make();
    model->daemonTrouble = DaemonTrouble::serviceNotRunning;
    client->clear();
    // Keeps the first bootstrap unfinished, so the second startService() meets one under way and
    // must not add another.
    launch->hold();
    model->startService();
    model->startService();
    EXPECT_TRUE(model->startingService.get());
    launch->release();
    ASSERT_TRUE(settle([&] { return !model->startingService.get(); }));
    EXPECT_EQ(launch->bootstraps.load(), 1);
    // The trouble is cleared after a failed bootstrap too; the difference is that only success
    // polls the daemon.
    EXPECT_FALSE(model->daemonTrouble.get().has_value());
    EXPECT_EQ(client->count("poll"), succeeds ? 1u : 0u);
    model.reset();
  }
}

TEST_F(AppModelTest, MicrophoneRequestGrantsRestartTheDaemonOnce) {
  log::MemorySink sink(true);
  make();
  int prompts = 0;
  // With a prompt installed, switching on calls it in place of asking the system; the request
  // waits for performMicRequest().
  model->onNeedsMicPrompt = [&] { ++prompts; };
  model->setMaster(true);
  EXPECT_EQ(prompts, 1) << "the shell explains first";
  EXPECT_EQ(mic->requests.load(), 0);

  bool done = false;
  model->performMicRequest([&] { done = true; });
  ASSERT_TRUE(settle([&] { return done; }));
  EXPECT_EQ(model->microphoneAuthorization.get(), MicrophoneAuthorization::authorized);
  // The restart runs after done is reported, so its log line is waited for and the process list is
  // read once it is there.
  ASSERT_TRUE(sink.waitFor("daemon restart after mic grant rc=0", 2s));
  EXPECT_EQ(processes->all(), (std::vector<std::vector<std::string>>{nuvroDaemonRestartArgv(501)}));
  EXPECT_TRUE(sink.contains("nuvro-app: microphone access granted"));

  // Decided: done at once, no request, no log.
  sink.clear();
  bool again = false;
  model->performMicRequest([&] { again = true; });
  // Checked with no turn in between: when access is already decided, the completion runs inside
  // the call.
  EXPECT_TRUE(again);
  EXPECT_EQ(mic->requests.load(), 1);
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(AppModelTest, DeniedOrUndecidedWithoutPromptHandledWithoutRestart) {
  log::MemorySink sink(true);
  mic->grant = false;
  make();
  model->requestMicrophoneAccessIfNeeded();  // no prompt installed: the request goes out
  ASSERT_TRUE(settle(
      [&] { return model->microphoneAuthorization.get() == MicrophoneAuthorization::denied; }));
  ASSERT_TRUE(sink.waitFor("microphone access denied", 2s));
  // Asks a second time now that the answer is denied; the wait after it lets a stray request show
  // up in the count.
  model->requestMicrophoneAccessIfNeeded();
  settle([] { return false; }, 20ms);
  EXPECT_EQ(mic->requests.load(), 1) << "denied: nothing more is asked";
  EXPECT_TRUE(processes->all().empty());
  model->openMicrophonePrivacySettings();
  EXPECT_EQ(urls->opened,
            (std::vector<std::string>{
                "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"}));
}

TEST_F(AppModelTest, DeviceChangesAndActivationReachTheModelOnALaterTurn) {
  make();
  devices->list.push_back({"usb-2", "Plugged"});
  model->selectedInputUID = "usb-2";
  // Calling an empty std::function throws, so the test stops here if the model installed no
  // listener.
  ASSERT_TRUE(devices->changed);
  devices->changed();
  EXPECT_EQ(model->inputDevices.get().size(), 1u);
  turn();
  EXPECT_EQ(model->inputDevices.get().size(), 2u);
  // The list has grown to two entries and holds the chosen device, but the name is recomputed on a
  // reply, not on a device change.
  EXPECT_EQ(model->micName.get(), "System default") << "the name waits for the next reply";
  reply(kAttachedIdle);
  EXPECT_EQ(model->micName.get(), "Plugged");

  mic->current = MicrophoneAuthorization::authorized;
  activation->postDidBecomeActive();
  EXPECT_EQ(model->microphoneAuthorization.get(), MicrophoneAuthorization::notDetermined);
  turn();
  EXPECT_EQ(model->microphoneAuthorization.get(), MicrophoneAuthorization::authorized);
}

TEST_F(AppModelTest, ReleasedModelIgnoresLateCallbacks) {
  make();
  // Copies are taken because the listener is removed along with the model; they play callbacks
  // that were already on their way.
  std::function<void(std::string)> onStatus = client->onStatus;
  std::function<void()> changed = devices->changed;
  model.reset();
  EXPECT_FALSE(devices->changed) << "the device listener is removed with the model";
  // Nothing is checked after this point: the test passes if the late calls and the turn run
  // without reaching the released model.
  onStatus(kAttachedIdle);
  changed();
  turn();  // the late tasks find no model and do nothing
}

}  // namespace
}  // namespace nv::app
