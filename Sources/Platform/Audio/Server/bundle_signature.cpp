#include "Platform/Audio/Server/bundle_signature.h"

#include <system_error>

namespace nv::audio::server {

// PENDING CODE-SIGNING HOOK: the code-signing stand-in (Platform/CodeSign) is not available to
// this library yet. Until it is, only the presence of a non-empty signature file is required;
// the cryptographic check replaces the body of this function and nothing else.
bool verifyPlugInSignature(const std::filesystem::path& binary, std::string* reason) {
  std::error_code ec;
  const std::filesystem::path sig = binary.string() + ".sig";
  if (!std::filesystem::is_regular_file(sig, ec) || std::filesystem::file_size(sig, ec) == 0 || ec) {
    *reason = "no signature at " + sig.string();
    return false;
  }
  return true;
}

}  // namespace nv::audio::server
