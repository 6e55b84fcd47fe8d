// pkgutil: package signatures and the receipts of installed packages.
//
//   pkgutil --check-signature PATH   the signature report (package_trust.h); exit 0 when the
//                                    package is signed with a chain this machine trusts, else 1
//   pkgutil --pkg-info ID            package-id, version, volume, location, install-time lines
//   pkgutil --files ID               the installed paths, one a line, relative to the location
//   pkgutil --forget ID              removes the receipt: "Forgot package 'ID' on '/'."
//   pkgutil --expand PATH DIR        writes the members of a package into DIR (which must not
//                                    exist): manifest.json, Scripts/, Payload, Signature
// A missing receipt gives "No receipt for 'ID' found at '/'." on standard error and exit 1.
#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>

#include "Platform/CodeSign/signature.h"
#include "Platform/CodeSign/trust_store.h"
#include "Platform/Package/package_format.h"
#include "Platform/Log/control_escape.h"
#include "Platform/Package/package_trust.h"
#include "Platform/Package/receipts.h"
#include "Platform/SysRoot/sysroot.h"

namespace {

namespace fs = std::filesystem;
namespace pkg = nv::package;

int noReceipt(const std::string& id) {
  std::cerr << "No receipt for '" << nv::log::escapeControl(id) << "' found at '/'.\n";
  return 1;
}

int checkSignature(const std::string& arg) {
  const fs::path path = nv::sysroot::resolveExisting(arg);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    std::cerr << "Error: " << nv::log::escapeControl(arg) << " does not exist\n";
    return 1;
  }
  std::string error;
  std::optional<pkg::Package> package = pkg::readPackage(path, &error);
  pkg::SignatureCheck check;
  if (!package) {
    check.verdict = pkg::SignatureCheck::Verdict::Invalid;
  } else {
    check = pkg::checkPackageSignature(*package, nv::codesign::TrustStore::load());
  }
  std::cout << pkg::signatureReport(path.filename().string(), check);
  return check.trusted() ? 0 : 1;
}

int pkgInfo(const std::string& id) {
  std::optional<pkg::Receipt> r = pkg::readReceipt(id);
  if (!r) return noReceipt(id);
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(r->installDate.time_since_epoch()).count();
  std::cout << "package-id: " << r->identifier << "\n"
            << "version: " << nv::log::escapeControl(r->version) << "\n"
            << "volume: /\n"
            << "location: " << nv::log::escapeControl(r->prefix) << "\n"
            << "install-time: " << seconds << "\n";
  return 0;
}

int files(const std::string& id) {
  std::optional<pkg::Receipt> r = pkg::readReceipt(id);
  if (!r) return noReceipt(id);
  for (const std::string& p : r->paths) std::cout << nv::log::escapeControl(p) << "\n";
  return 0;
}

int forget(const std::string& id) {
  if (!pkg::readReceipt(id)) return noReceipt(id);
  if (!pkg::forgetReceipt(id)) {
    std::cerr << "Unable to forget package '" << id << "' on '/'.\n";
    return 1;
  }
  std::cout << "Forgot package '" << id << "' on '/'.\n";
  return 0;
}

int expand(const std::string& arg, const std::string& dirArg) {
  std::string error;
  std::optional<pkg::Package> package = pkg::readPackage(nv::sysroot::resolveExisting(arg), &error);
  if (!package) {
    std::cerr << "Error: " << nv::log::escapeControl(error) << "\n";
    return 1;
  }
  // A new folder: placed under the system root when its parent is there.
  const fs::path given(dirArg);
  const fs::path dir = given.has_parent_path()
                           ? nv::sysroot::resolveExisting(given.parent_path().string()) / given.filename()
                           : given;
  std::error_code ec;
  if (fs::exists(dir, ec) || !fs::create_directories(dir, ec)) {
    std::cerr << "Error: " << nv::log::escapeControl(dirArg) << " already exists or cannot be made\n";
    return 1;
  }
  bool ok = nv::codesign::writeFileAtomic(dir / pkg::kManifestMember, package->manifestText) &&
            nv::codesign::writeFileAtomic(dir / pkg::kPayloadMember, package->payload);
  if (!package->signature.empty()) {
    ok = ok && nv::codesign::writeFileAtomic(dir / pkg::kSignatureMember, package->signature);
  }
  for (const auto& [name, bytes] : package->scripts) {
    fs::create_directories(dir / "Scripts", ec);
    ok = ok && nv::codesign::writeFileAtomic(dir / "Scripts" / name, bytes, 0755);
  }
  if (!ok) {
    std::cerr << "Error: cannot write into " << nv::log::escapeControl(dirArg) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Query and manage packages"};
  std::string checkPath;
  std::string infoId;
  std::string filesId;
  std::string forgetId;
  std::vector<std::string> expandArgs;
  std::string volume = "/";
  auto* check = app.add_option("--check-signature", checkPath, "Report a package's signature");
  auto* info = app.add_option("--pkg-info", infoId, "Show an installed package's receipt");
  auto* list = app.add_option("--files", filesId, "List an installed package's files");
  auto* forg = app.add_option("--forget", forgetId, "Remove an installed package's receipt");
  auto* exp = app.add_option("--expand", expandArgs, "Unpack a package's members: PKG DIR")
                  ->expected(2);
  app.add_option("--volume", volume, "Volume (only / exists here)");
  for (auto* a : {check, info, list, forg, exp}) {
    for (auto* b : {check, info, list, forg, exp}) {
      if (a != b) a->excludes(b);
    }
  }
  CLI11_PARSE(app, argc, argv);
  if (volume != "/") {
    std::cerr << "Error: no volume " << nv::log::escapeControl(volume) << "\n";
    return 1;
  }
  if (check->count() > 0) return checkSignature(checkPath);
  if (info->count() > 0) return pkgInfo(infoId);
  if (list->count() > 0) return files(filesId);
  if (forg->count() > 0) return forget(forgetId);
  if (exp->count() > 0) return expand(expandArgs[0], expandArgs[1]);
  std::cerr << app.help();
  return 1;
}
