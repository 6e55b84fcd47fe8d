/*
 * Keeps the small JSON record that names the current rings on disk, using plain POSIX calls and
 * reporting failure through return codes. A publish builds the whole record in memory, writes it
 * to a temporary path and renames that onto the final path, the one that reading and removal use.
 * Paths are resolved anew in each call, so nothing is held between calls. The directory has to
 * exist before a publish, because opening the temporary file does not create it.
 */
#include "Broker/runfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "Broker/active_record.h"
#include "Platform/Log/log.h"
#include "Platform/SysRoot/sysroot.h"

namespace {

const nv::log::Logger& log() { return nv::log::defaultLog(); }

std::string resolved(const char* systemPath) { return nv::sysroot::resolve(systemPath).string(); }

}  // namespace

int runfiles_ensure_dir() {
  const std::string dir = resolved(kNVRunDirPath);
  // On the real system the parents always exist; under a fresh system root they may not.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ignored);
  if (mkdir(dir.c_str(), 0755) == 0) return 0;
  // Copied at once because lstat below can overwrite errno, and the log line must give mkdir's
  // reason.
  int err = errno;
  if (err == EEXIST) {
    // Only a real directory will do: a file, a socket or a link there must not be written through.
    struct stat st {};
    // lstat does not follow a final link, so a link to a directory fails S_ISDIR and is reported
    // as EEXIST.
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  }
  log().error("mkdir %{public}s: %{public}s", kNVRunDirPath, std::strerror(err));
  return -1;
}

int runfiles_publish(uint32_t ring_abi, const char* cap_shm, const char* out_shm) {
  char line[256];
  const int len = nv_active_json_build(line, sizeof line, ring_abi, cap_shm, out_shm);
  if (len < 0) {
    log().error("active_json_build failed");
    return -1;
  }
  const std::string tmp = resolved(kNVActiveTempPath);
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    log().error("open %{public}s: %{public}s", kNVActiveTempPath, std::strerror(errno));
    return -1;
  }
  fchmod(fd, 0644);  // the mode readers rely on, whatever the umask
  const ssize_t written = write(fd, line, static_cast<size_t>(len));
  if (written != len) {
    // A short write sets no errno: if 40 of 90 bytes went out, EIO is logged instead of a stale
    // code.
    const int err = written < 0 ? errno : EIO;
    log().error("write %{public}s: %{public}s", kNVActiveTempPath, std::strerror(err));
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  close(fd);
  if (rename(tmp.c_str(), resolved(kNVActiveFilePath).c_str()) != 0) {
    log().error("rename %{public}s: %{public}s", kNVActiveTempPath, std::strerror(errno));
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int runfiles_read_prior(char* cap_shm, size_t cap_size, char* out_shm, size_t out_size) {
  const int fd = open(resolved(kNVActiveFilePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[kNVActiveTextMax - 1];
  size_t got = 0;
  while (got < sizeof text) {
    const ssize_t n = read(fd, text + got, sizeof text - got);
    // A read interrupted by a signal is repeated. End of file and other errors end the loop, and
    // whatever arrived before is still parsed.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got == 0) return -1;
  uint32_t ringAbi = 0;
  return nv_active_json_parse(text, got, &ringAbi, cap_shm, cap_size, out_shm, out_size);
}

void runfiles_remove() { unlink(resolved(kNVActiveFilePath).c_str()); }
