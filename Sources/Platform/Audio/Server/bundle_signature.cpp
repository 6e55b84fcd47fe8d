/*
 * Builds a code requirement string from a bundle identifier and has a plug-in's binary checked
 * against it.
 */
#include "Platform/Audio/Server/bundle_signature.h"

#include "Platform/CodeSign/code.h"

namespace nv::audio::server {

std::string plugInRequirement(const std::string& bundleIdentifier) {
  if (bundleIdentifier.empty()) return "anchor apple generic";
  std::string quoted;
  for (char c : bundleIdentifier) {
    // Quotes and backslashes are escaped so that the identifier cannot end its quoted string
    // early: a"b becomes a\"b.
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "anchor apple generic and identifier \"" + quoted + "\"";
}

bool verifyPlugInSignature(const std::filesystem::path& binary, const std::string& bundleIdentifier,
                           std::string* reason) {
  return nv::codesign::validateFile(binary, plugInRequirement(bundleIdentifier), reason);
}

}  // namespace nv::audio::server
