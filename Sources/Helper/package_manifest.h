// What the helper reads inside a package file (a system path), from the package itself: its
// manifest text (the install's version check trusts only what the verified, staged copy carries)
// and the sizes of its payload's components (the install's free-space check).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Helper/InstallSequence.h"

namespace nv::helper {

// Nothing when the package cannot be read or is malformed.
std::optional<std::string> stagedPackageManifest(const std::string& stagedPkg);

// The components of the staged package's payload, each with the system path it goes to (below
// the package's install location) and the bytes of its files; empty when it cannot be read.
std::vector<PayloadPart> stagedPackagePayload(const std::string& stagedPkg);

}  // namespace nv::helper
