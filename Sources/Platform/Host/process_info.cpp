#include "Platform/Host/process_info.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nv::host {

bool processStartTime(pid_t pid, uint64_t* out) {
  if (pid <= 0 || out == nullptr) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name (field 2) is in parentheses and may itself hold spaces or ')': the fields
  // after it start behind the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after ')'; the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(rest >> field)) return false;
  }
  char* end = nullptr;
  unsigned long long value = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str() || *end != '\0') return false;
  *out = value;
  return true;
}

bool processExecutable(pid_t pid, std::string* out) {
  if (pid <= 0 || out == nullptr) return false;
  std::array<char, 4096> buf{};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return false;
  *out = std::string(buf.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace nv::host
