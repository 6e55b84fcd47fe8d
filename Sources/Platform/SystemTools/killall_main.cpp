// killall: signals every process of a name.
//
//   killall [-SIGNAL] NAME...      SIGNAL a number (0: only test) or a name with or without
//                                  "SIG" (default TERM)
//
// A process matches when NAME is its command name, the file name of its executable or of its
// first argument. Under a system root other than "/", only processes whose executable lies
// below that root match, so systems of different roots (tests side by side) never touch each
// other. A caller other than root matches only its own processes. Exit 0 when at least one
// process was signalled; otherwise "No matching processes belonging to you were found" on
// standard error and exit 1; a bad option gives the usage text and exit 2.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Platform/SysRoot/sysroot.h"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::cerr << "usage: killall [-SIGNAL] procname ...\n";
  return 2;
}

int signalNamed(std::string name) {
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
    char* end = nullptr;
    long v = std::strtol(name.c_str(), &end, 10);
    return *end == '\0' && v >= 0 && v < NSIG ? static_cast<int>(v) : -1;
  }
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.rfind("SIG", 0) == 0) name.erase(0, 3);
  for (int s = 1; s < NSIG; ++s) {
    const char* abbrev = sigabbrev_np(s);
    if (abbrev != nullptr && name == abbrev) return s;
  }
  return -1;
}

std::string readSmall(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

bool underRoot(const fs::path& exe, const fs::path& root) {
  if (root == "/") return true;
  std::string r = root.lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  const std::string e = exe.string();
  return e.size() > r.size() && e.compare(0, r.size(), r) == 0 && e[r.size()] == '/';
}

bool matches(pid_t pid, const std::vector<std::string>& names, const fs::path& root) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (ec) return false;  // a kernel thread, a process gone, or one we may not look at
  // A replaced executable reads "<path> (deleted)": it is still that program.
  std::string exeText = exe.string();
  const std::string deleted = " (deleted)";
  if (exeText.size() > deleted.size() &&
      exeText.compare(exeText.size() - deleted.size(), deleted.size(), deleted) == 0) {
    exe = exeText.substr(0, exeText.size() - deleted.size());
  }
  if (!underRoot(exe, root)) return false;
  std::string comm = readSmall(proc / "comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  const std::string arg0 = fs::path(readSmall(proc / "cmdline")).filename().string();
  const std::string exeName = exe.filename().string();
  for (const std::string& n : names) {
    if (n == comm || n == exeName || n == arg0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int sig = SIGTERM;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (names.empty() && a.size() > 1 && a[0] == '-') {
      sig = signalNamed(a.substr(1));
      if (sig < 0) return usage();
    } else {
      names.push_back(a);
    }
  }
  if (names.empty()) return usage();

  const fs::path root = nv::sysroot::root();
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  int signalled = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    std::cerr << "killall: cannot read /proc\n";
    return 1;
  }
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    struct stat st {};
    if (me != 0 && (::stat((std::string("/proc/") + entry->d_name).c_str(), &st) != 0 ||
                    st.st_uid != me)) {
      continue;
    }
    if (!matches(static_cast<pid_t>(pid), names, root)) continue;
    if (::kill(static_cast<pid_t>(pid), sig) == 0) ++signalled;
  }
  ::closedir(dir);
  if (signalled == 0) {
    std::cerr << "No matching processes " << (me == 0 ? "were" : "belonging to you were")
              << " found\n";
    return 1;
  }
  return 0;
}
