/*
 * Registers a helper daemon from an app bundle with the service manager and checks who may load,
 * approve and remove it. The fixture builds the bundle and its plist; each test then makes
 * requests through AppService and compares the answer with what launchctl print reports, where 0
 * means the job is loaded and 113 that it is not. The test process acts as root, and asUser()
 * forks a child for requests from other accounts. Registration, approval and loading are separate
 * states: a job can be registered and still wait, unloaded, for approval.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Launchd/AppService.h"
#include "Platform/Launchd/embedded_info_plist.h"
#include "Platform/Xpc/service_path.h"
#include "launchd_fixture.h"

namespace {

// Follows the /proc link to the program file a process is running. The error_code overload keeps a
// vanished process from throwing; on failure the result is false and out is left alone.
bool readProgram(pid_t pid, std::string* out) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  *out = p.string();
  return true;
}

using nv::launchd::AppService;
using nv::plist::Dictionary;
using nv::plist::Value;

// An app bundle in the system root carrying a helper daemon and its plist.
class AppServiceTest : public nv::test::LaunchdTest {
 protected:
  void SetUp() override {
    // The base goes first: the paths below are built from the system root and shared directory it
    // provides.
    LaunchdTest::SetUp();
    bundle = sys.root() / "Applications/Nuvro.app";
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::filesystem::create_directories(bundle / "Contents/Library/LaunchDaemons");
    std::filesystem::copy_file(NUVRO_TEST_JOB_PATH, bundle / "Contents/MacOS/nuvro-helper");
    log = shared / "helper.log";
    // The label is the name that setApproval and launchctl print use later, and the same name is
    // offered as the Mach service clients connect to. BundleProgram is relative to the bundle,
    // while the log path is absolute, so the tests can read the helper's starts from it.
    Dictionary d{{"Label", "com.nuvro.helper"},
                 {"BundleProgram", "Contents/MacOS/nuvro-helper"},
                 {"ProgramArguments",
                  nv::plist::Array{Value("Contents/MacOS/nuvro-helper"), Value("serve"),
                                   Value("com.nuvro.helper"), Value(log.string()), Value("60000")}},
                 {"MachServices", Dictionary{{"com.nuvro.helper", true}}}};
    ASSERT_TRUE(nv::plist::writeFileAtomic(
        bundle / "Contents/Library/LaunchDaemons/com.nuvro.helper.plist", Value(d), 0644));
  }
  // A new object for every call, so an answer cannot come from what an earlier one remembered.
  AppService service() const { return AppService::daemon("com.nuvro.helper.plist", bundle); }
  enum class Op { Register, Unregister, Approve };
  // The error code of a registration request made by a process running as uid (root: here).
  int asUser(uid_t uid, Op op) {
    // Pass Register or Unregister only, since any other Op would unregister; approval goes through
    // setApproval instead. Other accounts need a child because a process that has given up root
    // cannot take it back. The child returns the code as its exit status, which keeps just the low
    // 8 bits, so it compares correctly for codes from 0 to 255. A result of 100 means the change
    // of user failed, -1 that the fork failed or the child did not exit normally.
    if (uid == 0) {
      return (op == Op::Register ? service().registerService() : service().unregisterService())
          .code;
    }
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // Groups go before the user: after setuid the child would lack the right to change them, and
      // would keep root's supplementary groups.
      if (setgroups(0, nullptr) != 0 || setgid(uid == testUid ? testGid : uid) != 0 ||
          setuid(uid) != 0)
        _exit(100);
      _exit(
          (op == Op::Register ? service().registerService() : service().unregisterService()).code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  int printStatus() { return launchctl({"print", "system/com.nuvro.helper"}).status; }

  std::filesystem::path bundle;
  std::filesystem::path log;
};

TEST_F(AppServiceTest, RegisterLoadsTheHelperAndUnregisterRemovesIt) {
  EXPECT_EQ(service().plistPath(),
            bundle / "Contents/Library/LaunchDaemons/com.nuvro.helper.plist");
  EXPECT_EQ(service().status(), AppService::Status::NotRegistered);
  EXPECT_EQ(printStatus(), 113);
  nv::launchd::SMError e = service().registerService();
  ASSERT_FALSE(e) << e.code << " " << e.description;
  EXPECT_EQ(service().status(), AppService::Status::Enabled);
  EXPECT_EQ(printStatus(), 0);
  // Registering again is harmless.
  EXPECT_FALSE(service().registerService());
  // On demand: started by the first client, running the program inside the bundle.
  EXPECT_TRUE(starts(log).empty());
  auto path = nv::xpc::servicePath("com.nuvro.helper", nv::xpc::Domain::system());
  // The service path exists before the helper has ever run, which is what lets the first client
  // start it.
  ASSERT_TRUE(std::filesystem::exists(path));
  // rfind with position 0 tests for a prefix. The ping is also what starts the helper, so the log
  // has exactly one start afterwards.
  ASSERT_EQ(nv::test::pingService(path).rfind("pong:", 0), 0u);
  ASSERT_EQ(starts(log).size(), 1u);
  EXPECT_EQ(starts(log)[0].uid, 0u);
  std::string program;
  ASSERT_TRUE(readProgram(starts(log)[0].pid, &program));
  // The /proc link shows the path with symbolic links resolved, so the expected one has to be
  // resolved too.
  EXPECT_EQ(program, std::filesystem::canonical(bundle / "Contents/MacOS/nuvro-helper").string());

  ASSERT_FALSE(service().unregisterService());
  EXPECT_EQ(service().status(), AppService::Status::NotRegistered);
  EXPECT_EQ(printStatus(), 113);
  EXPECT_FALSE(std::filesystem::exists(path));
  nv::launchd::SMError again = service().unregisterService();
  EXPECT_EQ(again.code, nv::launchd::kSMErrorJobNotFound);
  EXPECT_EQ(again.domain, "SMAppServiceErrorDomain");
}

TEST_F(AppServiceTest, MissingPlistReadsNotFoundAndCannotRegister) {
  AppService missing = AppService::daemon("com.nuvro.other.plist", bundle);
  // Without a plist the status is NotFound, not the NotRegistered that a bundle with an unused
  // plist gives.
  EXPECT_EQ(missing.status(), AppService::Status::NotFound);
  EXPECT_EQ(missing.registerService().code, nv::launchd::kSMErrorJobPlistNotFound);
}

TEST_F(AppServiceTest, AProgramOthersCanChangeIsNeverRunAsRoot) {
  // Whoever can write to the directory can swap the program, even if the file itself belongs to
  // root.
  std::filesystem::permissions(bundle / "Contents/MacOS", std::filesystem::perms(0777));
  EXPECT_EQ(service().registerService().code, nv::launchd::kSMErrorAuthorizationFailure);
  EXPECT_EQ(printStatus(), 113);
  // The mode is put back first so that the second refusal can come only from the file's owner.
  std::filesystem::permissions(bundle / "Contents/MacOS", std::filesystem::perms(0755));
  ASSERT_EQ(chown((bundle / "Contents/MacOS/nuvro-helper").c_str(), testUid, testGid), 0);
  EXPECT_EQ(service().registerService().code, nv::launchd::kSMErrorAuthorizationFailure);
  EXPECT_EQ(service().status(), AppService::Status::NotRegistered);
}

// A program that carries its own information property list is registered only under the
// identifier that list names.
TEST_F(AppServiceTest, AProgramsOwnInfoPlistMustNameTheJobItIsRegisteredAs) {
  const std::filesystem::path program = bundle / "Contents/MacOS/nuvro-helper";
  auto embed = [&](const std::string& identifier) {
    const std::filesystem::path info = shared / "Info.plist";
    ASSERT_TRUE(nv::plist::writeFileAtomic(
        info, Value(Dictionary{{"CFBundleIdentifier", identifier}, {"CFBundleVersion", "1"}}),
        0644));
    std::filesystem::remove(program);
    // Starts from the plain job binary each time, so the program carries one section and not those
    // of earlier calls.
    const std::string command = "objcopy --add-section .nv_info_plist=" + info.string() + " " +
                                std::string(NUVRO_TEST_JOB_PATH) + " " + program.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Reading the list back shows that the section is really there, so a refusal afterwards
    // concerns the identifier and not a failed embed.
    const auto read = nv::launchd::embeddedInfoPlist(program);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read->at("CFBundleIdentifier").get<std::string>(), identifier);
  };
  embed("com.nuvro.other");
  EXPECT_EQ(service().registerService().code, nv::launchd::kSMErrorToolNotValid);
  embed("com.nuvro.helper");
  EXPECT_FALSE(service().registerService());
  EXPECT_FALSE(nv::launchd::embeddedInfoPlist(NUVRO_TEST_JOB_PATH).has_value())
      << "a program without the section carries none";
}

TEST_F(AppServiceTest, BundleProgramMustStayInsideTheBundle) {
  // From Applications/Nuvro.app the first ".." leads to Applications, the second to the system
  // root and the third out of it.
  Dictionary d{{"Label", "com.nuvro.escape"}, {"BundleProgram", "../../../bin/sh"}};
  ASSERT_TRUE(nv::plist::writeFileAtomic(
      bundle / "Contents/Library/LaunchDaemons/com.nuvro.escape.plist", Value(d), 0644));
  EXPECT_EQ(AppService::daemon("com.nuvro.escape.plist", bundle).registerService().code,
            nv::launchd::kSMErrorToolNotValid);
}

TEST_F(AppServiceTest, TheAppRegistersAsAnOrdinaryUserAndOnlyItOrRootMayUnregister) {
  // The refusal still records the request: the status turns to RequiresApproval and the later
  // approval loads the job without another call.
  EXPECT_EQ(asUser(testUid, Op::Register), nv::launchd::kSMErrorLaunchDeniedByUser);
  EXPECT_EQ(service().status(), AppService::Status::RequiresApproval);
  EXPECT_EQ(printStatus(), 113);
  ASSERT_FALSE(AppService::setApproval("com.nuvro.helper", true));
  EXPECT_EQ(printStatus(), 0);
  EXPECT_EQ(asUser(testUid, Op::Register), 0);  // approved now
  ASSERT_FALSE(service().unregisterService());  // root may
  EXPECT_EQ(printStatus(), 113);
  EXPECT_EQ(service().status(), AppService::Status::NotRegistered);
}

// Another account registers the app's root helper and later tries to remove it: it never gets
// the helper loaded by itself, and taking back its claim leaves the app's registration alone.
TEST_F(AppServiceTest, AnotherAccountCanNeitherLoadNorRemoveTheAppsHelper) {
  constexpr uid_t kNobody = 65534;
  struct Step {
    const char* what;
    uid_t uid;  // 0: root
    Op op;
    int code;
    int print;  // launchctl print status after the step
  };
  // The rows build on each other and must stay in this order. After the first two, both accounts
  // hold a claim; approval loads the job once for both. Nobody's unregister leaves one claim, so
  // print stays 0, and its second try has nothing to withdraw. The app then drops the last claim
  // and print goes to 113.
  const Step steps[] = {
      {"nobody registers first: waits for approval", kNobody, Op::Register,
       nv::launchd::kSMErrorLaunchDeniedByUser, 113},
      {"the app registers too: still waits", testUid, Op::Register,
       nv::launchd::kSMErrorLaunchDeniedByUser, 113},
      {"the administrator approves", 0, Op::Approve, 0, 0},
      {"nobody takes back its claim: the helper stays", kNobody, Op::Unregister, 0, 0},
      {"nobody again: it holds no claim", kNobody, Op::Unregister,
       nv::launchd::kSMErrorAuthorizationFailure, 0},
      {"the app unregisters, the last claim: unloaded", testUid, Op::Unregister, 0, 113},
  };
  for (const Step& s : steps) {
    const int code = s.op == Op::Approve ? AppService::setApproval("com.nuvro.helper", true).code
                                         : asUser(s.uid, s.op);
    EXPECT_EQ(code, s.code) << s.what;
    EXPECT_EQ(printStatus(), s.print) << s.what;
  }

  // A claim survives a restart of the manager: after it, nobody still cannot remove the app's.
  ASSERT_EQ(asUser(testUid, Op::Register), nv::launchd::kSMErrorLaunchDeniedByUser);
  ASSERT_FALSE(AppService::setApproval("com.nuvro.helper", true));
  stopManager();
  startManager();
  EXPECT_EQ(asUser(kNobody, Op::Unregister), nv::launchd::kSMErrorAuthorizationFailure);
  EXPECT_EQ(printStatus(), 0);
  EXPECT_EQ(asUser(testUid, Op::Unregister), 0);
  EXPECT_EQ(printStatus(), 113);
}

TEST_F(AppServiceTest, TurningApprovalOffStopsTheHelperAndOnLoadsItAgain) {
  ASSERT_FALSE(service().registerService());
  ASSERT_FALSE(AppService::setApproval("com.nuvro.helper", false));
  EXPECT_EQ(service().status(), AppService::Status::RequiresApproval);
  EXPECT_EQ(printStatus(), 113);
  // Approval that was turned off binds root as well, whose first registration above needed none.
  EXPECT_EQ(service().registerService().code, nv::launchd::kSMErrorLaunchDeniedByUser);
  ASSERT_FALSE(AppService::setApproval("com.nuvro.helper", true));
  EXPECT_EQ(service().status(), AppService::Status::Enabled);
  EXPECT_EQ(printStatus(), 0);
}

TEST_F(AppServiceTest, RegistrationSurvivesAManagerRestart) {
  ASSERT_FALSE(service().registerService());
  stopManager();
  EXPECT_EQ(static_cast<int>(service().status()), -1);  // nobody to ask
  startManager();
  // No second registration is made: the restarted manager has to find the old one and load the job
  // by itself.
  EXPECT_EQ(service().status(), AppService::Status::Enabled);
  EXPECT_EQ(printStatus(), 0);
}

TEST_F(AppServiceTest, NewRegistrationsWaitForApprovalWhenTheSystemRequiresIt) {
  sys.writeSystemFile("/etc/nuvro-launchd/require-approval", "");
  // Even root's registration waits here, while without this setting it is enabled at once.
  EXPECT_EQ(service().registerService().code, nv::launchd::kSMErrorLaunchDeniedByUser);
  EXPECT_EQ(service().status(), AppService::Status::RequiresApproval);
  EXPECT_EQ(printStatus(), 113);
}

}  // namespace
