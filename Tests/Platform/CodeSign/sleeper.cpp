// A small program for peer checks: runs until its standard input closes, so it cannot outlive
// the test that started it.
#include <unistd.h>

int main() {
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
