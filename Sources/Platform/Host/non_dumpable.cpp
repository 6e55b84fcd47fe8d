/*
 * Clears the process's dumpable flag through prctl and reports whether that succeeded.
 */
#include "Platform/Host/non_dumpable.h"

#include <sys/prctl.h>

namespace nv::host {

bool makeNonDumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace nv::host
