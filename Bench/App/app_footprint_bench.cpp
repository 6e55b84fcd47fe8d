// What a menu-bar app must keep small, measured on nuvro-app itself against the live daemon (the
// whole back end in a temporary system root, the app signed as the app, run as the console user
// on an X server of its own):
//   - the time from a tray click to the popover painted with the live status (target < 100 ms);
//   - CPU with every window closed over a minute (target < 0.1 % of one core);
//   - resident memory (target < 60 MB).
// It reports; it asserts nothing about the numbers. Run by hand:
//   build/default/Bench/App/app_footprint_bench [NUVRO_BENCH_IDLE_SECONDS=60]
//   [NUVRO_BENCH_OPENS=30]
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/CodeSign/signature.h"
#include "Platform/Preferences/preferences.h"
#include "app_on_x.h"
#include "daemon_stack.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppPath = "/Applications/Nuvro.app/Contents/MacOS/nuvro-app";

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// User plus system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "VmRSS:"-style field of /proc/<pid>/status, in MiB.
double statusMiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

class AppFootprint : public nv::test::DaemonStack {};

TEST_F(AppFootprint, Report) {
  std::string error;
  fs::create_directories(path(kAppPath).parent_path());
  fs::copy_file(NV_NUVRO_APP, path(kAppPath), fs::copy_options::overwrite_existing);
  ASSERT_TRUE(nv::codesign::signFile(path(kAppPath), "com.nuvro.app", pki.developer(), &error))
      << error;
  // Consent already answered, so no panel stays open during the idle minute.
  const auto user = nv::test::consoleTestAccount();
  const fs::path prefs = userHome() / "Library/Preferences/com.nuvro.app.plist";
  ASSERT_TRUE(
      nv::prefs::Preferences("com.nuvro.app", prefs).set("com.nuvro.telemetryEnabled", false));
  for (const fs::path& p : {prefs.parent_path().parent_path(), prefs.parent_path(), prefs}) {
    ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0) << p;
  }

  const int opens = envInt("NUVRO_BENCH_OPENS", 30);
  const int idleSeconds = envInt("NUVRO_BENCH_IDLE_SECONDS", 60);
  nv::test::AppOnX app(path(kAppPath), userHome(), sys.base() / "app");
  ASSERT_TRUE(app.ok()) << app.error();
  app.start({"--bench-popover", std::to_string(opens)});

  std::vector<double> ms;
  std::string label;
  for (int i = 0; i < opens; ++i) {
    const std::optional<std::string> line = app.expect("open ", 30s, true);
    ASSERT_TRUE(line) << app.history() << daemonLog();
    std::istringstream fields(line->substr(5));
    double t = 0;
    fields >> t;
    std::getline(fields >> std::ws, label);
    ms.push_back(t);
  }
  ASSERT_TRUE(app.expect("idle", 10s)) << app.history();
  std::sort(ms.begin(), ms.end());

  std::this_thread::sleep_for(3s);  // let the last close settle
  const pid_t pid = app.app().pid();
  const double cpu0 = cpuSeconds(pid);
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double cpu1 = cpuSeconds(pid);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpuPercent = (cpu1 - cpu0) / wall * 100.0;

  std::printf("\nnuvro-app against the live daemon (%d openings, %d s idle)\n", opens, idleSeconds);
  std::printf(
      "  tray click -> popover painted with \"%s\": median %.1f ms, p90 %.1f ms, max %.1f ms"
      "  (target < 100 ms)\n",
      label.c_str(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  std::printf("  CPU with every window closed: %.3f %% of one core  (target < 0.1 %%)\n",
              cpuPercent);
  std::printf("  resident memory: %.1f MiB now, %.1f MiB peak  (target < 60 MB)\n",
              statusMiB(pid, "VmRSS:"), statusMiB(pid, "VmHWM:"));
}

}  // namespace
