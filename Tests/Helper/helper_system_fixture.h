// A whole system around nuvro-helper in the test's own system root: the test PKI trusted as the
// platform anchor, the console test user an administrator whose authentication the agent allows,
// the authorization service, the service manager, the helper inside the app bundle registered as
// the app registers it (started on demand for com.nuvro.helper), and clients playing the app
// (signed as it, signed by another team, or unsigned) run as the console user.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker_fixture.h"

namespace nv::helper::test {

inline constexpr const char* kBundle = "/Applications/Nuvro.app";
inline constexpr const char* kApp = "/Applications/Nuvro.app/Contents/MacOS/nuvro-app";
inline constexpr const char* kOtherTeamApp = "/Applications/Copy.app/Contents/MacOS/nuvro-app";
inline constexpr const char* kUnsignedApp = "/usr/local/bin/nuvro-app";
inline constexpr const char* kPingReply = R"({"ok":true,"helper_version":6,"build_abi":1})";
inline constexpr const char* kUnauthorizedReply = R"({"code":"unauthorized"})";

class HelperSystemRoot : public nv::test::BrokerSysRoot {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Whatever must be in the root before the service manager starts (launch daemons it loads).
  virtual void beforeManager() {}

  // Writes the helper's plist (idleSeconds: the helper's idle time, empty for its default) and
  // registers it once the service manager answers.
  void registerHelper(const std::string& idleSeconds = "");
  // A client started as the given account (default the console user); "ready" already read.
  nv::test::ChildProcess& client(const char* systemPath, uid_t uid, gid_t gid);
  nv::test::ChildProcess& client(const char* systemPath);
  static std::string ask(nv::test::ChildProcess& c, const std::string& command);

  std::string readSystemFile(const std::string& systemPath) const;
  std::string helperLog() const { return readSystemFile("/var/log/nuvro-helper.log"); }
  static size_t count(const std::string& text, const std::string& what);

  std::unique_ptr<nv::test::ChildProcess> authd;
  std::unique_ptr<nv::test::ChildProcess> manager;
  std::vector<std::unique_ptr<nv::test::ChildProcess>> clients;
  // Copies `binary` to systemPath, signed as the app by `team` (or left unsigned).
  void installApp(const char* binary, const char* systemPath, const std::string& team = "Q3ZL8T5MXR",
                  bool sign = true);
};

}  // namespace nv::helper::test
