/*
 * Finds the first and last characters to keep and returns the view spanning them.
 */
#include "Platform/SysRoot/text_trim.h"

namespace nv::text {

std::string_view trim(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

}  // namespace nv::text
