// The helper's log lines. Every message goes to the system log as "nuvro-helper: <message>";
// the install and uninstall sequences also append "<UTC time>: <message>" lines to their files
// under /var/log (created when missing, never truncated). Messages carry text from clients
// (paths, versions) and from packages (certificate names), so control characters are escaped
// before anything is written: one line per message, whatever the text holds.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace nv::helper {

using LogFunction = std::function<void(const std::string& message)>;

// "YYYY-MM-DD hh:mm:ss +0000" in UTC.
std::string nuvroLogTimestamp(std::time_t when);

// Writes to the system log and appends to the file at systemPath (resolved under the system
// root). A failed write is not reported; the system log still has the line. Any thread.
LogFunction fileLogWriter(std::string systemPath);

// Writes "nuvro-helper: <message>" to the system log only.
void systemLog(const std::string& message);

}  // namespace nv::helper
