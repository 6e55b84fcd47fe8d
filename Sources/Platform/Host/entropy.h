// The system entropy source.
#pragma once

#include <cstddef>

// Any thread. Fills len bytes from the kernel's random source (any length; drawn in pieces of
// at most 256 bytes). 0 on success; -1 with errno set on failure (buf may be partly written).
int nv_entropy_fill(void* buf, size_t len);
