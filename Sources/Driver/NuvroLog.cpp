#include "Driver/NuvroLog.h"

namespace nv::driver {

const nv::log::Logger& NuvroLogHandle() {
  // Never destroyed: the sampler thread may still log while the audio server exits.
  static const nv::log::Logger* const handle = new nv::log::Logger("com.nuvro.driver", "driver");
  return *handle;
}

}  // namespace nv::driver
