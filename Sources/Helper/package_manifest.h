// The manifest text inside a package file (a system path), read from the package itself: the
// install's version check trusts only what the verified, staged copy carries.
#pragma once

#include <optional>
#include <string>

namespace nv::helper {

// Nothing when the package cannot be read or is malformed.
std::optional<std::string> stagedPackageManifest(const std::string& stagedPkg);

}  // namespace nv::helper
