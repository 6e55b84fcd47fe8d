// Text from outside (certificate names, account names, paths a client sent) written where a
// person or a parser reads lines: control characters (below 0x20, and 0x7F) become \xNN, so no
// such text can start a line of its own or drive a terminal. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nv::log {

std::string escapeControl(std::string_view text);

}  // namespace nv::log
