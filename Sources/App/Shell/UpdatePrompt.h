// The update framework's own window in the app: when a cycle has found an update it asks the user
// to install it now (the app then relaunches), when the app quits, or not now.
// GUI thread (the updater's delegate queue).
#pragma once

#include "Platform/Update/updater.h"

namespace nv::shell {

update::InstallChoice askHowToInstallUpdate(const update::AppcastItem& item,
                                            update::CheckKind kind);

}  // namespace nv::shell
