#include "Platform/Host/socket_holders.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace nv::host {
namespace {

// A numeric directory entry name (a pid or a descriptor), else -1.
long numberOf(const char* name) {
  if (*name == '\0') return -1;
  char* end = nullptr;
  long v = std::strtol(name, &end, 10);
  return *end == '\0' && v >= 0 ? v : -1;
}

}  // namespace

bool unixPeerInode(int fd, uint64_t* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = ~0u;
  query.request.udiag_ino = static_cast<uint32_t>(st.st_ino);
  query.request.udiag_show = UDIAG_SHOW_PEER;
  query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0u;  // no cookie
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (::sendto(nl, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do {
      n = ::recv(nl, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    auto* h = reinterpret_cast<nlmsghdr*>(buffer);
    int left = static_cast<int>(n);
    for (; n > 0 && NLMSG_OK(h, left) && !found; h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error or the end
      auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      if (msg->udiag_ino != query.request.udiag_ino) continue;
      int attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, attrLeft);
           a = RTA_NEXT(a, attrLeft)) {
        if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
          *out = *static_cast<uint32_t*>(RTA_DATA(a));
          found = true;
        }
      }
    }
  }
  ::close(nl);
  return found;
}

std::vector<pid_t> processesHoldingSocket(uint64_t ino) {
  std::vector<pid_t> holders;
  const std::string want = "socket:[" + std::to_string(ino) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return holders;
  while (dirent* p = ::readdir(proc)) {
    long pid = numberOf(p->d_name);
    if (pid <= 0) continue;
    std::string dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to read
    while (dirent* f = ::readdir(fds)) {
      if (numberOf(f->d_name) < 0) continue;
      char target[64];
      std::string link = dir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n == static_cast<ssize_t>(want.size()) && want.compare(0, want.size(), target, n) == 0) {
        holders.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return holders;
}

}  // namespace nv::host
