#include "Helper/helper_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "Platform/Log/log.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::helper {

std::string nuvroEscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string nuvroLogTimestamp(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return buf;
}

void systemLog(const std::string& message) {
  nv::log::nslog("nuvro-helper: %@", nuvroEscapeLogText(message));
}

LogFunction fileLogWriter(std::string systemPath) {
  return [systemPath = std::move(systemPath)](const std::string& message) {
    const std::string text = nuvroEscapeLogText(message);
    nv::log::nslog("nuvro-helper: %@", text);
    const std::string line = nuvroLogTimestamp(std::time(nullptr)) + ": " + text + "\n";
    const int fd = open(nv::sysroot::resolve(systemPath).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
  };
}

}  // namespace nv::helper
