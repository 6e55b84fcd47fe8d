// Replacing the app bundle: what a bundle's Info.plist says, the atomic swap of a staged bundle
// with the installed one (one renameat2 exchange, undone when the check after it fails), and
// the relaunch of the new app.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace nv::update {

struct BundleInfo {
  std::string identifier;    // CFBundleIdentifier
  std::string version;       // CFBundleVersion
  std::string shortVersion;  // CFBundleShortVersionString
  std::string executable;    // CFBundleExecutable
};

// Reads <bundle>/Contents/Info.plist. No value when it is missing or not a dictionary.
std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& bundle);

// A bundle fit to run: Info.plist readable, and its executable a regular executable file in
// Contents/MacOS. *why otherwise.
bool bundleLooksRunnable(const std::filesystem::path& bundle, std::string* why);

// Swaps `staged` (in the same folder as `installed`) into place. Before the swap the staged
// bundle must be runnable, have the installed bundle's identifier and the version `version`.
// After the swap `verify` (when given) judges the installed path; a false answer swaps back,
// so the old bundle is in place again. On success the old bundle is removed. false with *error
// on any refusal or failure, the installed bundle then unchanged.
bool swapInBundle(const std::filesystem::path& staged, const std::filesystem::path& installed,
                  const std::string& version, std::string* error,
                  const std::function<bool(const std::filesystem::path&)>& verify = {});

// Starts the bundle's executable as a new session, not waited for. false when it cannot start.
bool relaunchBundle(const std::filesystem::path& bundle);

}  // namespace nv::update
