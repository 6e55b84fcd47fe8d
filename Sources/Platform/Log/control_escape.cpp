/*
 * Replaces each control byte with a four-character escape, newline giving \x0A, and passes bytes
 * from 0x80 up, UTF-8 included, unchanged.
 */
#include "Platform/Log/control_escape.h"

#include <cstdio>

namespace nv::log {

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace nv::log
