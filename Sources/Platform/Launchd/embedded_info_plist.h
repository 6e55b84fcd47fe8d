// A tool's own information property list. A single-file program (the installer helper) carries
// it inside its executable, in the ELF section ".nv_info_plist", as the platform's tools carry
// theirs in a section of their binary; the service manager reads it when the program is
// registered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Preferences/plist_value.h"

namespace nv::launchd {

inline constexpr char kInfoPlistSection[] = ".nv_info_plist";

// The section's bytes. Nothing when the file is not a readable 64-bit ELF file or has no such
// section.
std::optional<std::string> embeddedInfoPlistBytes(const std::filesystem::path& executable);
// The section parsed: nothing when absent or not a dictionary.
std::optional<nv::plist::Dictionary> embeddedInfoPlist(const std::filesystem::path& executable);

}  // namespace nv::launchd
