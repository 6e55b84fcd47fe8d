/*
 * Fills a buffer through getentropy, which refuses requests above 256 bytes, so a 600-byte request
 * goes as 256, 256 and 88.
 */
#include "Platform/Host/entropy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

int nv_entropy_fill(void* buf, size_t len) {
  if (buf == nullptr && len > 0) {
    errno = EFAULT;
    return -1;
  }
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    size_t n = std::min<size_t>(len, 256);
    if (getentropy(p, n) != 0) return -1;
    p += n;
    len -= n;
  }
  return 0;
}
