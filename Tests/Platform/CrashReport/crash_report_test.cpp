#include "Platform/CrashReport/crash_report.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/CrashReport/dsn.h"
#include "Platform/CrashReport/event.h"
#include "loopback_http.h"
#include "temp_sysroot.h"

extern char** environ;

namespace nv::crash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct DsnCase {
  const char* text;
  bool valid;
  const char* storeUrl;
};

TEST(Dsn, ParsesOnlyWellFormedEndpointsAndKeepsPlainHttpOnLoopback) {
  const DsnCase cases[] = {
      {"https://key1@reports.example.com/42", true, "https://reports.example.com/api/42/store/"},
      {"https://key1:secret@reports.example.com:8443/7/", true,
       "https://reports.example.com:8443/api/7/store/"},
      {"http://k@127.0.0.1:9000/1", true, "http://127.0.0.1:9000/api/1/store/"},
      {"http://k@[::1]:9000/1", true, "http://[::1]:9000/api/1/store/"},
      {"http://k@localhost/1", true, "http://localhost/api/1/store/"},
      {"http://k@reports.example.com/1", false, ""},  // plain http off the machine
      {"ftp://k@127.0.0.1/1", false, ""},
      {"https://reports.example.com/1", false, ""},  // no key
      {"https://@reports.example.com/1", false, ""},
      {"https://k@reports.example.com/", false, ""},  // no project
      {"https://k@reports.example.com/abc", false, ""},
      {"https://k@reports.example.com:99999/1", false, ""},
      {"https://k@reports.example.com:80x/1", false, ""},
      {"https://k@rep orts.example.com/1", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    const auto dsn = parseDsn(c.text);
    EXPECT_EQ(dsn.has_value(), c.valid) << c.text;
    if (dsn && c.valid) {
      EXPECT_EQ(dsn->storeUrl(), c.storeUrl) << c.text;
    }
  }
  EXPECT_EQ(parseDsn("https://pub@h/3")->authHeader("c/1"),
            "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub");
}

TEST(EventJson, RoundTripsAndRejectsMistypedMembers) {
  Event e;
  e.eventId = "0123456789abcdef0123456789abcdef";
  e.timestamp = "2026-01-02T03:04:05Z";
  e.level = "fatal";
  e.release = "r@1";
  e.message = "quote \" and \xc3\xa9";
  e.exceptions = {{"SIGSEGV", "Fatal signal SIGSEGV"}};
  e.tags = {{"installation_id", "u-1"}};
  e.breadcrumbs = {{"2026-01-02T03:04:00Z", "c", "m"}};
  EXPECT_EQ(eventFromJson(eventToJson(e)), e);

  for (const char* bad : {"", "[]", "{\"level\":3}", "{\"tags\":{\"a\":1}}", "{\"message\":\"x\"}",
                          "{\"exception\":{\"values\":[1]}}", "{\"breadcrumbs\":[]}", "{"}) {
    EXPECT_FALSE(eventFromJson(bad).has_value()) << bad;
  }
  Event invalidUtf8;
  invalidUtf8.message = std::string("cut \xe2\x82", 6);
  EXPECT_TRUE(json::accept(eventToJson(invalidUtf8)));
}

class CrashReportTest : public nv::test::SysRootTest {
 protected:
  void TearDown() override { close(); }
  fs::path database() const { return sys.home() / "db"; }
  std::vector<fs::path> pendingFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(pendingFolder(database()), ec))
      files.push_back(entry.path());
    return files;
  }
  Options options(const std::string& dsn) const {
    Options o;
    o.setDsn(dsn);
    o.setDatabasePath(database());
    o.setRelease("test@1");
    o.setShutdownTimeout(5s);
    return o;
  }
  nv::test::LoopbackHttpServer server;
};

TEST_F(CrashReportTest, EmptyDsnTurnsReportingOff) {
  EXPECT_EQ(init(options("")), 0);
  EXPECT_FALSE(isEnabled());
  EXPECT_TRUE(captureEvent(Event{}).empty());
  EXPECT_FALSE(fs::exists(database()));
}

TEST_F(CrashReportTest, InitFailsOnBadDsnOrUnusableDatabase) {
  EXPECT_EQ(init(options("not a dsn")), 1);
  EXPECT_FALSE(isEnabled());
  std::ofstream(sys.home() / "file") << "x";
  Options blocked = options(server.dsn());
  blocked.setDatabasePath(sys.home() / "file" / "db");
  EXPECT_EQ(init(std::move(blocked)), 1);
  Options noPath = options(server.dsn());
  noPath.setDatabasePath("");
  EXPECT_EQ(init(std::move(noPath)), 1);
  EXPECT_FALSE(isEnabled());
}

TEST_F(CrashReportTest, CapturedEventIsPostedWithScopeAndAuthThenRemoved) {
  ASSERT_EQ(init(options(server.dsn("pubkey", "77"))), 0);
  EXPECT_EQ(fs::status(database()).permissions() & fs::perms::all, fs::perms::owner_all);
  setTag("installation_id", "abc-123");
  Event e;
  e.message = "hello";
  const std::string id = captureEvent(e);
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  close();
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/77/store/");
  EXPECT_NE(req.headers.at("x-sentry-auth").find("sentry_key=pubkey"), std::string::npos);
  const json body = json::parse(req.body);
  EXPECT_EQ(body["event_id"], id);
  EXPECT_EQ(body["release"], "test@1");
  EXPECT_EQ(body["message"]["formatted"], "hello");
  EXPECT_EQ(body["tags"]["installation_id"], "abc-123");
  EXPECT_TRUE(pendingFiles().empty());
}

TEST_F(CrashReportTest, BeforeSendCanRewriteOrDropEvents) {
  Options o = options(server.dsn());
  o.setBeforeSend([](Event e) -> std::optional<Event> {
    if (e.message == "drop me") return std::nullopt;
    e.message = "scrubbed";
    return e;
  });
  ASSERT_EQ(init(std::move(o)), 0);
  Event drop;
  drop.message = "drop me";
  Event keep;
  keep.message = "/Users/someone/secret";
  captureEvent(drop);
  captureEvent(keep);
  close();  // flushes both
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0].body)["message"]["formatted"], "scrubbed");
  EXPECT_TRUE(pendingFiles().empty());
}

TEST_F(CrashReportTest, ServerErrorsKeepTheEventForTheNextRunAndRejectionsDropIt) {
  server.scriptStatuses({503});
  ASSERT_EQ(init(options(server.dsn())), 0);
  Event e;
  e.message = "retry me";
  captureEvent(e);
  close();
  ASSERT_EQ(server.requests().size(), 1u);
  ASSERT_EQ(pendingFiles().size(), 1u);

  ASSERT_EQ(init(options(server.dsn())), 0);  // the next run sends it
  close();
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(json::parse(server.requests()[1].body)["message"]["formatted"], "retry me");
  EXPECT_TRUE(pendingFiles().empty());

  server.scriptStatuses({400});
  ASSERT_EQ(init(options(server.dsn())), 0);
  captureEvent(e);
  close();
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(pendingFiles().empty());
}

TEST_F(CrashReportTest, UnreadableOrForeignPendingFilesAreDroppedNotSent) {
  fs::create_directories(pendingFolder(database()));
  std::ofstream(pendingFolder(database()) / "garbage.json") << "{not json";
  std::ofstream(pendingFolder(database()) / "half.json.tmp") << "{\"level\":";
  ASSERT_EQ(init(options(server.dsn())), 0);
  close();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(pendingFiles().empty());
}

TEST_F(CrashReportTest, OnlyTheNewestThirtyStoredEventsAreKept) {
  fs::create_directories(pendingFolder(database()));
  const auto base = fs::file_time_type::clock::now() - 1h;
  for (int i = 0; i < 35; ++i) {
    Event e;
    e.eventId = "event" + std::to_string(100 + i);
    e.message = std::to_string(i);
    const fs::path file = pendingFolder(database()) / (e.eventId + ".json");
    std::ofstream(file) << eventToJson(e);
    fs::last_write_time(file, base + std::chrono::minutes(i));
  }
  ASSERT_EQ(init(options(server.dsn())), 0);
  close();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 30u);
  EXPECT_EQ(json::parse(reqs.front().body)["message"]["formatted"],
            "5");  // oldest kept, sent first
  EXPECT_EQ(json::parse(reqs.back().body)["message"]["formatted"], "34");
  EXPECT_TRUE(pendingFiles().empty());
}

TEST_F(CrashReportTest, BreadcrumbsKeepOnlyTheNewestUpToTheLimit) {
  Options o = options(server.dsn());
  o.setMaxBreadcrumbs(2);
  ASSERT_EQ(init(std::move(o)), 0);
  for (const char* m : {"one", "two", "three"}) addBreadcrumb({"", "test", m});
  captureEvent(Event{});
  close();

  Options none = options(server.dsn());
  none.setMaxBreadcrumbs(0);
  ASSERT_EQ(init(std::move(none)), 0);
  addBreadcrumb({"", "test", "ignored"});
  captureEvent(Event{});
  close();

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json crumbs = json::parse(reqs[0].body)["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "two");
  EXPECT_EQ(crumbs[1]["message"], "three");
  EXPECT_FALSE(crumbs[0]["timestamp"].get<std::string>().empty());
  EXPECT_FALSE(json::parse(reqs[1].body).contains("breadcrumbs"));
}

TEST_F(CrashReportTest, CloseIsBoundedWhenTheServerNeverAnswers) {
  server.setStalled(true);
  Options o = options(server.dsn());
  o.setShutdownTimeout(100ms);
  ASSERT_EQ(init(std::move(o)), 0);
  captureEvent(Event{});
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  close();  // cuts the stalled transfer short instead of waiting for curl's own time-out
  EXPECT_FALSE(isEnabled());
  EXPECT_EQ(pendingFiles().size(), 1u);  // kept for the next run
}

int runProbe(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string path = CRASH_PROBE_PATH;
  argv.push_back(path.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(CrashReportTest, CrashIsStoredByTheHandlerAndSentByTheNextRun) {
  const int status = runProbe({server.dsn(), database().string(), "crash"});
  ASSERT_TRUE(WIFSIGNALED(status)) << status;  // the signal still ends the process
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const auto files = pendingFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".json");
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_EQ(runProbe({server.dsn(), database().string(), "send"}), 0);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json body = json::parse(reqs[0].body);
  EXPECT_EQ(body["level"], "fatal");
  EXPECT_EQ(body["release"], "probe@1.0");
  EXPECT_EQ(body["exception"]["values"][0]["type"], "SIGABRT");
  EXPECT_EQ(body["exception"]["values"][0]["value"], "Fatal signal SIGABRT");
  EXPECT_EQ(body["tags"]["installation_id"], "before-crash");
  EXPECT_EQ(body["breadcrumbs"]["values"][0]["message"], "about to crash");
  EXPECT_EQ(body["timestamp"].get<std::string>().size(), 20u);
  EXPECT_EQ(body["event_id"].get<std::string>() + ".json", files[0].filename().string());
  EXPECT_TRUE(pendingFiles().empty());
}

}  // namespace
}  // namespace nv::crash
