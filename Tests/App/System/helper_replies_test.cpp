// The helper's replies as outcomes, and every text the system-component flows show.
#include <gtest/gtest.h>

#include "App/System/HelperRepair.h"
#include "App/System/HelperReplies.h"

namespace nv::app {
namespace {

using PK = PrepareOutcome::Kind;
using IK = InstallOutcome::Kind;

// Anything that is not an object with a code string this parser knows counts as no answer: an
// array, a numeric code, the wrong case "OK", and also "downgrade", which only the install parser
// accepts.
TEST(HelperRepliesTest, PrepareReplies) {
  struct Case {
    // nullopt is a call that brought no reply at all, "" a reply without content; both must come
    // out as unreachable.
    std::optional<std::string> reply;
    // The second member is the app path for ok and the log path for incomplete. A gui_app_path of
    // the wrong type, such as 7, leaves it empty and the kind stays ok, so callers must cope with
    // ok and no path.
    PrepareOutcome expected;
  };
  const Case cases[] = {
      {std::nullopt, {PK::unreachable, ""}},
      {"", {PK::unreachable, ""}},
      {"{}", {PK::unreachable, ""}},
      {"not json", {PK::unreachable, ""}},
      {R"(["ok"])", {PK::unreachable, ""}},
      {R"({"code":5})", {PK::unreachable, ""}},
      {R"({"code":"OK"})", {PK::unreachable, ""}},
      {R"({"code":"downgrade"})", {PK::unreachable, ""}},
      {R"({"code":"ok"})", {PK::ok, ""}},
      {R"({"code":"ok","gui_app_path":"/Applications/Nuvro.app"})",
       {PK::ok, "/Applications/Nuvro.app"}},
      {R"({"code":"ok","gui_app_path":7})", {PK::ok, ""}},
      {R"({"code":"incomplete","log_path":"/var/log/nuvro-uninstall.log"})",
       {PK::incomplete, "/var/log/nuvro-uninstall.log"}},
      {R"({"code":"audio_active"})", {PK::audioActive, ""}},
      {R"({"code":"unauthorized"})", {PK::unauthorized, ""}},
  };
  for (const Case& c : cases) {
    // The fallback text keeps a failing nullopt row distinguishable from the row with the empty
    // string.
    EXPECT_EQ(nuvroParsePrepareReply(c.reply), c.expected) << c.reply.value_or("<none>");
  }
}

// The install reply has its own set of codes: "incomplete" is valid for prepare but unreachable
// here, just as "downgrade" is the other way round.
TEST(HelperRepliesTest, InstallReplies) {
  // Starts from a default outcome and sets only the kind; the builders below add the fields that
  // their code carries, so a row states just what its reply should fill.
  auto outcome = [](IK kind) {
    InstallOutcome o;
    o.kind = kind;
    return o;
  };
  // The changed list is taken whole or not at all: ["driver",1] gives an empty list, not
  // {"driver"}, and the outcome is still ok.
  auto ok = [&](std::vector<std::string> changed) {
    InstallOutcome o = outcome(IK::ok);
    o.changed = std::move(changed);
    return o;
  };
  auto withLog = [&](IK kind, std::string log) {
    InstallOutcome o = outcome(kind);
    o.logPath = std::move(log);
    return o;
  };
  // A version missing from the reply stays an empty string and the kind remains downgrade, as the
  // row with only "installed" shows.
  auto downgrade = [&](std::string installed, std::string incoming) {
    InstallOutcome o = outcome(IK::downgrade);
    o.installed = std::move(installed);
    o.incoming = std::move(incoming);
    return o;
  };
  // The reason is kept as the helper sent it, or empty if there was none. Turning it into words is
  // left to nuvroUntrustedPackageMessage, which has a phrase for the empty reason too.
  auto untrusted = [&](std::string reason) {
    InstallOutcome o = outcome(IK::untrustedPackage);
    o.reason = std::move(reason);
    return o;
  };
  struct Case {
    std::optional<std::string> reply;
    InstallOutcome expected;
  };
  const Case cases[] = {
      {std::nullopt, outcome(IK::unreachable)},
      {"", outcome(IK::unreachable)},
      {"{}", outcome(IK::unreachable)},
      {R"(["ok"])", outcome(IK::unreachable)},
      {R"({"code":5})", outcome(IK::unreachable)},
      {R"({"code":"OK"})", outcome(IK::unreachable)},
      {R"({"code":"incomplete"})", outcome(IK::unreachable)},
      {R"({"code":"ok"})", ok({})},
      {R"({"code":"ok","changed":["driver","broker","daemon_agent"]})",
       ok({"driver", "broker", "daemon_agent"})},
      {R"({"code":"ok","changed":["driver",1]})", ok({})},
      {R"({"code":"audio_active"})", outcome(IK::audioActive)},
      {R"({"code":"downgrade","installed":"2.0.0","incoming":"1.0.0"})",
       downgrade("2.0.0", "1.0.0")},
      {R"({"code":"downgrade","installed":"2.0.0"})", downgrade("2.0.0", "")},
      {R"({"code":"rolled_back","log_path":"/var/log/nuvro-install.log"})",
       withLog(IK::rolledBack, "/var/log/nuvro-install.log")},
      {R"({"code":"install_failed","log_path":"/var/log/nuvro-install.log"})",
       withLog(IK::failed, "/var/log/nuvro-install.log")},
      {R"({"code":"untrusted_package","reason":"wrong_team"})", untrusted("wrong_team")},
      {R"({"code":"untrusted_package"})", untrusted("")},
      {R"({"code":"unauthorized"})", outcome(IK::unauthorized)},
      {R"({"code":"disk_full","folder":"/Library/Audio/Plug-Ins/HAL","log_path":"/var/log/nuvro-install.log"})",
       [&] {
         // A full disk fills two fields, the folder and the log path, so this row extends withLog
         // in a lambda that is called on the spot.
         InstallOutcome o = withLog(IK::diskFull, "/var/log/nuvro-install.log");
         o.folder = "/Library/Audio/Plug-Ins/HAL";
         return o;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nuvroParseInstallReply(c.reply), c.expected) << c.reply.value_or("<none>");
  }
}

// An install that failed without a rollback must not claim one.
TEST(HelperRepliesTest, InstallTexts) {
  // The replies below spell this path out inside their JSON, so a change here has to be made there
  // as well.
  const std::string log = "/var/log/nuvro-install.log";
  struct Case {
    const char* reply;
    std::string text;
  };
  // There is no row for audio_active, because the flows answer it with a dialog instead of a text.
  // The disk_full text names the folder and leaves out the log path, though the reply carries
  // both.
  const Case cases[] = {
      {R"({"code":"ok","changed":["driver"]})", "Driver installed."},
      {R"({"code":"downgrade","installed":"2.0.0","incoming":"1.0.0"})",
       "A newer version (2.0.0) is already installed."},
      {R"({"code":"rolled_back","log_path":"/var/log/nuvro-install.log"})",
       "Install failed and was rolled back — see " + log + "."},
      {R"({"code":"install_failed","log_path":"/var/log/nuvro-install.log"})",
       "Install failed — see " + log + "."},
      {R"({"code":"unauthorized"})", nuvroAdminRequiredMessage()},
      {R"({"code":"untrusted_package","reason":"unsigned"})",
       nuvroUntrustedPackageMessage("unsigned")},
      // A full disk is the machine's, named where it is; never an altered app.
      {R"({"code":"disk_full","folder":"/var/db/nuvro/install-staging","log_path":"/var/log/nuvro-install.log"})",
       "Install failed — the disk that holds /var/db/nuvro/install-staging is full. Nothing was "
       "changed; free some space on it, then try again."},
  };
  for (const Case& c : cases) {
    // Each reply goes through the parser first, so a row fails if either the parsing or the
    // wording changes.
    EXPECT_EQ(nuvroInstallOutcomeMessage(nuvroParseInstallReply(std::string(c.reply))), c.text)
        << c.reply;
  }
}

// Reasons are matched exactly. An unlisted one, an empty one or one in the wrong case gets the
// general phrase "it failed verification", so a new reason from the helper still gives a whole
// sentence.
TEST(HelperRepliesTest, UntrustedPackagePhrases) {
  const SupportPages pages{"https://support.example", "https://download.example"};
  // This ending is the same for every reason and names the second address of pages, the download
  // page, not the support page.
  const std::string closing =
      ". The copy of Nuvro.app on this Mac has been altered; reinstall it from "
      "https://download.example.";
  const std::pair<const char*, const char*> cases[] = {
      {"unsigned", "it is not signed"},
      {"not_notarized", "it is not notarized by Apple"},
      {"not_developer_id", "it is not signed with a Developer ID certificate"},
      {"wrong_team", "it was signed by a different developer"},
      {"unknown_authority", "its certificate chain is not Apple's"},
      {"chain_truncated", "its certificate chain is not Apple's"},
      {"staging_failed", "it could not be staged for verification"},
      {"unreadable", "it failed verification"},
      {"", "it failed verification"},
      {"WRONG_TEAM", "it failed verification"},
  };
  for (const auto& [reason, phrase] : cases) {
    EXPECT_EQ(
        nuvroUntrustedPackageMessage(reason, pages),
        std::string("Nuvro refused to install its system components because ") + phrase + closing)
        << reason;
  }
}

// Only requiresApproval and notRegistered stop an uninstall up front. With notFound and unknown it
// goes ahead, and a helper that then fails to answer is reported by the unreachable message.
TEST(HelperRepliesTest, UninstallPreflightAndBundleRemoval) {
  const SupportPages pages{"https://support.example", "https://download.example"};
  using S = HelperRegState;
  EXPECT_EQ(nuvroUninstallPreflight(S::requiresApproval, pages),
            (UninstallPreflight{true,
                                "Can't uninstall — Nuvro's installer helper is turned off. "
                                "Re-enable Nuvro under Login Items & Extensions in System "
                                "Settings, then try again."}));
  const UninstallPreflight notRegistered = nuvroUninstallPreflight(S::notRegistered, pages);
  EXPECT_TRUE(notRegistered.blocked);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message is checked just for the support address, which leaves its wording free.
  EXPECT_EQ(notRegistered.message.rfind(
                "Can't uninstall — Nuvro's installer helper isn't registered on this Mac, so "
                "Nuvro's background components can't be removed automatically. ",
                0),
            0u);
  EXPECT_NE(notRegistered.message.find("https://support.example"), std::string::npos);
  // A default UninstallPreflight is the answer that lets the uninstall go on.
  for (S proceed : {S::registered, S::notFound, S::unknown}) {
    EXPECT_EQ(nuvroUninstallPreflight(proceed, pages), UninstallPreflight{});
  }
  EXPECT_EQ(nuvroBundleRemovalStrategy(true), BundleRemoval::fileManager);
  EXPECT_EQ(nuvroBundleRemovalStrategy(false), BundleRemoval::needsPrivilege);
  EXPECT_EQ(nuvroUninstallUnreachableMessage(pages).rfind(
                "Uninstall failed — Nuvro's installer helper stopped responding partway through, "
                "so some of Nuvro may still be installed. Restart your Mac, then try again. ",
                0),
            0u);
  EXPECT_NE(nuvroUninstallUnreachableMessage(pages).find("https://support.example"),
            std::string::npos);
}

// The first half checks the text for a state alone, the second the text for a state together with
// the operation that failed. notRegistered and notFound read the same in the first and differ in
// the second.
TEST(HelperRepliesTest, RegistrationTexts) {
  using S = HelperRegState;
  EXPECT_EQ(nuvroHelperRegMessage(S::registered), "Nuvro's installer helper is ready.");
  EXPECT_EQ(nuvroHelperRegMessage(S::requiresApproval),
            "Nuvro's installer helper was turned off — re-enable it in Login Items to install "
            "updates or uninstall.");
  EXPECT_EQ(nuvroHelperRegMessage(S::notRegistered),
            "Nuvro's installer helper isn't registered yet.");
  EXPECT_EQ(nuvroHelperRegMessage(S::notFound), "Nuvro's installer helper isn't registered yet.");
  EXPECT_EQ(nuvroHelperRegMessage(S::unknown), "Nuvro's installer helper status is unknown.");

  const SupportPages pages{"https://s.example", "https://d.example"};
  // The leading space joins this to the sentence before it. The registered texts carry the address
  // in a sentence of their own, and the requiresApproval texts give no address, since the remedy
  // is in System Settings.
  const std::string help = " For help, visit https://s.example.";
  struct Case {
    S state;
    // The operation picks the opening words and, for requiresApproval, the closing advice too: an
    // install says to try again, an update sends the user to Install / Repair driver.
    HelperOp op;
    std::string text;
  };
  // notFound and unknown share the "didn't respond" text, so each is paired with one operation
  // only.
  const Case cases[] = {
      {S::registered, HelperOp::installOrRepair,
       "Install failed — macOS has approved Nuvro's installer helper but won't start it. Restart "
       "your Mac, then try again. If that doesn't help, visit https://s.example."},
      {S::registered, HelperOp::systemUpdate,
       "Update failed — macOS has approved Nuvro's installer helper but won't start it. Restart "
       "your Mac, then try again. If that doesn't help, visit https://s.example."},
      {S::requiresApproval, HelperOp::installOrRepair,
       "Can't install — Nuvro's installer helper is turned off. Re-enable Nuvro under Login "
       "Items & Extensions in System Settings, then try again."},
      {S::requiresApproval, HelperOp::systemUpdate,
       "Can't update — Nuvro's installer helper is turned off. Re-enable Nuvro under Login "
       "Items & Extensions in System Settings, then use Settings → Install / Repair driver."},
      {S::notRegistered, HelperOp::installOrRepair,
       "Install failed — Nuvro's installer helper isn't registered on this Mac, so Nuvro's "
       "background components can't be installed automatically." +
           help},
      {S::notRegistered, HelperOp::systemUpdate,
       "Update failed — Nuvro's installer helper isn't registered on this Mac, so Nuvro's "
       "background components can't be installed automatically." +
           help},
      {S::notFound, HelperOp::installOrRepair,
       "Install failed — Nuvro's installer helper didn't respond." + help},
      {S::unknown, HelperOp::systemUpdate,
       "Update failed — Nuvro's installer helper didn't respond." + help},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nuvroHelperUnreachableMessage(c.state, c.op, pages), c.text)
        << helperRegStateName(c.state) << " " << helperOpNoun(c.op);
  }
}

// The repair of an approved helper without a launchd job, on a scripted clock.
TEST(HelperRepairTest, LoadApprovedHelper) {
  struct Case {
    const char* name;
    bool registerFails;
    // The counter is raised before it is compared, so the first check is number 1 and 0 can never
    // match.
    int loadedOnCheck;  // 0: never
    int expectedChecks;
    // A wait comes between two checks, not after the last: ten checks give nine waits of 0.3 s,
    // 2.7 s in all, before the repair gives up.
    std::vector<double> expectedDelays;
    std::vector<std::string> expectedLog;
  };
  const std::string stillMissing = "helper job still not loaded after register()";
  // For "loaded on the third check" the path is register, check, wait, check, wait, check: three
  // checks and two delays. A failed registration ends the repair at once, without a check or a
  // wait, and success logs nothing.
  const Case cases[] = {
      {"loaded at once", false, 1, 1, {}, {}},
      {"loaded on the third check", false, 3, 3, {0.3, 0.3}, {}},
      {"never loaded", false, 0, 10, std::vector<double>(9, 0.3), {stillMissing}},
      {"register fails",
       true,
       1,
       0,
       {},
       {"helper register failed: state=registered domain=SMAppServiceErrorDomain code=1 desc=no"}},
  };
  for (const Case& c : cases) {
    int registers = 0, checks = 0, done = 0;
    std::vector<double> delays;
    std::vector<std::string> log;
    // Delayed work is parked here and its delay only recorded, so the test takes no real time.
    std::vector<std::function<void()>> pending;
    nuvroLoadApprovedHelper(
        [&]() -> std::optional<ServiceError> {
          ++registers;
          // Domain, code and description must all reappear in the log line that the last row
          // expects, next to the state.
          if (c.registerFails) return ServiceError{"SMAppServiceErrorDomain", 1, "no"};
          return std::nullopt;
        },
        [&] { return ++checks == c.loadedOnCheck; },
        [&](double s, std::function<void()> work) {
          delays.push_back(s);
          pending.push_back(std::move(work));
        },
        [&](const std::string& line) { log.push_back(line); }, [&] { ++done; });
    while (!pending.empty()) {
      // The work is moved out and popped before it runs, because it may push the next step onto
      // the same vector; running it in place could destroy it midway.
      auto work = std::move(pending.back());
      pending.pop_back();
      work();
    }
    EXPECT_EQ(registers, 1) << c.name;
    EXPECT_EQ(checks, c.expectedChecks) << c.name;
    EXPECT_EQ(delays, c.expectedDelays) << c.name;
    EXPECT_EQ(log, c.expectedLog) << c.name;
    // The continuation must run exactly once even when registering fails or the job never loads,
    // as the caller's operation waits for it.
    EXPECT_EQ(done, 1) << c.name;
  }
}

// Before every privileged operation: only an approved helper without a launchd job is
// registered again, and launchd is asked about the job only for an approved helper.
TEST(HelperRepairTest, LoadHelperIfApproved) {
  class Registration final : public HelperRegistration {
   public:
    HelperRegState regState = HelperRegState::registered;
    // Needs at least one entry: with an empty list size() - 1 would wrap round and the index would
    // be out of range.
    std::vector<HelperLaunchdJob> jobs;  // answers in turn; the last repeats
    int queries = 0, registers = 0;
    HelperRegState state() override { return regState; }
    HelperLaunchdJob launchdJob() override {
      // With {absent, absent, loaded} the queries read entries 0, 1 and 2, and a fourth would read
      // entry 2 again.
      const size_t i = std::min(size_t(queries++), jobs.size() - 1);
      return jobs[i];
    }
    std::optional<ServiceError> registerHelper() override {
      ++registers;
      return std::nullopt;
    }
    std::optional<ServiceError> unregisterHelper() override { return std::nullopt; }
  };
  using S = HelperRegState;
  using J = HelperLaunchdJob;
  struct Case {
    S state;
    std::vector<J> jobs;
    int queries;
    int registers;
    int delays;
  };
  // An unknown job is left alone just like a loaded one. In the third row the first query finds
  // the job absent and leads to the registration, the second still finds it absent and leads to
  // one delay, and the third finds it loaded.
  const Case cases[] = {
      {S::registered, {J::loaded}, 1, 0, 0},
      {S::registered, {J::unknown}, 1, 0, 0},
      {S::registered, {J::absent, J::absent, J::loaded}, 3, 1, 1},
      {S::requiresApproval, {J::absent}, 0, 0, 0},
      {S::notRegistered, {J::absent}, 0, 0, 0},
      {S::notFound, {J::absent}, 0, 0, 0},
      {S::unknown, {J::absent}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(helperRegStateName(c.state));
    auto registration = std::make_shared<Registration>();
    registration->regState = c.state;
    registration->jobs = c.jobs;
    int continued = 0, delays = 0;
    std::vector<std::function<void()>> pending;
    loadHelperIfApproved(
        registration,
        [&](double, std::function<void()> work) {
          ++delays;
          pending.push_back(std::move(work));
        },
        [&] { ++continued; });
    while (!pending.empty()) {
      auto work = std::move(pending.back());
      pending.pop_back();
      work();
    }
    // The operation behind this step continues once in every row, also for states in which the
    // helper can't be used; refusing is up to the flow itself.
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(registration->queries, c.queries);
    EXPECT_EQ(registration->registers, c.registers);
    EXPECT_EQ(delays, c.delays);
  }
}

}  // namespace
}  // namespace nv::app
