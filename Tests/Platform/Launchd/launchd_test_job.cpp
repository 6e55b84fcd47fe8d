// A job for the service manager's tests.
//   record <file> [sleep_ms]        append "start <pid> <uid> <monotonic_ms> <HOME>
//   <XPC_SERVICE_NAME>",
//                                   sleep, exit 0
//   serve <name> <file> <idle_ms>   record, then answer "pong:<pid>" to each connection on the
//                                   inherited socket for <name>; exit 0 after idle_ms without one
//   stubborn <file>                 record, ignore SIGTERM, sleep until killed
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void record(const char* file) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  const char* home = std::getenv("HOME");
  const char* name = std::getenv("XPC_SERVICE_NAME");
  FILE* f = std::fopen(file, "a");
  if (f == nullptr) std::exit(2);
  std::fprintf(f, "start %d %u %lld %s %s\n", getpid(), getuid(), ms, home ? home : "-",
               name ? name : "-");
  std::fclose(f);
}

int inheritedSocket(const std::string& name) {
  const char* list = std::getenv("NUVRO_XPC_SOCKETS");
  if (list == nullptr) return -1;
  std::string s = list;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == name)
      return std::atoi(item.c_str() + eq + 1);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string mode = argv[1];
  if (mode == "record") {
    record(argv[2]);
    if (argc > 3) usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000);
    return 0;
  }
  if (mode == "stubborn") {
    signal(SIGTERM, SIG_IGN);
    record(argv[2]);
    for (;;) pause();
  }
  if (mode == "serve" && argc == 5) {
    int fd = inheritedSocket(argv[2]);
    if (fd < 0) return 3;
    record(argv[3]);
    int idle = std::atoi(argv[4]);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, idle) <= 0) return 0;
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[64];
      if (recv(c, buf, sizeof buf, 0) > 0) {
        std::string reply = "pong:" + std::to_string(getpid());
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  return 64;
}
