// A child process for the crash-report tests:
//   crashreport_probe <dsn> <database> crash    starts reporting, tags, a breadcrumb, then abort()
//   crashreport_probe <dsn> <database> send     starts reporting (which sends what is pending),
//   closes
#include <cstdlib>
#include <cstring>

#include "Platform/CrashReport/crash_report.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  nv::crash::Options options;
  options.setDsn(argv[1]);
  options.setDatabasePath(argv[2]);
  options.setRelease("probe@1.0");
  options.setMaxBreadcrumbs(5);
  options.setShutdownTimeout(std::chrono::seconds(5));
  if (nv::crash::init(std::move(options)) != 0) return 3;
  if (std::strcmp(argv[3], "crash") == 0) {
    nv::crash::setTag("installation_id", "before-crash");
    nv::crash::addBreadcrumb({"", "probe", "about to crash"});
    std::abort();
  }
  nv::crash::close();
  return 0;
}
