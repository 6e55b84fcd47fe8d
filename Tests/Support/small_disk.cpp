/*
 * Puts a size-limited tmpfs over a folder and steers its free space by growing or deleting one
 * filler file. The constructor ends with either a mounted disk or an error text, and the
 * destructor detaches only what was mounted. Free space is asked of the file system itself, so
 * files written by the tested code count as well.
 */
#include "small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nv::test {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(const fs::path& folder, uint64_t sizeBytes)
    : folder_(folder), filler_(folder / ".filler") {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // The folder's contents move aside, the disk goes over it, and they come back onto it.
  const fs::path aside = folder_.parent_path() / (folder_.filename().string() + ".before-mount");
  fs::rename(folder_, aside, ec);
  if (ec) {
    error_ = "cannot move " + folder_.string() + " aside: " + ec.message();
    return;
  }
  fs::create_directories(folder_, ec);
  const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0755";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = std::string("mount: ") + std::strerror(errno);
    // remove takes away an empty folder only, which the fresh one is, and so clears the name for
    // the rename back.
    fs::remove(folder_, ec);
    fs::rename(aside, folder_, ec);
    return;
  }
  mounted_ = true;
  fs::copy(aside, folder_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) error_ = "copy into the disk: " + ec.message();
  fs::remove_all(aside, ec);
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

uint64_t SmallDisk::freeBytes() const {
  struct statvfs vfs{};
  if (::statvfs(folder_.c_str(), &vfs) != 0) return 0;
  return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

bool SmallDisk::fillLeaving(uint64_t leave) {
  const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(4096, 'f');
  // Measured anew after each write, as tmpfs hands out whole pages. With 4096-byte pages, 16384
  // bytes free and leave = 10000, it writes 4096, then 2288, and ends at 8192 free.
  while (freeBytes() > leave) {
    const uint64_t over = freeBytes() - leave;
    const size_t n = over < block.size() ? size_t(over) : block.size();
    if (::write(fd, block.data(), n) <= 0) break;
  }
  ::close(fd);
  return freeBytes() <= leave;
}

void SmallDisk::drain() {
  std::error_code ec;
  fs::remove(filler_, ec);
}

}  // namespace nv::test
