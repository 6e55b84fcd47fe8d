/*
 * Turns an address with the pane's scheme into the command that opens it, program first and whole
 * address second, or nothing when the scheme differs or the program cannot be executed.
 */
#include "Platform/Privacy/privacy_pane_address.h"

#include <unistd.h>

#include "Platform/Privacy/permission_client.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::privacy {

std::optional<std::vector<std::string>> privacyPaneCommand(const std::string& url) {
  const std::string prefix = std::string(kPrivacyPaneScheme) + ":";
  if (url.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (::access(sysroot::resolve(kPrivacyPaneProgram).c_str(), X_OK) != 0) return std::nullopt;
  return std::vector<std::string>{kPrivacyPaneProgram, url};
}

}  // namespace nv::privacy
