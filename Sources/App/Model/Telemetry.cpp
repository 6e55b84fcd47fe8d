/*
 * Scrubs user names out of home-folder paths and switches crash reporting on and off. setEnabled
 * leads to start, which picks the endpoint and database folder, installs scrub as the before-send
 * hook and marks reporting as running once crash::init succeeds; stop closes it and clears the
 * mark. Messages and exception values pass through scrub to nuvroScrubPath, which works on its own
 * copy of the text.
 */
#include "App/Model/Telemetry.h"

#include <unistd.h>

#include <filesystem>
#include <regex>

#include "Daemon/telemetry.h"
#include "Platform/Preferences/plist_value.h"
#include "Platform/SysRoot/sysroot.h"

#ifndef NUVRO_GUI_DSN_COMPILED
#define NUVRO_GUI_DSN_COMPILED ""
#endif

namespace nv::app {
namespace {

constexpr const char* kPlaceholder = "/Users/<USER>";
// The characters that end a user name inside a path.
constexpr const char* kNameEnd = R"([/\s"'`,;:)\]}>])";

// Adding 1 to kNameEnd skips its opening bracket, so the same set is reused, negated, for the
// characters of a name. The placeholder lookahead matters because that set stops at ">": without
// it, "/Users/<USER>" would match as far as "<USER" and come out as "/Users/<USER>>". The Shared
// exception needs an end after the word, so "/Users/SharedBob" is still replaced.
const std::regex& homeDirPattern() {
  static const std::regex pattern(std::string("/Users/(?!<USER>)(?!Shared(?:") + kNameEnd + "|$))" +
                                  "[^" + (kNameEnd + 1) + "+");
  return pattern;
}

std::string escapeRegex(std::string_view text) {
  static constexpr std::string_view kMeta = R"(\^$.|?*+()[]{}/-)";
  std::string out;
  for (char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A failure at any step, from reading the link to the type of the stored value, falls back to
// "0.0.0".
std::string bundleShortVersion() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "0.0.0";
  // <bundle>/Contents/MacOS/<program>: the information dictionary is Contents/Info.plist.
  const std::optional<plist::Value> info =
      plist::readFile(exe.parent_path().parent_path() / "Info.plist");
  if (!info) return "0.0.0";
  const auto* dict = info->get<plist::Dictionary>();
  if (dict == nullptr) return "0.0.0";
  auto it = dict->find("CFBundleShortVersionString");
  if (it == dict->end() || !it->second.is<std::string>()) return "0.0.0";
  return *it->second.get<std::string>();
}

}  // namespace

std::string nuvroScrubPath(std::string_view text) {
  return nuvroScrubPath(text, sysroot::home().string());
}

std::string nuvroScrubPath(std::string_view text, std::string_view home) {
  std::string result(text);
  constexpr std::string_view kUsers = "/Users/";
  // With home "/Users/Ann Lee", the text "/Users/Ann Lee/x" becomes "/Users/<USER>/x"; the general
  // pattern alone would stop at the blank and leave "Lee" behind. A home outside /Users/ skips
  // this pass.
  if (home.size() > kUsers.size() && home.substr(0, kUsers.size()) == kUsers) {
    // The whole home path first, so a name with a blank in it goes as a whole.
    const std::regex own(escapeRegex(home) + "(?=" + kNameEnd + "|$)");
    result = std::regex_replace(result, own, kPlaceholder);
  }
  // The placeholder holds no "$", so the replacement is taken literally.
  return std::regex_replace(result, homeDirPattern(), kPlaceholder);
}

Telemetry& Telemetry::shared() {
  static Telemetry instance;
  return instance;
}

std::string Telemetry::dsn() { return NUVRO_GUI_DSN_COMPILED; }

std::string Telemetry::releaseName() { return "nuvro-app@" + bundleShortVersion(); }

std::optional<crash::Event> Telemetry::scrub(crash::Event event) {
  if (event.message) event.message = nuvroScrubPath(*event.message);
  for (crash::ExceptionInfo& exception : event.exceptions)
    exception.value = nuvroScrubPath(exception.value);
  return event;
}

void Telemetry::pinToCrashesOnly(crash::Options& options) {
  options.setAutoSessionTracking(false);
  options.setMaxBreadcrumbs(0);
}

// start reads both values, so they take effect only when set before the setEnabled(true) that
// starts reporting.
void Telemetry::configureForTesting(std::string dsn, std::string databasePath) {
  dsnOverride_ = std::move(dsn);
  databaseOverride_ = std::move(databasePath);
}

void Telemetry::setEnabled(bool enabled, const std::string& installationId) {
  if (enabled) {
    start(installationId);
  } else {
    stop();
  }
}

void Telemetry::start(const std::string& installationId) {
  if (started_) return;
  const std::string endpoint = dsnOverride_ ? *dsnOverride_ : dsn();
  if (endpoint.empty()) return;
  crash::Options options;
  options.setDsn(endpoint);
  options.setRelease(releaseName());
  options.setBeforeSend(&Telemetry::scrub);
  options.setDatabasePath(databaseOverride_
                              ? std::filesystem::path(*databaseOverride_)
                              : sysroot::homePath("Library/Caches/com.nuvro.app/crashreports"));
  pinToCrashesOnly(options);
  if (crash::init(std::move(options)) != 0) return;  // off; the next consent tries again
  crash::setTag(telemetry::kInstallationTag, installationId);
  started_ = true;
}

void Telemetry::stop() {
  if (!started_) return;
  crash::close();
  started_ = false;
}

}  // namespace nv::app
