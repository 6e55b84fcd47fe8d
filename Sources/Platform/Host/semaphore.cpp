/*
 * Wraps an unnamed POSIX semaphore private to this process, whose blocking waits resume after a
 * signal handler interrupts them. If creation failed, signal and wait do nothing and the other
 * waits return false.
 */
#include "Platform/Host/semaphore.h"

#include <cerrno>
#include <ctime>

namespace nv::host {

Semaphore::Semaphore() { valid_ = sem_init(&sem_, 0, 0) == 0; }

Semaphore::~Semaphore() {
  if (valid_) sem_destroy(&sem_);
}

void Semaphore::signal() {
  if (valid_) sem_post(&sem_);
}

void Semaphore::wait() {
  if (!valid_) return;
  while (sem_wait(&sem_) != 0 && errno == EINTR) {
  }
}

bool Semaphore::waitFor(uint64_t timeoutNs) {
  if (!valid_) return false;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Carries nanoseconds into seconds to keep tv_nsec below one billion: at 900,000,000, a timeout
  // of 1,200,000,000 adds 200,000,000, so the seconds grow by 1 + 1 and 100,000,000 remain.
  uint64_t ns = static_cast<uint64_t>(deadline.tv_nsec) + timeoutNs % 1'000'000'000ull;
  deadline.tv_sec += static_cast<time_t>(timeoutNs / 1'000'000'000ull + ns / 1'000'000'000ull);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000ull);
  for (;;) {
    // The deadline is absolute, so a retry after an interruption does not lengthen the wait.
    if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool Semaphore::tryWait() { return valid_ && sem_trywait(&sem_) == 0; }

}  // namespace nv::host
