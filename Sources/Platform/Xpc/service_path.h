// Where a Mach service name lives as a Unix socket. The service manager binds these paths for
// the jobs it activates, and the XPC listeners and clients connect to the same paths, so this one
// function is the only place that knows the layout:
//   system domain:   <sysroot>/var/run/xpc/system/<name>
//   user GUI domain: <sysroot>/var/run/xpc/gui/<uid>/<name>
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace nv::xpc {

// The launchd domain a service is registered in.
struct Domain {
  enum class Kind { System, Gui };
  Kind kind = Kind::System;
  uid_t uid = 0;  // the GUI session's user; unused for System

  static Domain system() { return Domain{Kind::System, 0}; }
  static Domain gui(uid_t user) { return Domain{Kind::Gui, user}; }
  bool operator==(const Domain&) const = default;
};

// The socket path of service `name` in `domain`, resolved under the system root (reads
// NUVRO_SYSROOT on every call). Any thread. Empty when `name` is empty, ".", "..", or contains a
// '/' or a NUL, so that no service name can point outside its domain's folder.
std::filesystem::path servicePath(std::string_view name, Domain domain);

// The folder holding every socket of `domain` (the parent of servicePath for that domain).
std::filesystem::path domainDirectory(Domain domain);

}  // namespace nv::xpc
