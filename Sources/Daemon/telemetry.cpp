/*
 * Starts and stops crash reporting and prepares what may go into a report. start() holds g_lock
 * from beginning to end and checks the endpoint, the executable's path and the home folder in
 * turn; any one that fails leaves reporting off and g_started false. Only then does it set up the
 * crash library and tag it with the installation id. nv_telemetry_stop() takes the same lock, so
 * the two cannot overlap. start() does not ask for consent: that check is left to its caller.
 */
#include "Daemon/telemetry.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Daemon/json_text.h"
#include "Platform/CrashReport/crash_report.h"
#include "Platform/Preferences/preferences.h"
#include "Platform/SysRoot/sysroot.h"

#ifndef NUVRO_DAEMON_DSN
#define NUVRO_DAEMON_DSN ""
#endif

namespace {

constexpr size_t kPathBuffer = 1024;
constexpr size_t kInstallIdBuffer = 64;
constexpr std::string_view kTrustedPrefix = "/Applications/";
constexpr std::string_view kUsers = "/Users/";
constexpr std::string_view kUserPlaceholder = "/Users/<USER>";

std::mutex g_lock;
bool g_started = false;              // guarded by g_lock
char g_installId[kInstallIdBuffer];  // guarded by g_lock while written

nv::prefs::Preferences appPreferences() {
  return nv::prefs::Preferences(nv::telemetry::kPreferencesDomain);
}

// Caller holds g_lock.
const char* readInstallId() {
  // Cleared first, so an id that has gone missing or grown too long reads as empty and not as the
  // one found before.
  g_installId[0] = '\0';
  const std::optional<std::string> id =
      appPreferences().stringValue(nv::telemetry::kInstallationIdKey);
  // With a 64-byte buffer the longest id is 63 bytes, and copying size() + 1 bytes brings the NUL
  // along. An embedded NUL is refused because C string readers would see a cut id.
  if (id && id->size() < kInstallIdBuffer && id->find('\0') == std::string::npos) {
    std::memcpy(g_installId, id->c_str(), id->size() + 1);
  }
  return g_installId;
}

}  // namespace

bool nv_telemetry_consent() {
  return appPreferences().boolValue(nv::telemetry::kConsentKey).value_or(false);
}

const char* nv_telemetry_install_id() {
  std::lock_guard lock(g_lock);
  return readInstallId();
}

bool nv_telemetry_path_is_trusted(const char* path) {
  return path != nullptr && std::strncmp(path, kTrustedPrefix.data(), kTrustedPrefix.size()) == 0;
}

void nv_telemetry_start() { nv::telemetry::start({NUVRO_DAEMON_DSN, std::nullopt}); }

void nv_telemetry_stop() {
  std::lock_guard lock(g_lock);
  if (!g_started) return;
  nv::crash::close();
  g_started = false;
}

bool nv_telemetry_scrub_path(const char* src, char* dst, size_t dst_size) {
  if (src == nullptr || dst == nullptr || dst_size == 0) return false;
  const std::string_view text(src);
  const size_t users = text.find(kUsers);
  if (users != std::string_view::npos) {
    const size_t nameStart = users + kUsers.size();
    const size_t slash = text.find('/', nameStart);
    // For "/Users/abc/x", users is 0, nameStart 7 and slash 10, which gives "/Users/<USER>/x". An
    // empty name, as in "/Users//x", has its slash at nameStart and counts as no match.
    if (slash != std::string_view::npos && slash > nameStart) {
      std::string result(text.substr(0, users));
      result += kUserPlaceholder;
      result += text.substr(slash);
      nv::daemon::copyToField(dst, dst_size, result);
      // The NUL needs a byte too: a 15-byte result fits a dst_size of 16, while 15 cuts it and
      // returns false.
      return !result.empty() && result.size() < dst_size;
    }
  }
  nv::daemon::copyToField(dst, dst_size, text);
  return false;
}

bool nv_telemetry_should_drop_blob(size_t length, const char* content_type) {
  if (content_type != nullptr && (std::strncmp(content_type, "audio/", 6) == 0 ||
                                  std::strcmp(content_type, "application/octet-stream") == 0))
    return true;
  return length > 64;
}

namespace nv::telemetry {

std::optional<std::string> databasePath(const char* home) {
  if (home == nullptr || home[0] != '/') return std::nullopt;
  std::string path = std::string(home) + "/Library/Caches/com.nuvro.daemon/sentry";
  // The suffix is 39 bytes, so a home of 984 bytes still fits (1023 in all) and one of 985 does
  // not.
  if (path.size() >= kPathBuffer) return std::nullopt;
  return path;
}

std::optional<std::string> runningExecutableSystemPath() {
  char link[kPathBuffer];
  const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link);
  // readlink adds no NUL and cuts silently, so a completely filled buffer may hold a shortened
  // path and is treated as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return std::nullopt;
  link[n] = '\0';
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(link, nullptr), &std::free);
  if (!canonical || std::strlen(canonical.get()) >= kPathBuffer) return std::nullopt;
  std::string path = canonical.get();
  // Under a system root the installed application lies below it; strip the root's prefix.
  std::error_code ec;
  const std::string root = std::filesystem::weakly_canonical(sysroot::root(), ec).string();
  if (ec) return std::nullopt;
  if (root == "/") return path;
  // The character after the prefix must be a slash: with the root "/opt/r",
  // "/opt/r/Applications/x" becomes "/Applications/x", but "/opt/r2/x" is refused. The size test
  // comes first so that this character exists.
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
      path[root.size()] != '/')
    return std::nullopt;
  return path.substr(root.size());
}

bool start(const StartConfig& config) {
  std::lock_guard lock(g_lock);
  if (g_started) return true;
  if (config.dsn.empty()) return false;
  const std::optional<std::string> exe =
      config.executable ? config.executable : runningExecutableSystemPath();
  if (!exe || !nv_telemetry_path_is_trusted(exe->c_str())) return false;
  const std::optional<std::string> database = databasePath(std::getenv("HOME"));
  if (!database) return false;  // no home: no report, never a shared fallback folder

  crash::Options options;
  options.setDsn(config.dsn);
  options.setRelease(kRelease);
  options.setDatabasePath(*database);
  options.setAutoSessionTracking(false);
  options.setMaxBreadcrumbs(0);
  if (crash::init(std::move(options)) != 0) return false;
  // Uses readInstallId() because g_lock is already held; nv_telemetry_install_id() would lock the
  // same non-recursive mutex again. A missing id gives an empty tag and does not stop reporting.
  crash::setTag(kInstallationTag, readInstallId());
  g_started = true;
  return true;
}

}  // namespace nv::telemetry
