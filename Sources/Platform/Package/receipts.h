// Receipts of installed packages: <sysroot>/var/db/receipts/<package id>.plist, an XML property
// list with PackageIdentifier, PackageVersion, PackageFileName, InstallPrefixPath (the system
// path the payload went to), InstallDate, InstallProcessName and Paths (the payload's entries,
// relative to the prefix). Written by the installer, read and forgotten by pkgutil. Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::package {

struct Receipt {
  std::string identifier;
  std::string version;
  std::string fileName;
  std::string prefix = "/";
  std::chrono::system_clock::time_point installDate;
  std::vector<std::string> paths;
};

// <sysroot>/var/db/receipts
std::filesystem::path receiptsDirectory();

// False when the identifier is not a valid package id or the file cannot be written.
bool writeReceipt(const Receipt& receipt);
std::optional<Receipt> readReceipt(std::string_view identifier);
// True when a receipt was there and is gone now.
bool forgetReceipt(std::string_view identifier);

}  // namespace nv::package
