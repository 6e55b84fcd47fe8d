// The app's helper client against the real nuvro-helper, started on demand by the service
// manager in a temporary system root, with the authorization service and its agent answering
// for the console user. The client runs in its own process, signed as the app.
#include <gtest/gtest.h>

#include <filesystem>

#include "App/System/HelperReplies.h"
#include "Platform/CodeSign/signature.h"
#include "helper_system_fixture.h"

namespace nv::app {
namespace {

namespace fs = std::filesystem;
using namespace nv::helper::test;

class HelperClientSystemTest : public HelperSystemRoot {
 protected:
  void SetUp() override {
    HelperSystemRoot::SetUp();
    if (HasFatalFailure()) return;
    // The app's own client where the app lives, signed as the app.
    const fs::path app = path(kApp);
    fs::copy_file(NV_APP_HELPER_CLIENT, app, fs::copy_options::overwrite_existing);
    std::string error;
    ASSERT_TRUE(codesign::signFile(app, "com.nuvro.app", pki.developer("Q3ZL8T5MXR"), &error))
        << error;
  }
  void agentAnswers(const std::string& json) {
    sys.writeSystemFile("/etc/nuvro-authorization/agent.json", json);
    fs::permissions(path("/etc/nuvro-authorization/agent.json"), fs::perms(0644));
  }
};

TEST_F(HelperClientSystemTest, UnregisteredHelperIsUnreachable) {
  nv::test::ChildProcess& app = client(kApp);
  // Nothing to ask the version of: the flow may go on and meets the missing helper.
  EXPECT_EQ(ask(app, "authorize"), "proceed");
  EXPECT_EQ(ask(app, "install /nowhere.pkg {}"), "none");
  EXPECT_EQ(ask(app, "prepare"), "none");
  EXPECT_EQ(ask(app, "remove /Applications/Nuvro.app"), "false");
}

TEST_F(HelperClientSystemTest, AuthorizedCallsReachTheHelperWithTheAdministratorsApproval) {
  registerHelper();
  nv::test::ChildProcess& app = client(kApp);
  // No right yet: the client answers itself and the helper gets nothing.
  EXPECT_EQ(ask(app, "install /nowhere.pkg {}"), kUnauthorizedReply);
  EXPECT_EQ(ask(app, "authorize"), "proceed");
  // The helper accepted the right's form and looked at the package.
  const InstallOutcome outcome = nuvroParseInstallReply(ask(app, "install /nowhere.pkg {}"));
  EXPECT_EQ(outcome.kind, InstallOutcome::Kind::untrustedPackage) << outcome.reason;
  // A right within its reuse time: no second question to the agent is needed.
  agentAnswers(R"({"result":"cancel"})");
  EXPECT_EQ(ask(app, "authorize"), "proceed");
}

TEST_F(HelperClientSystemTest, RefusedApprovalSendsNothing) {
  registerHelper();
  agentAnswers(R"({"result":"cancel"})");
  nv::test::ChildProcess& app = client(kApp);
  EXPECT_EQ(ask(app, "authorize"), "denied");
  EXPECT_EQ(ask(app, "install /nowhere.pkg {}"), kUnauthorizedReply);
  EXPECT_EQ(ask(app, "remove /Applications/Nuvro.app"), "false");
  EXPECT_TRUE(fs::exists(path(kBundle)));
}

}  // namespace
}  // namespace nv::app
