/*
 * Carries the right to real-time priority across a change of user, by a raised resource limit or,
 * failing that, by one kept capability. gKeepNice links the two calls: the first sets it when the
 * limit is refused and capabilities will be kept, the second acts on it once.
 */
#include "Platform/Host/rt_grant.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Per process: set before the drop, read after it (in a forked child, the child's own copy).
bool gKeepNice = false;
}  // namespace

bool nv_rt_grant_before_drop(int priority) {
  gKeepNice = false;
  if (priority <= 0) return false;
  const rlimit rt{static_cast<rlim_t>(priority), static_cast<rlim_t>(priority)};
  if (setrlimit(RLIMIT_RTPRIO, &rt) == 0) return true;
  gKeepNice = prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0;
  return false;
}

void nv_rt_grant_after_drop() {
  if (!gKeepNice) return;
  gKeepNice = false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Capability 23 falls in word 0 at bit 23; the other bits stay zero, so capset gives up the
  // rest.
  const unsigned bit = 1u << (CAP_SYS_NICE % 32);
  data[CAP_SYS_NICE / 32].effective = bit;
  data[CAP_SYS_NICE / 32].permitted = bit;
  // The kernel lets a capability become ambient only when it is both permitted and inheritable.
  data[CAP_SYS_NICE / 32].inheritable = bit;
  if (syscall(SYS_capset, &header, data) != 0) return;
  (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_NICE, 0, 0);
  (void)prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
}
