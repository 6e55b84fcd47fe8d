// The one check of a plug-in bundle's code signature before the audio server loads it.
#pragma once

#include <filesystem>
#include <string>

namespace nv::audio::server {

// Control thread. true when the shared object's signature (<binary>.sig beside it) verifies;
// false with *reason set otherwise. A bundle that fails is never loaded.
bool verifyPlugInSignature(const std::filesystem::path& binary, std::string* reason);

}  // namespace nv::audio::server
