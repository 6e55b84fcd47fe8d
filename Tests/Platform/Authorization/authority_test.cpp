// The authorization service as the app and the helper use it: the service and its agent are real
// processes in a temporary system root, the app is a client process run as the console test
// user, and this test process (root) plays the helper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "Platform/Authorization/authorization.h"
#include "Platform/SysRoot/sysroot.h"
#include "Platform/Xpc/service_path.h"
#include "authority_fixture.h"
#include "broker_fixture.h"
#include "temp_sysroot.h"

namespace nv::authorization::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nv::test::ChildProcess;

constexpr const char* kRight = "com.nuvro.helper.manage-system";
constexpr uint32_t kAsk = kFlagInteractionAllowed | kFlagExtendRights;

// The helper's rule for its right.
Rule adminRule(int64_t timeout = 300) {
  return Rule{{"class", "user"},          {"group", "admin"},     {"authenticate-user", true},
              {"allow-root", false},      {"session-owner", false}, {"shared", false},
              {"timeout", timeout},       {"version", int64_t{1}}};
}

// The app: a client process of the service running as a user.
class App {
 public:
  explicit App(nv::test::Account account)
      : process_(NV_AUTH_CLIENT_PATH, {}, ChildProcess::Options{account.uid, account.gid, false}) {}

  // Sends one command; the status, and the form (when the answer carries one).
  OSStatus ask(const std::string& command, ExternalForm* form = nullptr) {
    EXPECT_TRUE(process_.writeLine(command));
    std::optional<std::string> line = process_.readLine(std::chrono::seconds(20));
    EXPECT_TRUE(line.has_value()) << command;
    if (!line) return kStatusInternal;
    std::istringstream in(*line);
    std::string word;
    OSStatus status = kStatusInternal;
    std::string hex;
    in >> word >> status >> hex;
    if (!hex.empty()) lastForm_ = hex;
    if (form != nullptr && hex.size() == 64) {
      for (size_t i = 0; i < form->size(); ++i) {
        (*form)[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
      }
    }
    return status;
  }

  // The hexadecimal text of the last form it reported.
  const std::string& lastForm() const { return lastForm_; }

  // The app quits: its references go.
  void quit() {
    process_.closeStdin();
    EXPECT_EQ(process_.waitExit(), 0);
  }

 private:
  ChildProcess process_;
  std::string lastForm_;
};

class AuthorityTest : public nv::test::SysRootTest {
 protected:
  void SetUp() override {
    // The app runs as a user, who must reach the service's socket in the system root.
    for (const fs::path& p : {sys.base(), sys.root()}) ::chmod(p.c_str(), 0755);
    user = nv::test::consoleTestAccount();
    userName = nv::test::consoleTestUserName();
    AuthorityService::admins({userName});
    ASSERT_TRUE(service.start());
    ASSERT_EQ(rightSet(kRight, adminRule(), "Nuvro wants to change its system audio components."),
              kStatusOk);
  }

  // The app obtains the right through the agent; its form.
  ExternalForm obtain(App& app, OSStatus expected = kStatusOk) {
    ExternalForm form{};
    EXPECT_EQ(app.ask(std::string("create ") + kRight + " " + std::to_string(kAsk), &form),
              expected);
    return form;
  }

  AuthorityService service;
  nv::test::Account user;
  std::string userName;
};

TEST_F(AuthorityTest, GrantedAfterTheAgentApprovesAndCheckedWithoutAPrompt) {
  AuthorityService::answer("allow", userName);
  App app(user);
  ExternalForm form = obtain(app);

  // The helper's check, twice: each leaves the app's authorization intact.
  EXPECT_EQ(checkRight(form, kRight, user.uid), kStatusOk);
  EXPECT_EQ(checkRight(form, kRight, user.uid), kStatusOk);
  // The same through a reference of its own, extending without interaction.
  Authorization helper;
  ASSERT_EQ(Authorization::createFromExternalForm(form, &helper), kStatusOk);
  EXPECT_EQ(helper.copyRights({kRight}, kFlagExtendRights), kStatusOk);
  EXPECT_EQ(helper.free(), kStatusOk);
  EXPECT_EQ(checkRight(form, kRight, user.uid), kStatusOk);

  // One question, with the rule's prompt, naming the app's user; none for the checks.
  std::vector<std::string> asked = AuthorityService::questions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0], HasSubstr("\"prompt\":\"Nuvro wants to change its system audio components.\""));
  EXPECT_THAT(asked[0], HasSubstr("\"requester\":\"" + userName + "\""));
  EXPECT_THAT(asked[0], HasSubstr(std::string("\"right\":\"") + kRight + "\""));
  // A right the session was not granted is not held.
  EXPECT_EQ(checkRight(form, "com.nuvro.other", user.uid), kStatusDenied);
}

struct AgentCase {
  const char* name;
  const char* result;
  const char* user;  // "@" for the console test user
  bool openToOthers;  // the answer file writable by others
  OSStatus status;
};
void PrintTo(const AgentCase& c, std::ostream* os) { *os << c.name; }


class AgentAnswerTest : public AuthorityTest, public ::testing::WithParamInterface<AgentCase> {};

TEST_P(AgentAnswerTest, RefusedUnlessAnAdministratorAuthenticates) {
  const AgentCase& c = GetParam();
  AuthorityService::answer(c.result, std::string(c.user) == "@" ? userName : c.user);
  if (c.openToOthers) {
    ::chmod(nv::sysroot::resolve("/etc/nuvro-authorization/agent.json").c_str(), 0666);
  }
  App app(user);
  ExternalForm form = obtain(app, c.status);
  EXPECT_EQ(checkRight(form, kRight, user.uid), kStatusDenied);
  EXPECT_EQ(AuthorityService::questions().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AgentAnswerTest,
    ::testing::Values(AgentCase{"deny", "deny", "", false, kStatusDenied},
                      AgentCase{"cancel", "cancel", "", false, kStatusCanceled},
                      AgentCase{"not_an_admin", "allow", "nobody", false, kStatusDenied},
                      AgentCase{"unknown_user", "allow", "no-such-user", false, kStatusDenied},
                      AgentCase{"answer_file_open_to_others", "allow", "@", true,
                                kStatusCanceled},
                      AgentCase{"garbage", "maybe", "@", false, kStatusCanceled}),
    [](const ::testing::TestParamInfo<AgentCase>& p) { return p.param.name; });

TEST_F(AuthorityTest, FormOfAnotherUserIsRefused) {
  AuthorityService::answer("allow", userName);
  App app(user);
  ExternalForm form = obtain(app);
  // Another user's client presents the form to the helper: the check is for that user.
  const uid_t nobody = 65534;
  EXPECT_EQ(checkRight(form, kRight, nobody), kStatusInternalizeNotAllowed);
  // Nor can that user take the session over in its own process.
  App thief(nv::test::Account{nobody, 65534});
  EXPECT_EQ(thief.ask("internalize " + app.lastForm()), kStatusInternalizeNotAllowed);
  // Only root may ask the helper's question at all.
  EXPECT_EQ(thief.ask("check 00 " + std::string(kRight) + " 0"), kStatusDenied);
}

TEST_F(AuthorityTest, FormExpiresWithTheRule) {
  // The service's time is the test's: it stands still until moved, so a grant lives exactly as
  // long as its rule says however slowly the machine runs.
  service.stop();
  AuthorityService::setTime(1000);
  ASSERT_TRUE(service.start());
  ASSERT_EQ(rightSet(kRight, adminRule(60), "short"), kStatusOk);
  AuthorityService::answer("allow", userName);
  App app(user);
  ExternalForm form = obtain(app);
  AuthorityService::setTime(1059.9);
  EXPECT_EQ(checkRight(form, kRight, user.uid), kStatusOk);
  AuthorityService::setTime(1060);
  EXPECT_EQ(checkRight(form, kRight, user.uid), kStatusDenied);
  // Asking again without interaction cannot renew it; with interaction the agent asks again,
  // and the new grant runs from then.
  EXPECT_EQ(app.ask(std::string("copy ") + kRight + " " + std::to_string(kFlagExtendRights)),
            kStatusInteractionNotAllowed);
  AuthorityService::setTime(1100);
  EXPECT_EQ(app.ask(std::string("copy ") + kRight + " " + std::to_string(kAsk)), kStatusOk);
  EXPECT_EQ(checkRight(form, kRight, user.uid), kStatusOk);
  EXPECT_EQ(AuthorityService::questions().size(), 2u);
  AuthorityService::setTime(1159.9);
  EXPECT_EQ(checkRight(form, kRight, user.uid), kStatusOk);
  AuthorityService::setTime(1160);
  EXPECT_EQ(checkRight(form, kRight, user.uid), kStatusDenied);
}

TEST_F(AuthorityTest, SessionEndsWithTheAppOrWhenItFreesIt) {
  AuthorityService::answer("allow", userName);
  App app(user);
  ExternalForm form = obtain(app);
  EXPECT_EQ(app.ask("free 0"), kStatusOk);
  EXPECT_EQ(checkRight(form, kRight, user.uid), kStatusInvalidRef);

  form = obtain(app);
  ASSERT_EQ(checkRight(form, kRight, user.uid), kStatusOk);
  app.quit();
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = checkRight(form, kRight, user.uid) == kStatusInvalidRef;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST_F(AuthorityTest, NoPromptWithoutInteraction) {
  AuthorityService::answer("allow", userName);
  App app(user);
  ExternalForm form{};
  EXPECT_EQ(app.ask(std::string("create ") + kRight + " " + std::to_string(kFlagExtendRights), &form),
            kStatusInteractionNotAllowed);
  EXPECT_TRUE(AuthorityService::questions().empty());
  EXPECT_EQ(checkRight(form, kRight, user.uid), kStatusDenied);
}

TEST_F(AuthorityTest, RuleClassesDecideWithoutTheAgentWhereTheyCan) {
  AuthorityService::answer("deny");
  struct Case {
    const char* name;
    Rule rule;
    bool asRoot;
    OSStatus status;
  } cases[] = {
      {"allow", Rule{{"class", "allow"}}, false, kStatusOk},
      {"deny", Rule{{"class", "deny"}}, false, kStatusDenied},
      {"unknown_class", Rule{{"class", "rule"}}, false, kStatusDenied},
      {"member_without_authentication",
       Rule{{"class", "user"}, {"group", "admin"}, {"authenticate-user", false}}, false, kStatusOk},
      {"root_allowed", Rule{{"class", "user"}, {"group", "admin"}, {"allow-root", true}}, true,
       kStatusOk},
      {"root_must_authenticate", adminRule(), true, kStatusInteractionNotAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string right = std::string("com.test.") + c.name;
    ASSERT_EQ(rightSet(right, c.rule, ""), kStatusOk);
    if (c.asRoot) {
      Authorization root;
      EXPECT_EQ(Authorization::create({right}, kFlagExtendRights, &root), c.status);
    } else {
      App app(user);
      EXPECT_EQ(app.ask("create " + right + " " + std::to_string(kFlagExtendRights)), c.status);
    }
  }
  EXPECT_TRUE(AuthorityService::questions().empty());
}

TEST_F(AuthorityTest, RulesAreTypedStoredByRootOnlyAndKeptAcrossRestarts) {
  Rule withExtra = adminRule();
  withExtra["comment"] = "kept as given";
  withExtra["created"] = int64_t{42};
  ASSERT_EQ(rightSet(kRight, withExtra, "prompt"), kStatusOk);
  EXPECT_EQ(rightSet(kRight, Rule{{"class", int64_t{1}}}, ""), kStatusInvalidSet);
  EXPECT_EQ(rightSet(kRight, Rule{{"class", "user"}, {"timeout", "300"}}, ""), kStatusInvalidSet);
  EXPECT_EQ(rightSet(kRight, Rule{{"group", "admin"}}, ""), kStatusInvalidSet);
  EXPECT_EQ(rightSet("bad right", adminRule(), ""), kStatusInvalidTag);
  App app(user);
  EXPECT_EQ(app.ask(std::string("set ") + kRight + " allow"), kStatusDenied);

  // Only the service can enter its store.
  const fs::path store = nv::sysroot::resolve("/var/db/nuvro-authorization/rights.plist");
  struct stat st {};
  ASSERT_EQ(::stat(store.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(service.stop(), 0);
  ASSERT_TRUE(service.start());
  Rule stored;
  ASSERT_EQ(rightGet(kRight, &stored), kStatusOk);
  EXPECT_EQ(stored, withExtra);
  EXPECT_EQ(rightGet("com.nuvro.never-set", &stored), kStatusDenied);
  // The user may read rules.
  EXPECT_EQ(app.ask("check 00 x 0"), kStatusDenied);
}

// The service as the system runs it: a launch daemon started by the service manager at the first
// connection, finding its agent beside itself.
TEST(AuthorityUnderServiceManager, StartsOnDemandAndServes) {
  nv::test::TempSysRoot sys;
  for (const char* program : {NV_AUTHD_PROGRAM, NV_AGENT_PROGRAM}) {
    const fs::path target = nv::sysroot::resolve("/usr/libexec") / fs::path(program).filename();
    fs::create_directories(target.parent_path());
    fs::copy_file(program, target);
  }
  const fs::path plist = nv::sysroot::resolve("/Library/LaunchDaemons/com.apple.authd.plist");
  fs::create_directories(plist.parent_path());
  fs::copy_file(NV_AUTHD_PLIST, plist);
  fs::permissions(plist, fs::perms(0644));
  AuthorityService::admins({"root"});
  AuthorityService::answer("allow", "root");
  nv::test::ChildProcess manager(NV_LAUNCHD_PROGRAM, {}, {0, 0, true});
  ASSERT_TRUE(nv::test::eventually([] {
    return fs::exists(nv::xpc::servicePath(kServiceName, nv::xpc::Domain::system()));
  }));
  ASSERT_EQ(rightSet(kRight, adminRule(), "prompt"), kStatusOk);
  Authorization a;
  ASSERT_EQ(Authorization::create({kRight}, kAsk, &a), kStatusOk);
  ExternalForm form{};
  ASSERT_EQ(a.makeExternalForm(&form), kStatusOk);
  EXPECT_EQ(checkRight(form, kRight, 0), kStatusOk);
  EXPECT_EQ(AuthorityService::questions().size(), 1u);
  EXPECT_EQ(manager.terminate(std::chrono::seconds(30)), 0);
}

TEST(ExternalFormBytes, OnlyExactly32Bytes) {
  std::vector<uint8_t> bytes(33, 7);
  EXPECT_FALSE(externalFormFromBytes(bytes.data(), 0).has_value());
  EXPECT_FALSE(externalFormFromBytes(bytes.data(), 31).has_value());
  EXPECT_FALSE(externalFormFromBytes(bytes.data(), 33).has_value());
  EXPECT_FALSE(externalFormFromBytes(nullptr, 32).has_value());
  std::optional<ExternalForm> form = externalFormFromBytes(bytes.data(), 32);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ((*form)[31], 7);
}

TEST(AuthorityUnreachable, CallsFailWithoutAService) {
  nv::test::TempSysRoot sys;
  Authorization a;
  EXPECT_EQ(Authorization::create({}, kFlagDefaults, &a), kStatusInternal);
  EXPECT_EQ(checkRight(ExternalForm{}, kRight, 0), kStatusInternal);
}

}  // namespace
}  // namespace nv::authorization::test
