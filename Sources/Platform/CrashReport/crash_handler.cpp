#include "Platform/CrashReport/crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace nv::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<const CrashTemplate*> g_template{nullptr};
std::atomic<bool> g_writing{false};
struct sigaction g_previous[NSIG];
bool g_installed = false;

// Enough for the handler's own frames when the crash is a stack overflow. Static: it must stay
// valid for as long as any thread might take the signal on it.
alignas(16) char g_altStack[64 * 1024];

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Signal context: only async-signal-safe calls below.
void onFatalSignal(int sig, siginfo_t*, void*) {
  const int savedErrno = errno;
  // One crash report per process, even when several threads fault at once.
  if (!g_writing.exchange(true)) {
    const CrashTemplate* t = g_template.load(std::memory_order_acquire);
    if (t != nullptr) {
      const int fd = ::open(t->tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const char* name = crashSignalName(sig);
        for (size_t i = 0; i < t->parts.size(); ++i) {
          if (i > 0) writeAll(fd, name, std::strlen(name));
          writeAll(fd, t->parts[i].data(), t->parts[i].size());
        }
        ::close(fd);
        ::rename(t->tmpPath.c_str(), t->finalPath.c_str());
      }
    }
  }
  // Let the signal take its previous course: it is blocked while we run, so raising it leaves it
  // pending until we return, and a fault re-executes the faulting instruction anyway.
  if (sig > 0 && sig < NSIG) ::sigaction(sig, &g_previous[sig], nullptr);
  ::raise(sig);
  errno = savedErrno;
}

}  // namespace

const char* crashSignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void installCrashHandler() {
  if (g_installed) return;
  // One alternate stack, for the first thread that starts reporting (the program's main thread).
  static bool altStackSet = false;
  if (!altStackSet) {
    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    altStackSet = ::sigaltstack(&stack, nullptr) == 0;
  }
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &action, &g_previous[sig]);
  g_writing.store(false);
  g_installed = true;
}

void removeCrashHandler() {
  if (!g_installed) return;
  for (int sig : kSignals) ::sigaction(sig, &g_previous[sig], nullptr);
  g_installed = false;
}

void publishCrashTemplate(const CrashTemplate* crashTemplate) {
  g_template.store(crashTemplate, std::memory_order_release);
}

}  // namespace nv::crash
