// The driver's one log handle: subsystem com.nuvro.driver, category "driver". Every line the
// driver writes goes through it and begins with the writing class or function and a colon.
#pragma once

#include "Platform/Log/log.h"

namespace nv::driver {

// Made on first use (thread-safe) and kept for the life of the process. Any non-real-time thread;
// the IO thread never logs.
const nv::log::Logger& NuvroLogHandle();

}  // namespace nv::driver
