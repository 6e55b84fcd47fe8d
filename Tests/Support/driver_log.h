// What an audio server's log tells of the Nuvro driver, for tests that wait for it.
#pragma once

#include <string>

namespace nv::test {

// The driver holds a ring: attached as it was loaded or, when the broker answered too late for
// that (a busy machine; the driver waits for it only briefly), at a later attempt.
inline bool driverHoldsRing(const std::string& serverLog) {
  return serverLog.find("NuvroHandler: published mic-out ring") != std::string::npos ||
         serverLog.find("NuvroHandler: re-attached to fresh ring") != std::string::npos;
}

}  // namespace nv::test
