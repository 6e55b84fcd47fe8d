/*
 * Turns a message into one escaped line for the system log and, through the closure fileLogWriter
 * returns, into a timestamped copy in a file that is opened and closed again for each message.
 */
#include "Helper/helper_log.h"

#include <fcntl.h>
#include <unistd.h>


#include "Platform/Log/log.h"
#include "Platform/Log/control_escape.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::helper {

std::string nuvroLogTimestamp(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return buf;
}

void systemLog(const std::string& message) {
  nv::log::nslog("nuvro-helper: %@", nv::log::escapeControl(message));
}

LogFunction fileLogWriter(std::string systemPath) {
  return [systemPath = std::move(systemPath)](const std::string& message) {
    const std::string text = nv::log::escapeControl(message);
    nv::log::nslog("nuvro-helper: %@", text);
    const std::string line = nuvroLogTimestamp(std::time(nullptr)) + ": " + text + "\n";
    const int fd = open(nv::sysroot::resolve(systemPath).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The system log line is already out at this point, so a file that cannot be opened costs only
    // the copy.
    if (fd < 0) return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
  };
}

}  // namespace nv::helper
