// nuvro-coreaudiod: the audio server. Started as root it gives up root for the _coreaudiod
// account once its run folder exists; it exits with status 0 on SIGTERM (its service manager
// starts it again) and re-reads devices.json on SIGHUP.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "Platform/Audio/Base/wire.h"
#include "Platform/Audio/Server/audio_server.h"
#include "Platform/Host/rt_grant.h"

namespace {

constexpr int kRealtimePriorityLimit = 40;  // the device IO thread's SCHED_FIFO priority

bool dropToAudioAccount() {
  if (::geteuid() != 0) return true;
  const passwd* pw = ::getpwnam("_coreaudiod");
  if (pw == nullptr) {
    std::fprintf(stderr, "nuvro-coreaudiod: no _coreaudiod account\n");
    return false;
  }
  const auto dir = nv::audio::wire::serverSocketPath().parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0 || ::chmod(dir.c_str(), 0755) != 0) {
    std::fprintf(stderr, "nuvro-coreaudiod: cannot prepare %s\n", dir.c_str());
    return false;
  }
  // As its job definition would grant it: the device IO threads may take real-time priority
  // (up to 40) after root is gone. Only root may raise the limit, so it is set first.
  (void)nv_rt_grant_before_drop(kRealtimePriorityLimit);
  if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
    std::fprintf(stderr, "nuvro-coreaudiod: cannot switch to _coreaudiod\n");
    return false;
  }
  nv_rt_grant_after_drop();
  return true;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (!dropToAudioAccount()) return 1;
  int status = 0;
  {
    nv::audio::server::AudioServer server;
    std::string error;
    if (!server.start(&error)) {
      std::fprintf(stderr, "nuvro-coreaudiod: %s\n", error.c_str());
      return 1;
    }
    status = server.run();
  }
  // Drivers keep their objects in statics, whose threads may still run; leave without running
  // their destructors in an unknown order.
  std::fflush(nullptr);
  std::_Exit(status);
}
