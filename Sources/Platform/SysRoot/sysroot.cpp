/*
 * Maps system paths into a folder that can stand in for "/", and finds the user's home. Absolute
 * system paths lose their "/private" alias and are then joined below the root, while home paths
 * take the separate route through HOME. Nothing is cached between calls, so a changed environment
 * variable takes effect on the next call.
 */
#include "Platform/SysRoot/sysroot.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace nv::sysroot {
namespace {

std::string_view stripPrivate(std::string_view p) {
  static constexpr std::array<std::string_view, 3> kAliased = {"/private/var", "/private/tmp",
                                                               "/private/etc"};
  for (std::string_view alias : kAliased) {
    // The character after the alias must end the name: "/private/var/run" becomes "/var/run", but
    // "/private/variable" stays as it is.
    if (p.substr(0, alias.size()) == alias &&
        (p.size() == alias.size() || p[alias.size()] == '/')) {
      return p.substr(std::string_view("/private").size());
    }
  }
  return p;
}

}  // namespace

std::filesystem::path root() {
  const char* env = std::getenv("NUVRO_SYSROOT");
  if (env == nullptr || *env == '\0') return "/";
  return env;
}

std::filesystem::path resolve(std::string_view systemPath) {
  if (systemPath.empty() || systemPath.front() != '/') return std::filesystem::path(systemPath);
  std::string_view p = stripPrivate(systemPath);
  std::filesystem::path r = root();
  // With the default root there is nothing to prepend. Otherwise the leading slashes must go,
  // because joining an absolute path with operator/ would discard the root: "/r" / "/var" is
  // "/var".
  if (r == "/") return std::filesystem::path(p);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return r;
  return r / std::filesystem::path(p);
}

std::filesystem::path resolveExisting(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::filesystem::path(path);
  std::filesystem::path under = resolve(path);
  std::error_code ec;
  // The error code overload keeps a failed check from throwing; such a path falls through and is
  // returned as given.
  if (under != std::filesystem::path(path) && std::filesystem::exists(under, ec)) return under;
  return std::filesystem::path(path);
}

std::filesystem::path home() {
  const char* env = std::getenv("HOME");
  if (env != nullptr && *env != '\0') return env;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 when it knows no limit, hence the fixed fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr) {
    // pw_dir points into buf, so it is copied into the returned path before buf goes away.
    return out->pw_dir;
  }
  return {};
}

std::filesystem::path homePath(std::string_view relative) {
  std::filesystem::path h = home();
  if (h.empty()) return {};
  if (relative.substr(0, 2) == "~/") relative.remove_prefix(2);
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return h / std::filesystem::path(relative);
}

}  // namespace nv::sysroot
