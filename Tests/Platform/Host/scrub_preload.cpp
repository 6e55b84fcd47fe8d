// A preloaded library that hides itself: once loaded, it blanks the LD_PRELOAD entry of the
// process's starting environment, as code slipped into a signed program would.
#include <cstring>

extern char** environ;

namespace {

__attribute__((constructor)) void scrub() {
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) std::memset(*e, 'X', std::strlen(*e));
  }
}

}  // namespace
