/*
 * Maps a service name and domain to a socket path; servicePath() checks the name before joining it
 * to the folder from domainDirectory().
 */
#include "Platform/Xpc/service_path.h"

#include <string>

#include "Platform/SysRoot/sysroot.h"

namespace nv::xpc {

std::filesystem::path domainDirectory(Domain domain) {
  if (domain.kind == Domain::Kind::System) return nv::sysroot::resolve("/var/run/xpc/system");
  return nv::sysroot::resolve("/var/run/xpc/gui/" + std::to_string(domain.uid));
}

std::filesystem::path servicePath(std::string_view name, Domain domain) {
  // An embedded NUL would cut the path short in system calls.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {};
  }
  return domainDirectory(domain) / std::filesystem::path(name);
}

}  // namespace nv::xpc
