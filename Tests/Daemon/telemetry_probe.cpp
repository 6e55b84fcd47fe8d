// A stand-in daemon for the crash-reporting tests, copied into a system root and started there:
//   telemetry_probe <dsn> check   exit 0 when reporting started, 1 when it stayed off
//   telemetry_probe <dsn> crash   starts reporting, then abort() (exit 1 when it stayed off)
#include <cstdlib>
#include <cstring>

#include "Daemon/telemetry.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool started = nv::telemetry::start({argv[1], std::nullopt});
  if (!started) return 1;
  if (std::strcmp(argv[2], "crash") == 0) std::abort();
  nv_telemetry_stop();
  return 0;
}
