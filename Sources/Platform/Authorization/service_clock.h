// The authorization service's time, which times its grants. On a machine it is the monotonic
// clock. A test's system root can set it instead: when <sysroot>/etc/nuvro-authorization/clock
// exists as the service starts (root's, writable by no one else), the number of seconds written
// in it is the service's time, read again at each look and never going back, so a test moves the
// time past a grant's lifetime rather than waiting for it and hoping the grant lasted until then.
#pragma once

#include <filesystem>
#include <memory>

#include "Platform/Dispatch/Clock.h"

namespace nv::authorization {

// <sysroot>/etc/nuvro-authorization/clock
std::filesystem::path serviceClockFile();

// The clock set by that file when it is there and sound; else nullptr (use the monotonic clock).
std::unique_ptr<nv::dispatch::Clock> clockFromFile(const std::filesystem::path& file);

}  // namespace nv::authorization
