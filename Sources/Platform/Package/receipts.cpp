/*
 * Stores one property list per package in the receipts directory, turning a Receipt into a
 * dictionary on write and back on read. Writing, reading and forgetting each check the identifier
 * before a path is built from it, since the identifier becomes the file name. No state is kept
 * between calls, so the files are the only record.
 */
#include "Platform/Package/receipts.h"

#include <sys/stat.h>

#include "Platform/CodeSign/signature.h"
#include "Platform/Preferences/plist_value.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::package {
namespace {

// The suffix is appended as text, so dots in the identifier survive: "com.example.tool" becomes
// "com.example.tool.plist". Callers validate the identifier first.
std::filesystem::path receiptFile(std::string_view identifier) {
  return receiptsDirectory() / (std::string(identifier) + ".plist");
}

// A missing key and a value of another type both give an empty string.
std::string stringAt(const nv::plist::Dictionary& d, const char* key) {
  auto it = d.find(key);
  const std::string* s = it != d.end() ? it->second.get<std::string>() : nullptr;
  return s != nullptr ? *s : std::string();
}

}  // namespace

std::filesystem::path receiptsDirectory() { return nv::sysroot::resolve("/var/db/receipts"); }

bool writeReceipt(const Receipt& receipt) {
  if (!nv::codesign::isValidIdentifier(receipt.identifier)) return false;
  nv::plist::Array paths;
  for (const std::string& p : receipt.paths) paths.emplace_back(p);
  nv::plist::Dictionary d{
      {"PackageIdentifier", receipt.identifier},
      {"PackageVersion", receipt.version},
      {"PackageFileName", receipt.fileName},
      {"InstallPrefixPath", receipt.prefix},
      {"InstallDate", nv::plist::Date{receipt.installDate}},
      {"InstallProcessName", "installer"},
      {"Paths", std::move(paths)},
  };
  std::error_code ec;
  // The error is not checked here: the write below creates no folders, so it fails if this did.
  std::filesystem::create_directories(receiptsDirectory(), ec);
  return nv::plist::writeFileAtomic(receiptFile(receipt.identifier), d, 0644);
}

std::optional<Receipt> readReceipt(std::string_view identifier) {
  if (!nv::codesign::isValidIdentifier(identifier)) return std::nullopt;
  std::optional<nv::plist::Value> v = nv::plist::readFile(receiptFile(identifier));
  const nv::plist::Dictionary* d = v ? v->get<nv::plist::Dictionary>() : nullptr;
  // The stored identifier must match the requested one, so a file copied under another package's
  // name is not taken for its receipt.
  if (d == nullptr || stringAt(*d, "PackageIdentifier") != identifier) return std::nullopt;
  Receipt r;
  r.identifier = std::string(identifier);
  r.version = stringAt(*d, "PackageVersion");
  r.fileName = stringAt(*d, "PackageFileName");
  r.prefix = stringAt(*d, "InstallPrefixPath");
  auto date = d->find("InstallDate");
  // Without a usable date, installDate stays at the clock's epoch and the read still succeeds.
  if (date != d->end() && date->second.is<nv::plist::Date>()) {
    r.installDate = date->second.get<nv::plist::Date>()->time;
  }
  auto paths = d->find("Paths");
  if (paths != d->end() && paths->second.is<nv::plist::Array>()) {
    for (const nv::plist::Value& p : *paths->second.get<nv::plist::Array>()) {
      // Entries that are not strings are skipped rather than failing the receipt.
      if (p.is<std::string>()) r.paths.push_back(*p.get<std::string>());
    }
  }
  return r;
}

bool forgetReceipt(std::string_view identifier) {
  if (!nv::codesign::isValidIdentifier(identifier)) return false;
  std::error_code ec;
  // With an error code, remove does not throw for file system errors; an absent file and a failed
  // deletion both give false.
  return std::filesystem::remove(receiptFile(identifier), ec);
}

}  // namespace nv::package
