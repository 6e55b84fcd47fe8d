/*
 * Builds a system inside the test's root and lets a test talk to it through child processes. SetUp
 * copies and signs the helper and client binaries, then starts the authorization service and after
 * it the service manager. registerHelper puts the helper's job into the bundle and registers it;
 * client then starts a program that ask questions line by line. The fixture owns these processes,
 * and TearDown ends them in the reverse order: clients, manager, authorization service.
 */
#include "helper_system_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Platform/CodeSign/signature.h"
#include "Platform/Launchd/AppService.h"
#include "Platform/Preferences/plist_value.h"
#include "authority_fixture.h"

namespace nv::helper::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nv::test::ChildProcess;

void HelperSystemRoot::SetUp() {
  BrokerSysRoot::SetUp();
  // A failed ASSERT in the base class leaves just that function, so the failure must be checked
  // here before building on a half-made root.
  if (HasFatalFailure()) return;
  fs::create_directories(path("/var/log"));
  // The console user is an administrator; the agent lets it authenticate.
  std::ifstream machineGroups("/etc/group");
  std::string groups((std::istreambuf_iterator<char>(machineGroups)), {});
  sys.writeSystemFile("/etc/group", groups + "admin:x:80:" + nv::test::consoleTestUserName() + "\n");
  sys.writeSystemFile("/etc/nuvro-authorization/agent.json",
                      R"({"result":"allow","user":")" + nv::test::consoleTestUserName() + "\"}");
  chmod(path("/etc/nuvro-authorization/agent.json").c_str(), 0644);

  const fs::path helper = path(kBundle) / "Contents/MacOS/nuvro-helper";
  fs::create_directories(helper.parent_path());
  fs::copy_file(NV_HELPER_PATH, helper, fs::copy_options::overwrite_existing);
  std::string error;
  ASSERT_TRUE(codesign::signFile(helper, "com.nuvro.helper", pki.developer(), &error)) << error;
  installApp(NV_HELPER_CLIENT_PATH, kApp);
  installApp(NV_HELPER_CLIENT_PATH, kOtherTeamApp, "ABCDE12345");
  installApp(NV_HELPER_CLIENT_PATH, kUnsignedApp, "", false);
  if (HasFatalFailure()) return;

  // The authorization service's time stands still unless a test moves it.
  nv::authorization::test::AuthorityService::setTime(1000);
  authd = std::make_unique<ChildProcess>(NV_AUTHD_PATH, std::vector<std::string>{},
                                         ChildProcess::Options{0, 0, true});
  // The manager starts after this line is seen, so its jobs find the authorization service already
  // listening.
  ASSERT_TRUE(authd->waitForStderr("listening on com.apple.authd"));
  beforeManager();
  if (HasFatalFailure()) return;
  manager = std::make_unique<ChildProcess>(NV_LAUNCHD_PATH, std::vector<std::string>{},
                                           ChildProcess::Options{0, 0, true});
}

void HelperSystemRoot::TearDown() {
  clients.clear();
  // SetUp may have returned before either process was made, hence the null checks.
  if (manager) manager->terminate(30s);  // ends its jobs: the helper, broker, daemon, server
  if (authd) authd->terminate();
}

void HelperSystemRoot::installApp(const char* binary, const char* systemPath, const std::string& team,
                                  bool sign) {
  const fs::path p = path(systemPath);
  fs::create_directories(p.parent_path());
  fs::copy_file(binary, p, fs::copy_options::overwrite_existing);
  if (sign) {
    std::string error;
    ASSERT_TRUE(codesign::signFile(p, "com.nuvro.app", pki.developer(team), &error)) << error;
  }
}

void HelperSystemRoot::registerHelper(const std::string& idleSeconds) {
  nv::plist::Dictionary d{{"Label", "com.nuvro.helper"},
                          {"BundleProgram", "Contents/MacOS/nuvro-helper"},
                          {"MachServices", nv::plist::Dictionary{{"com.nuvro.helper", true}}},
                          {"StandardErrorPath", "/var/log/nuvro-helper.log"}};
  // With no idle time given the variable is left out altogether, rather than set to empty text.
  if (!idleSeconds.empty()) {
    d["EnvironmentVariables"] = nv::plist::Dictionary{{"NUVRO_HELPER_IDLE_SECONDS", idleSeconds}};
  }
  const fs::path plist = path(kBundle) / "Contents/Library/LaunchDaemons/com.nuvro.helper.plist";
  fs::create_directories(plist.parent_path());
  ASSERT_TRUE(nv::plist::writeFileAtomic(plist, nv::plist::Value(d), 0644));
  const auto service = nv::launchd::AppService::daemon("com.nuvro.helper.plist", path(kBundle));
  nv::launchd::SMError e;
  // SetUp does not wait for the manager to answer, so registration is retried; e keeps the last
  // error for the message.
  ASSERT_TRUE(nv::test::eventually([&] {
    e = service.registerService();
    return !e;
  })) << e.code << " " << e.description;
}

ChildProcess& HelperSystemRoot::client(const char* systemPath, uid_t uid, gid_t gid) {
  // The vector holds pointers, so a returned reference stays valid when later clients make it
  // grow; it ends with clients.clear() in TearDown.
  clients.push_back(std::make_unique<ChildProcess>(path(systemPath), std::vector<std::string>{},
                                                   ChildProcess::Options{uid, gid, false}));
  EXPECT_EQ(clients.back()->readLine(), "ready");
  return *clients.back();
}

ChildProcess& HelperSystemRoot::client(const char* systemPath) {
  const auto user = nv::test::consoleTestAccount();
  return client(systemPath, user.uid, user.gid);
}

std::string HelperSystemRoot::ask(ChildProcess& c, const std::string& command) {
  c.writeLine(command);
  return c.readLine(120s).value_or("(no answer)");
}

std::string HelperSystemRoot::readSystemFile(const std::string& systemPath) const {
  // A file that cannot be opened reads as empty text, which lets tests poll the helper's log
  // before it exists.
  std::ifstream in(path(systemPath.c_str()));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t HelperSystemRoot::count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Advancing by one counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace nv::helper::test
