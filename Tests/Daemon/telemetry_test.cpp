/*
 * Checks when crash reporting may start and what it sends, using a temporary system root for
 * preferences and files and a loopback HTTP server as the endpoint. The pure rules for paths,
 * scrubbing and blobs are tested without that setup. The start tests run the reporter inside the
 * test process and hand it an executable path, while the installed tests copy a small probe
 * program into the root and spawn it, so that its real location decides. The reporter is shared by
 * the whole process, so each fixture test ends by stopping it.
 */
#include "Daemon/telemetry.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Platform/CrashReport/crash_report.h"
#include "Platform/Preferences/preferences.h"
#include "loopback_http.h"
#include "temp_sysroot.h"

extern char** environ;

namespace nv::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Used in two ways: as the executable path given to start(), and as the place under the system
// root where the probe is copied.
constexpr const char* kInstalled = "/Applications/Nuvro.app/Contents/MacOS/nuvro-daemon";

class TelemetryTest : public nv::test::SysRootTest {
 protected:
  // Without this, a reporter started by one test would still be running in the next, whose start()
  // would then keep it.
  void TearDown() override { nv_telemetry_stop(); }
  prefs::Preferences app() const { return prefs::Preferences(kPreferencesDomain); }
  fs::path database() const { return sys.home() / "Library/Caches/com.nuvro.daemon/sentry"; }
  nv::test::LoopbackHttpServer server;
};

TEST_F(TelemetryTest, ConsentIsOnlyABooleanTrue) {
  EXPECT_FALSE(nv_telemetry_consent());  // missing
  // A number or string that looks true is not consent; only the boolean type counts.
  const std::pair<plist::Value, bool> cases[] = {{plist::Value(true), true},
                                                 {plist::Value(false), false},
                                                 {plist::Value(1), false},
                                                 {plist::Value("true"), false},
                                                 {plist::Value(1.0), false}};
  for (const auto& [value, want] : cases) {
    // Each round overwrites the same key, so the answers also show that consent is read anew at
    // each call and not remembered.
    ASSERT_TRUE(app().set(kConsentKey, value));
    EXPECT_EQ(nv_telemetry_consent(), want);
  }
}

TEST_F(TelemetryTest, InstallationIdIsAShortStringOrEmpty) {
  EXPECT_STREQ(nv_telemetry_install_id(), "");
  const std::string uuid = "0F8A4C1E-9B52-4E7D-A1C3-5D6E7F809A1B";
  // 63 characters is the longest accepted id. One of 64 gives an empty string and not a shortened
  // id, which would be a different one.
  const std::pair<plist::Value, std::string> cases[] = {
      {plist::Value(uuid), uuid},
      {plist::Value(std::string(63, 'a')), std::string(63, 'a')},
      {plist::Value(std::string(64, 'a')), ""},
      {plist::Value(std::string(200, 'a')), ""},
      {plist::Value(42), ""},
  };
  for (const auto& [value, want] : cases) {
    ASSERT_TRUE(app().set(kInstallationIdKey, value));
    EXPECT_EQ(nv_telemetry_install_id(), want);
  }
}

TEST(TelemetryRules, TrustedPathPrefix) {
  // The prefix must sit at the very start, match in case and include the closing slash, so
  // "/Applications" alone does not qualify.
  const std::pair<const char*, bool> cases[] = {
      {"/Applications/Nuvro.app/Contents/MacOS/nuvro-daemon", true},
      {"/Applications/", true},
      {"/Applications", false},
      {"/applications/x", false},
      {"/Users/a/Applications/Nuvro.app", false},
      {"Applications/x", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(nv_telemetry_path_is_trusted(path), want) << (path ? path : "null");
}

TEST(TelemetryRules, ScrubReplacesTheFirstHomeFolderName) {
  struct Case {
    const char* src;
    size_t size;
    bool result;
    const char* out;
  };
  // The result is true only if a name was replaced and the whole output fitted. A name counts only
  // when it is not empty and a slash follows it. The size includes the NUL: the scrubbed path has
  // 23 bytes, so 24 is enough and 23 loses the last letter. With size 19 there is room for 18
  // bytes, but the two-byte character would end at 19, so the output stops at 17.
  const Case cases[] = {
      {"/Users/name1/Library/x", 64, true, "/Users/<USER>/Library/x"},
      {"/Users/name1", 64, false, "/Users/name1"},
      {"log /Users/name1/a /Users/name2/b", 64, true, "log /Users/<USER>/a /Users/name2/b"},
      {"/Users//x", 64, false, "/Users//x"},
      {"no home here", 64, false, "no home here"},
      {"/Users/name1/Library/x", 10, false, "/Users/<U"},
      {"/Users/name1/Library/x", 24, true, "/Users/<USER>/Library/x"},  // 23 bytes fit
      {"/Users/name1/Library/x", 23, false, "/Users/<USER>/Library/"},
      {"/Users/n/caf\xc3\xa9", 19, false, "/Users/<USER>/caf"},  // never half a character
  };
  for (const Case& c : cases) {
    char dst[64];
    // With this fill, a missing terminator shows up as extra letters after the expected text.
    std::memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(nv_telemetry_scrub_path(c.src, dst, c.size), c.result) << c.src << " " << c.size;
    EXPECT_STREQ(dst, c.out) << c.src << " " << c.size;
  }
  // Refused arguments must leave the destination as it was, without even an empty string written
  // to it.
  char dst[8] = "keep";
  EXPECT_FALSE(nv_telemetry_scrub_path(nullptr, dst, sizeof dst));
  EXPECT_FALSE(nv_telemetry_scrub_path("/Users/a/b", dst, 0));
  EXPECT_FALSE(nv_telemetry_scrub_path("/Users/a/b", nullptr, 8));
  EXPECT_STREQ(dst, "keep");
}

// The size limit is exclusive, so 64 bytes may stay and 65 may not. Types are compared with case,
// "audio/" as a prefix and the octet-stream type as a whole; a null type leaves only the size to
// decide.
TEST(TelemetryRules, BlobsOfAudioOrBinaryOrOver64BytesAreDropped) {
  EXPECT_TRUE(nv_telemetry_should_drop_blob(10, "audio/wav"));
  EXPECT_TRUE(nv_telemetry_should_drop_blob(0, "audio/"));
  EXPECT_TRUE(nv_telemetry_should_drop_blob(10, "application/octet-stream"));
  EXPECT_TRUE(nv_telemetry_should_drop_blob(65, "text/plain"));
  EXPECT_TRUE(nv_telemetry_should_drop_blob(65, nullptr));
  EXPECT_FALSE(nv_telemetry_should_drop_blob(64, "text/plain"));
  EXPECT_FALSE(nv_telemetry_should_drop_blob(64, nullptr));
  EXPECT_FALSE(nv_telemetry_should_drop_blob(10, "Audio/wav"));
  EXPECT_FALSE(nv_telemetry_should_drop_blob(10, "application/octet-stream2"));
}

TEST(TelemetryRules, DatabasePathNeedsAnAbsoluteHomeAndNeverFallsBack) {
  EXPECT_EQ(databasePath("/home/u"),
            std::optional<std::string>("/home/u/Library/Caches/com.nuvro.daemon/sentry"));
  EXPECT_EQ(databasePath(nullptr), std::nullopt);
  EXPECT_EQ(databasePath(""), std::nullopt);
  EXPECT_EQ(databasePath("relative/home"), std::nullopt);
  const std::string suffix = "/Library/Caches/com.nuvro.daemon/sentry";
  // The leading slash, the filler and the suffix add up to exactly 1023 bytes, the longest path
  // accepted. One more letter must give no path at all.
  const std::string fits = "/" + std::string(1023 - suffix.size() - 1, 'h');
  EXPECT_TRUE(databasePath(fits.c_str()).has_value());
  const std::string tooLong = fits + "h";
  EXPECT_EQ(databasePath(tooLong.c_str()), std::nullopt);  // never a cut, different folder
}

TEST_F(TelemetryTest, BuildWithoutEndpointNeverStarts) {
  nv_telemetry_start();  // this build's endpoint is empty
  EXPECT_FALSE(crash::isEnabled());
  // The executable path would qualify, so the empty endpoint is the only reason left to refuse.
  EXPECT_FALSE(start({"", std::string(kInstalled)}));
}

TEST_F(TelemetryTest, StartsFromApplicationsWithReleaseAndInstallationTag) {
  ASSERT_TRUE(app().set(kInstallationIdKey, std::string("id-1")));
  ASSERT_TRUE(start({server.dsn(), std::string(kInstalled)}));
  EXPECT_TRUE(crash::isEnabled());
  EXPECT_TRUE(fs::is_directory(database()));
  crash::Event e;
  e.message = "m";
  crash::captureEvent(e);
  // The event is sent in the background, so the request list may be read only after this wait.
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  const json body = json::parse(server.requests()[0].body);
  EXPECT_EQ(body["release"], "nuvro-daemon@0.1.0");
  EXPECT_EQ(body["tags"]["installation_id"], "id-1");
  EXPECT_FALSE(body.contains("breadcrumbs"));
}

TEST_F(TelemetryTest, DoesNotStartOutsideApplicationsOrWithoutHome) {
  EXPECT_FALSE(start(
      {server.dsn(), std::string("/Users/u/Applications/Nuvro.app/Contents/MacOS/nuvro-daemon")}));
  EXPECT_FALSE(start({server.dsn(), std::string("/Applications")}));
  // From here on the executable path is acceptable, so the refusals can come only from HOME.
  unsetenv("HOME");
  EXPECT_FALSE(start({server.dsn(), std::string(kInstalled)}));
  EXPECT_FALSE(crash::isEnabled());
  setenv("HOME", "relative", 1);
  EXPECT_FALSE(start({server.dsn(), std::string(kInstalled)}));
  EXPECT_FALSE(crash::isEnabled());
}

TEST_F(TelemetryTest, SecondStartKeepsTheRunningReporterAndStopThenStartBeginsAfresh) {
  ASSERT_TRUE(app().set(kInstallationIdKey, std::string("first")));
  ASSERT_TRUE(start({server.dsn(), std::string(kInstalled)}));
  // This tag lives only in the running reporter, so it would be lost if the second start set
  // things up again.
  crash::setTag("marker", "kept");
  ASSERT_TRUE(app().set(kInstallationIdKey, std::string("second")));
  ASSERT_TRUE(start({server.dsn(), std::string(kInstalled)}));  // no re-initialisation
  crash::captureEvent(crash::Event{});
  // The test does not wait for the server after either stop; it relies on stop having delivered
  // the pending event before returning.
  nv_telemetry_stop();
  EXPECT_FALSE(crash::isEnabled());
  nv_telemetry_stop();                                          // nothing to stop
  ASSERT_TRUE(start({server.dsn(), std::string(kInstalled)}));  // afresh: re-reads the id
  crash::captureEvent(crash::Event{});
  nv_telemetry_stop();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json first = json::parse(reqs[0].body);
  const json second = json::parse(reqs[1].body);
  // The stored id was already "second" when this event was captured, so the tag was fixed at the
  // first start.
  EXPECT_EQ(first["tags"]["installation_id"], "first");
  EXPECT_EQ(first["tags"]["marker"], "kept");
  EXPECT_EQ(second["tags"]["installation_id"], "second");
  EXPECT_FALSE(second["tags"].contains("marker"));
}

// The real executable check: the probe program copied into the system root and started there.
class InstalledTelemetryTest : public TelemetryTest {
 protected:
  fs::path install(const std::string& systemPath) {
    // The leading slash is dropped because joining an absolute path with operator/ would discard
    // the root and point at the real system folder.
    const fs::path target = sys.root() / systemPath.substr(1);
    fs::create_directories(target.parent_path());
    fs::copy_file(TELEMETRY_PROBE_PATH, target, fs::copy_options::overwrite_existing);
    return target;
  }
  // Returns the raw wait status, not the exit code, so that callers can tell an exit from a
  // signal. A program that could not be spawned gives -1.
  int run(const fs::path& program, const char* mode) {
    // posix_spawn takes non-const argument strings, so these local copies provide writable buffers
    // that outlive the call.
    std::string path = program.string();
    std::string dsn = server.dsn();
    std::string m = mode;
    char* argv[] = {path.data(), dsn.data(), m.data(), nullptr};
    pid_t pid = 0;
    // Passing environ gives the child the environment as it stands in this process, including
    // HOME.
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

TEST_F(InstalledTelemetryTest, OnlyTheCopyUnderApplicationsReports) {
  // A raw status of 0 means a normal exit with code 0, so no unpacking is needed here. Other exit
  // codes need WEXITSTATUS.
  EXPECT_EQ(run(install(kInstalled), "check"), 0);
  EXPECT_EQ(WEXITSTATUS(run(install("/Users/u/Applications/Nuvro.app/Contents/MacOS/nuvro-daemon"),
                            "check")),
            1);
  EXPECT_EQ(WEXITSTATUS(run(TELEMETRY_PROBE_PATH, "check")),
            1);  // the build folder, outside the root
  const fs::path link = sys.root() / "opt/nuvro-daemon";
  fs::create_directories(link.parent_path());
  // relative_path() removes the leading slash for the same reason as in install().
  fs::create_symlink(sys.root() / fs::path(kInstalled).relative_path(), link);
  EXPECT_EQ(run(link, "check"), 0);  // resolves into /Applications/
}

TEST_F(InstalledTelemetryTest, CrashOfTheInstalledDaemonIsReportedWithItsTag) {
  ASSERT_TRUE(app().set(kInstallationIdKey, std::string("0F8A4C1E-9B52-4E7D-A1C3-5D6E7F809A1B")));
  const int status = run(install(kInstalled), "crash");
  // Being ended by a signal proves that reporting had started, because the probe exits with 1
  // before reaching abort() when it stays off.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // The dying process only leaves its report on disk; exactly one file must be waiting there.
  ASSERT_EQ(std::distance(fs::directory_iterator(database() / "pending"), fs::directory_iterator()),
            1);
  ASSERT_TRUE(start({server.dsn(), std::string(kInstalled)}));  // the next run sends it
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  nv_telemetry_stop();
  // This process captured no event itself, so the request must be the report left by the probe.
  const json body = json::parse(server.requests()[0].body);
  EXPECT_EQ(body["level"], "fatal");
  EXPECT_EQ(body["exception"]["values"][0]["type"], "SIGABRT");
  EXPECT_EQ(body["release"], "nuvro-daemon@0.1.0");
  EXPECT_EQ(body["tags"]["installation_id"], "0F8A4C1E-9B52-4E7D-A1C3-5D6E7F809A1B");
}

}  // namespace
}  // namespace nv::telemetry
