#include "Platform/Host/process_integrity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace nv::host {
namespace {

std::string procFile(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The tracer's pid from status; -1 when status cannot be read.
long tracerOf(pid_t pid) {
  std::ifstream in(procFile(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10));
  }
  return -1;
}

// The first loader variable that injects code, "" when none; false when environ is unreadable.
bool preloadIn(pid_t pid, std::string* found) {
  std::ifstream in(procFile(pid, "environ"), std::ios::binary);
  if (!in) return false;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return false;
  std::istringstream entries(all);
  std::string entry;
  while (std::getline(entries, entry, '\0')) {
    for (const char* name : {"LD_PRELOAD=", "LD_AUDIT="}) {
      std::string_view key(name);
      if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0) {
        *found = std::string(key.substr(0, key.size() - 1));
        return true;
      }
    }
  }
  return true;
}

// Why an executable mapping is not acceptable, "" when it is.
std::string mappingProblem(const std::string& line, ino_t exeInode, dev_t exeDev) {
  // address perms offset dev inode path
  std::istringstream fields(line);
  std::string range, perms, offset, dev, path;
  unsigned long long inode = 0;
  if (!(fields >> range >> perms >> offset >> dev >> inode)) return "";
  if (perms.size() < 3 || perms[2] != 'x') return "";
  std::getline(fields >> std::ws, path);
  if (path.empty() || path[0] != '/') return "";  // [vdso], [vsyscall], anonymous
  // Its own executable, known by device and inode (its path may since have been removed: the
  // app removes its own bundle before its last request to the helper).
  unsigned major = 0, minor = 0;
  if (std::sscanf(dev.c_str(), "%x:%x", &major, &minor) == 2 && inode == exeInode &&
      makedev(major, minor) == exeDev) {
    return "";
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_ino != inode) {
    return "maps " + path + ", which is no longer that file";
  }
  if (st.st_ino == exeInode && st.st_dev == exeDev) return "";  // its own, signature-checked
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "maps " + path + ", which is not root's";
  }
  return "";
}

}  // namespace

std::string injectedCodeReason(pid_t pid) {
  long tracer = tracerOf(pid);
  if (tracer < 0) return "cannot be inspected";
  if (tracer != 0) return "traced by pid " + std::to_string(tracer);
  std::string preload;
  if (!preloadIn(pid, &preload)) return "cannot be inspected";
  if (!preload.empty()) return preload + " in its environment";
  struct stat exe {};
  if (::stat(procFile(pid, "exe").c_str(), &exe) != 0) return "cannot be inspected";
  std::ifstream maps(procFile(pid, "maps"));
  if (!maps) return "cannot be inspected";
  std::string line;
  while (std::getline(maps, line)) {
    std::string problem = mappingProblem(line, exe.st_ino, exe.st_dev);
    if (!problem.empty()) return problem;
  }
  return "";
}

}  // namespace nv::host
