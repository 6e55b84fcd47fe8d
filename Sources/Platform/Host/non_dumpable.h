// Keeps processes of the same user out of this one: once non-dumpable, they can neither trace it
// nor read its memory, environment or descriptors through /proc (those files become root's), and
// it leaves no core dump. For the services that hold something others must not take (the daemon
// with its ring descriptors, the privileged helper). Call first thing in main().
#pragma once

namespace nv::host {

// prctl(PR_SET_DUMPABLE, 0). false if the kernel refused. Any thread; affects the whole process.
bool makeNonDumpable();

}  // namespace nv::host
