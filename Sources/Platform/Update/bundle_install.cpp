/*
 * Reads a bundle's plist, judges whether the bundle can run, exchanges it with the installed one
 * and starts the result. Swapping rests on the two read-only checks: the staged bundle must look
 * runnable and match the installed identifier and the expected version before anything on disk
 * changes. The exchange is its own inverse, so the same call with the same arguments also serves
 * as the undo. Relaunching reads the plist afresh, so after a swap it starts the new executable.
 */
#include "Platform/Update/bundle_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Preferences/plist_value.h"

extern char** environ;

namespace nv::update {
namespace fs = std::filesystem;

std::optional<BundleInfo> readBundleInfo(const fs::path& bundle) {
  const auto value = plist::readFile(bundle / "Contents" / "Info.plist");
  const auto* dict = value ? value->get<plist::Dictionary>() : nullptr;
  if (dict == nullptr) return std::nullopt;
  // A key that is absent or holds something other than a string yields an empty string, so a
  // BundleInfo can have empty fields and callers must test those they depend on.
  const auto text = [&](const char* key) {
    const auto it = dict->find(key);
    const auto* s = it != dict->end() ? it->second.get<std::string>() : nullptr;
    return s != nullptr ? *s : std::string();
  };
  return BundleInfo{text("CFBundleIdentifier"), text("CFBundleVersion"),
                    text("CFBundleShortVersionString"), text("CFBundleExecutable")};
}

bool bundleLooksRunnable(const fs::path& bundle, std::string* why) {
  const auto info = readBundleInfo(bundle);
  if (!info) {
    if (why != nullptr) *why = "The update has no readable Info.plist.";
    return false;
  }
  // The name is appended to Contents/MacOS below, so a slash or ".." would let the plist point
  // outside that folder.
  if (info->executable.empty() || info->executable.find('/') != std::string::npos ||
      info->executable == "..") {
    if (why != nullptr) *why = "The update names no executable.";
    return false;
  }
  struct stat st {};
  const fs::path exe = bundle / "Contents" / "MacOS" / info->executable;
  // lstat does not follow links, so a symbolic link fails S_ISREG even when its target is a
  // program. 0100 is the owner's execute bit: mode 0755 passes, 0644 does not.
  if (lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
    if (why != nullptr) *why = "The update's executable is missing.";
    return false;
  }
  return true;
}

namespace {

// Both paths must exist and lie on one filesystem. The kernel trades the two names in one step, so
// there is no moment at which the installed path is missing.
bool exchange(const fs::path& a, const fs::path& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

bool swapInBundle(const fs::path& staged, const fs::path& installed, const std::string& version,
                  std::string* error, const std::function<bool(const fs::path&)>& verify) {
  const auto setError = [&](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  std::string why;
  if (!bundleLooksRunnable(staged, &why)) return setError(why);
  const auto next = readBundleInfo(staged);
  const auto current = readBundleInfo(installed);
  if (!current) return setError("The installed app has no readable Info.plist.");
  if (next->identifier != current->identifier)
    return setError("The update is for another application (" + next->identifier + ").");
  if (next->version != version)
    return setError("The update holds version " + next->version + ", not the announced " + version +
                    ".");
  if (!exchange(staged, installed))
    return setError("The app could not be replaced (" + std::string(strerror(errno)) + ").");
  // From here `staged` names the old bundle, which is why it must not be removed until verify has
  // accepted the new one.
  if (verify && !verify(installed)) {
    if (!exchange(staged, installed))
      return setError("The update failed and the previous app could not be put back.");
    return setError("The update failed its check after installing; the previous app is back.");
  }
  std::error_code ec;
  // The new app is already in place, so an error while deleting is ignored and does not turn the
  // result into a failure.
  fs::remove_all(staged, ec);  // now the old bundle
  return true;
}

bool relaunchBundle(const fs::path& bundle) {
  const auto info = readBundleInfo(bundle);
  if (!info || info->executable.empty()) return false;
  const std::string exe = (bundle / "Contents" / "MacOS" / info->executable).string();
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the new app from the terminal and process group of the process
  // that starts it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

}  // namespace nv::update
