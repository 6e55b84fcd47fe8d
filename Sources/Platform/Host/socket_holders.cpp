/*
 * Traces a Unix socket to the processes at its other end. unixPeerInode asks the kernel over
 * netlink for the peer's inode, and processesHoldingSocket takes such an inode and finds the
 * processes whose descriptor links name it. The two share no state, and the holders found are
 * those seen during the walk, which can change afterwards.
 */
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
#include <cstring>
#include <string>

namespace nv::host {
namespace {

// A numeric directory entry name (a pid or a descriptor), else -1.
long numberOf(const char* name) {
  if (*name == '\0') return -1;
  char* end = nullptr;
  // strtol stops at the first character that is no digit, so "12" gives 12, while "12a", "self"
  // and ".." leave end short of the terminator and give -1.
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
  // Sets all the state bits, so the socket is reported whatever state it is in.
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
    // Walked by offsets and copied out, without the netlink macros' pointer casts: the buffer
    // comes from the kernel but is read like any other outside input.
    const size_t total = n > 0 ? static_cast<size_t>(n) : 0;
    size_t off = 0;
    while (!found && off + sizeof(nlmsghdr) <= total) {
      nlmsghdr h{};
      std::memcpy(&h, buffer + off, sizeof h);
      const size_t length = h.nlmsg_len;
      // A length shorter than its own header could keep the walk from advancing, and one beyond
      // the received bytes would read past them; either ends the walk.
      if (length < sizeof h || length > total - off) break;
      if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error or the end
      const size_t body = off + static_cast<size_t>(NLMSG_HDRLEN);
      unix_diag_msg msg{};
      if (length >= static_cast<size_t>(NLMSG_HDRLEN) + sizeof msg) {
        std::memcpy(&msg, buffer + body, sizeof msg);
      }
      if (length >= static_cast<size_t>(NLMSG_HDRLEN) + sizeof msg &&
          msg.udiag_ino == query.request.udiag_ino) {
        const size_t end = off + length;
        const size_t header = static_cast<size_t>(RTA_LENGTH(0));
        size_t at = body + static_cast<size_t>(NLMSG_ALIGN(sizeof msg));
        while (at + sizeof(rtattr) <= end) {
          rtattr attr{};
          std::memcpy(&attr, buffer + at, sizeof attr);
          const size_t attrLength = attr.rta_len;
          if (attrLength < sizeof attr || attrLength > end - at) break;
          // The peer's inode is a 32-bit value after the 4-byte attribute header, so the attribute
          // must be at least 8 bytes long.
          if (attr.rta_type == UNIX_DIAG_PEER && attrLength >= header + sizeof(uint32_t)) {
            uint32_t peer = 0;
            std::memcpy(&peer, buffer + at + header, sizeof peer);
            *out = peer;
            found = true;
            break;
          }
          // The stored length leaves out the padding, so it is rounded up to reach the next
          // attribute: a length of 6 steps on by 8.
          at += static_cast<size_t>(RTA_ALIGN(attrLength));
        }
      }
      off += static_cast<size_t>(NLMSG_ALIGN(length));
    }
  }
  ::close(nl);
  return found;
}

std::vector<pid_t> processesHoldingSocket(uint64_t ino) {
  std::vector<pid_t> holders;
  // /proc shows a socket descriptor as a link that reads socket:[inode], so inode 4711 is looked
  // for as socket:[4711].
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
      // readlink adds no terminator, so the comparison goes by length; a target cut off at 64
      // bytes is longer than the wanted text and cannot match.
      if (n == static_cast<ssize_t>(want.size()) && want.compare(0, want.size(), target, n) == 0) {
        holders.push_back(static_cast<pid_t>(pid));
        // One matching descriptor is enough; stopping here lists a process once even if it holds
        // duplicates.
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return holders;
}

}  // namespace nv::host
