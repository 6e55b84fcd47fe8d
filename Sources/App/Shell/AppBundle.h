// The running app's bundle: Nuvro.app/Contents/MacOS/nuvro-app reads Contents/Info.plist.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nv::shell {

// Contents/Info.plist of the bundle whose MacOS folder holds `executable`.
std::filesystem::path infoPlistFor(const std::filesystem::path& executable);

// The "CFBundleShortVersionString" of an Info.plist (XML or binary) when it is present and a
// string; nothing when the file is missing or unreadable or the value is of another type.
std::optional<std::string> bundleShortVersion(const std::filesystem::path& infoPlist);

}  // namespace nv::shell
