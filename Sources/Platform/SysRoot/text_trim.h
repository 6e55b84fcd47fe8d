// Trimming of surrounding whitespace from short texts read from files, tool output and feeds.
// It lives beside the system-root paths because every library links nv_sysroot, so the update
// framework, the console stand-in and the helper share one trim without a new dependency.
#pragma once

#include <string_view>

namespace nv::text {

// The C locale's white space: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";
// Spaces and tabs only: for text inside one line, where line breaks are not the trim's to remove.
inline constexpr std::string_view kBlanks = " \t";

// `s` without leading and trailing characters of `chars`; a view into `s` (empty if nothing else
// remains). Any thread.
std::string_view trim(std::string_view s, std::string_view chars = kWhitespace);

}  // namespace nv::text
