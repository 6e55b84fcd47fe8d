// The system root: every absolute system path (/Library/..., /private/var/run/nuvro, /var/log,
// /usr/sbin/installer, ...) is resolved here, under the directory named by NUVRO_SYSROOT
// (default "/"), so tests and demos run whole systems in a temporary folder. Home paths
// (~/Library/...) use HOME. Texts shown to people keep the system path, not the resolved one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nv::sysroot {

// The current system root: NUVRO_SYSROOT, or "/" when unset or empty. Any thread.
std::filesystem::path root();

// Resolves an absolute system path under the root. "/private/var", "/private/tmp" and
// "/private/etc" are the same folders as "/var", "/tmp" and "/etc" (as on the original
// platform). A relative path is returned unchanged. Any thread; reads the environment each call.
std::filesystem::path resolve(std::string_view systemPath);

// A path that a tool received on its command line: resolved under the root when something exists
// there, else the path as given (a host path, or one already under the root). Any thread.
std::filesystem::path resolveExisting(std::string_view path);

// The user's home: HOME, else the password database entry of the effective user; empty if
// neither is known.
std::filesystem::path home();

// Resolves "~/x" or "x" below the home folder. Empty if the home is unknown.
std::filesystem::path homePath(std::string_view relative);

}  // namespace nv::sysroot
