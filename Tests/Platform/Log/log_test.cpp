/*
 * Logs through Logger, defaultLog and nslog, then checks what came out at two ends: standard
 * error, redirected into a temporary file, and MemorySink objects that collect records in the
 * process. The program name, descriptor 2 and the debug environment variable belong to the whole
 * process, so the tests set what they depend on themselves. A capture has to exist before the
 * logging starts and is restored before its text is examined. Sinks work by scope: a test creates
 * one before the lines it wants to collect.
 */
#include "Platform/Log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nv::log::Kind;
using nv::log::Level;
using nv::log::Logger;
using nv::log::MemorySink;

// Sends this process's standard error into a temporary file for the fixture's life.
class StderrCapture {
 public:
  // mkstemp rewrites the X characters in place, so the template is a writable array and the path
  // is copied afterwards. The old descriptor must be duplicated before dup2 replaces it, or there
  // would be nothing to restore.
  StderrCapture() {
    char tmpl[] = "/tmp/nuvro-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  // Restoring comes first, so that descriptor 2 stops referring to the file before it is closed
  // and unlinked. This also covers a test that returns early.
  ~StderrCapture() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  // Setting saved_ to -1 marks the work as done, so the destructor can call this again after a
  // test already has.
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  // Opens the file anew by path, so reading starts at the beginning wherever the write offset
  // stands, and repeated calls work.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

TEST(UnifiedLog, WritesOneLineWithProgramLevelSubsystemAndCategory) {
  nv::log::setProgramName("nuvro-broker");
  StderrCapture err;
  Logger("com.nuvro.driver", "driver").error("RingAttach: fstat failed: %{public}s", "Bad file");
  nv::log::defaultLog().notice("listening on %{public}s", "com.nuvro.broker");
  err.restore();
  std::string pid = std::to_string(getpid());
  std::string text = err.text();
  // The pid is spliced between raw literals. A unified line carries six fraction digits and a zone
  // offset such as +0000.
  std::regex withHandle(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}[+-]\d{4} nuvro-broker\[)" + pid +
      R"(\] <Error> \[com\.nuvro\.driver:driver\] RingAttach: fstat failed: Bad file\n)");
  // The default log has no bracketed subsystem and category, and a notice is printed as <Default>.
  std::regex plain(R"(nuvro-broker\[)" + pid +
                   R"(\] <Default> listening on com\.nuvro\.broker\n$)");
  EXPECT_TRUE(std::regex_search(text, withHandle)) << text;
  EXPECT_TRUE(std::regex_search(text, plain)) << text;
}

TEST(NSLog, WritesDateTimeProgramPidAndText) {
  nv::log::setProgramName("nuvro-app");
  StderrCapture err;
  nv::log::nslog("nuvro-app: microphone access %@", "granted");
  err.restore();
  // An NSLog line has three fraction digits and no zone or level. The anchors require that nothing
  // else was written.
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} nuvro-app\[)" +
                  std::to_string(getpid()) + R"(\] nuvro-app: microphone access granted\n$)");
  EXPECT_TRUE(std::regex_search(err.text(), line)) << err.text();
}

TEST(MemorySinkTest, ReceivesRecordsWithTheirFields) {
  MemorySink sink(/*muteStandardError=*/true);
  Logger("com.nuvro.driver", "driver").fault("boom %d", 3);
  nv::log::nslog("nuvro-helper: %@", "hello");
  std::vector<nv::log::Record> r = sink.records();
  // Stops here on a wrong count, since the checks below index r[0] and r[1].
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, Kind::Unified);
  EXPECT_EQ(r[0].level, Level::Fault);
  EXPECT_EQ(r[0].subsystem, "com.nuvro.driver");
  EXPECT_EQ(r[0].category, "driver");
  EXPECT_EQ(r[0].message, "boom 3");
  EXPECT_NE(r[0].line.find("<Fault> [com.nuvro.driver:driver] boom 3"), std::string::npos);
  EXPECT_EQ(r[1].kind, Kind::NSLog);
  EXPECT_EQ(r[1].message, "nuvro-helper: hello");
  EXPECT_TRUE(sink.contains("hello"));
  sink.clear();
  EXPECT_TRUE(sink.records().empty());
}

TEST(MemorySinkTest, PrivateValuesNeverReachSinkOrStandardError) {
  StderrCapture err;
  // Left unmuted, so the same two calls are examined at both the sink and standard error.
  MemorySink sink;
  nv::log::defaultLog().notice("user %{private}s home %{public}s", "alice",
                               nv::log::redacted(std::string("/Users/alice")));
  nv::log::nslog("nuvro-app: %@", nv::log::redacted(std::string("secret-id")));
  err.restore();
  for (const std::string& m : sink.messages()) {
    EXPECT_EQ(m.find("alice"), std::string::npos) << m;
    EXPECT_EQ(m.find("secret-id"), std::string::npos) << m;
  }
  EXPECT_EQ(err.text().find("alice"), std::string::npos);
  EXPECT_EQ(err.text().find("secret"), std::string::npos);
  // Shows that the capture did receive the line; the absence checks alone would also pass on an
  // empty file.
  EXPECT_NE(err.text().find("user <private> home <private>"), std::string::npos) << err.text();
}

TEST(MemorySinkTest, MuteKeepsStandardErrorQuietAndUnmutesAfterwards) {
  StderrCapture err;
  {
    // The inner scope ends the sink's life, and the mute with it, before the loud line is logged.
    MemorySink sink(true);
    nv::log::defaultLog().error("muted line");
  }
  nv::log::defaultLog().error("loud line");
  err.restore();
  EXPECT_EQ(err.text().find("muted line"), std::string::npos);
  EXPECT_NE(err.text().find("loud line"), std::string::npos);
}

TEST(DebugLevel, DroppedWithoutSinkOrSwitchAndKeptWithEither) {
  unsetenv("NUVRO_LOG_DEBUG");
  StderrCapture err;
  nv::log::defaultLog().debug("hidden debug");
  nv::log::defaultLog().info("shown info");
  // Set after a debug call was already dropped, so this passes only if the switch is not fixed at
  // the first call.
  setenv("NUVRO_LOG_DEBUG", "1", 1);
  nv::log::defaultLog().debug("switched debug");
  unsetenv("NUVRO_LOG_DEBUG");
  err.restore();
  EXPECT_EQ(err.text().find("hidden debug"), std::string::npos);
  EXPECT_NE(err.text().find("shown info"), std::string::npos);
  EXPECT_NE(err.text().find("<Debug> switched debug"), std::string::npos);

  // The variable is unset again by now, so the sink alone must be what lets the debug line
  // through.
  MemorySink sink(true);
  nv::log::defaultLog().debug("sink debug");
  EXPECT_TRUE(sink.contains("sink debug"));
}

// Eight threads write 200 lines apiece, alternating between the two interfaces, so both sinks must
// hold 1600 messages. Muting keeps these off standard error.
TEST(Concurrency, LinesFromManyThreadsArriveWholeAndComplete) {
  MemorySink sink(true);
  MemorySink second(true);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Logger log("com.nuvro.test", "t" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          log.notice("thread %d line %d end", t, i);
        } else {
          nv::log::nslog("thread %d line %d end", t, i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> messages = sink.messages();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(second.messages().size(), messages.size());
  // The full match rejects torn or merged lines. The single \d for the thread suits indexes 0 to 7
  // and would fail from ten on.
  std::regex shape(R"(thread \d line \d+ end)");
  for (const std::string& m : messages) EXPECT_TRUE(std::regex_match(m, shape)) << m;
}

TEST(WaitFor, SeesALineWrittenByAnotherThreadAndTimesOutOtherwise) {
  MemorySink sink(true);
  std::thread writer([] { nv::log::defaultLog().notice("late line"); });
  // The line may arrive before or during the wait, and both must count. The five seconds are used
  // up only on failure.
  EXPECT_TRUE(sink.waitFor("late line", std::chrono::seconds(5)));
  writer.join();
  EXPECT_FALSE(sink.waitFor("never", std::chrono::milliseconds(20)));
}

}  // namespace
