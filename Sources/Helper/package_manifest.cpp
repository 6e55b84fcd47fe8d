#include "Helper/package_manifest.h"

#include "Platform/Package/package_format.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::helper {

std::optional<std::string> stagedPackageManifest(const std::string& stagedPkg) {
  std::string error;
  auto package = nv::package::readPackage(nv::sysroot::resolve(stagedPkg), &error);
  if (!package) return std::nullopt;
  return package->manifestText;
}

}  // namespace nv::helper
