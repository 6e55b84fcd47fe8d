// Which addresses the privacy pane handles. The desktop here has no handler for the platform's
// settings address, so the opener starts the pane installed with the permission stand-in itself
// (its desktop entry also registers it as the scheme's handler for the desktop's own opener).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nv::privacy {

// The pane's command for `url` (its program's system path, then the address) when the address
// is the settings address and the pane is installed under the system root; else nullopt.
std::optional<std::vector<std::string>> privacyPaneCommand(const std::string& url);

}  // namespace nv::privacy
