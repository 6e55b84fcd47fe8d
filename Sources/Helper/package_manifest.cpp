/*
 * Reads the staged package afresh on each call, with its path resolved under the system root, and
 * hands on its manifest text or its payload's components; the reader's error text is dropped, so a
 * failure shows only as an empty result.
 */
#include "Helper/package_manifest.h"

#include "Platform/Package/package_format.h"
#include "Platform/Package/payload.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::helper {

std::optional<std::string> stagedPackageManifest(const std::string& stagedPkg) {
  std::string error;
  auto package = nv::package::readPackage(nv::sysroot::resolve(stagedPkg), &error);
  if (!package) return std::nullopt;
  return package->manifestText;
}

std::vector<PayloadPart> stagedPackagePayload(const std::string& stagedPkg) {
  std::string error;
  auto package = nv::package::readPackage(nv::sysroot::resolve(stagedPkg), &error);
  if (!package) return {};
  std::vector<nv::package::Component> components;
  if (!nv::package::payloadComponents(package->payload, package->manifest.installLocation, "",
                                      &components, &error)) {
    return {};
  }
  std::vector<PayloadPart> out;
  // Normalizing works on the text alone, without the disk: /Library/./A becomes /Library/A.
  for (const auto& c : components) out.push_back({c.final.lexically_normal().string(), c.bytes});
  return out;
}

}  // namespace nv::helper
