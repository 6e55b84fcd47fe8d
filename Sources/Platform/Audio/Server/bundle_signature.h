// The one check of a plug-in bundle's code signature before the audio server loads it.
#pragma once

#include <filesystem>
#include <string>

namespace nv::audio::server {

// The requirement a plug-in must satisfy: signed by the platform or a developer it vouches for,
// as the bundle's own identifier (empty identifier: the anchor alone).
std::string plugInRequirement(const std::string& bundleIdentifier);

// Control thread. true when the shared object's signature (<binary>.sig beside it) verifies
// against the system root's trust store and satisfies plugInRequirement(bundleIdentifier);
// false with *reason set otherwise. A bundle that fails is never loaded.
bool verifyPlugInSignature(const std::filesystem::path& binary, const std::string& bundleIdentifier,
                           std::string* reason);

}  // namespace nv::audio::server
