#include "Helper/PrivilegedFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "Platform/SysRoot/sysroot.h"

namespace nv::helper {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 512;  // deeper trees are refused rather than risk the stack

fs::path real(const std::string& systemPath) { return nv::sysroot::resolve(systemPath); }

bool presentNoFollow(const fs::path& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Removes the entry `name` of the open directory dirfd: anything but a directory (a link
// included) by unlink, a directory by emptying it through a descriptor opened without following
// links, then removing it. Nothing outside dirfd can be reached, whatever is swapped meanwhile.
bool removeAt(int dirfd, const std::string& name, int depth) {
  if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth > kMaxDepth) return false;
  Fd dir(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errno == ENOENT;
  std::vector<std::string> names;
  {
    Fd listing(dup(dir.get()));
    if (listing.get() < 0) return false;
    DIR* d = fdopendir(listing.get());
    if (d == nullptr) return false;
    listing.release();
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  bool ok = true;
  for (const std::string& n : names) ok = removeAt(dir.get(), n, depth + 1) && ok;
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  return false;
}

// Opens the directory that holds the last component of `resolved`. With noFollow, every
// component from the system root down is opened without following links (one that is a link
// fails the walk); otherwise the parent is opened by its path.
Fd openParent(const fs::path& resolved, bool noFollow, std::string* leaf) {
  const fs::path normal = resolved.lexically_normal();
  *leaf = normal.filename().string();
  if (leaf->empty() || *leaf == "." || *leaf == "..") return Fd();
  if (!noFollow) {
    return Fd(open(normal.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const fs::path root = nv::sysroot::root();
  const fs::path rel = normal.parent_path().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return Fd();
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const fs::path& part : rel) {
    if (dir.get() < 0) return Fd();
    if (part == ".") continue;
    if (part == "..") return Fd();
    dir = Fd(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

bool removeTreeImpl(const std::string& path, bool noFollow) {
  const fs::path p = real(path);
  // A dangling link is something to remove too, so this test does not follow links.
  if (!presentNoFollow(p)) return true;
  std::string leaf;
  Fd parent = openParent(p, noFollow, &leaf);
  if (parent.get() < 0) return false;
  if (removeAt(parent.get(), leaf, 0)) return true;
  struct stat st{};
  return fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

bool RealPrivilegedFS::exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(real(path), ec);
}

bool RealPrivilegedFS::remove(const std::string& path) {
  if (unlink(real(path).c_str()) == 0) return true;
  return errno == ENOENT;
}

bool RealPrivilegedFS::removeTree(const std::string& path) { return removeTreeImpl(path, false); }

bool RealPrivilegedFS::removeTreeNoFollow(const std::string& path) {
  return removeTreeImpl(path, true);
}

bool RealPrivilegedFS::copyTree(const std::string& source, const std::string& destination) {
  const fs::path from = real(source);
  const fs::path to = real(destination);
  removeTree(destination);
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return false;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return !ec;
}

bool RealPrivilegedFS::copyBounded(int src, int dst, int64_t max) {
  constexpr size_t kBuffer = 1 << 20;
  auto buffer = std::make_unique<char[]>(kBuffer);
  int64_t total = 0;
  for (;;) {
    const ssize_t got = read(src, buffer.get(), kBuffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    total += got;
    if (total > max) return false;
    ssize_t done = 0;
    while (done < got) {
      const ssize_t w = write(dst, buffer.get() + done, size_t(got - done));
      if (w > 0) {
        done += w;
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
  }
}

bool RealPrivilegedFS::stageFile(const std::string& source, const std::string& target) {
  Fd src(open(real(source).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (src.get() < 0) return false;
  struct stat st{};
  if (fstat(src.get(), &st) != 0) return false;
  if ((st.st_mode & S_IFMT) != S_IFREG || st.st_size > kStageFileMaxBytes) return false;
  const fs::path dstPath = real(target);
  const int dst = open(dstPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (dst < 0) return false;
  bool ok = copyBounded(src.get(), dst, kStageFileMaxBytes);
  if (close(dst) != 0) ok = false;
  if (!ok) unlink(dstPath.c_str());
  return ok;
}

bool RealPrivilegedFS::makeDir(const std::string& path) {
  std::error_code ec;
  const fs::path p = real(path);
  fs::create_directories(p, ec);
  return !ec || presentNoFollow(p);
}

std::vector<std::string> RealPrivilegedFS::entries(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(real(path), ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  if (ec) return {};
  return out;
}

std::optional<int64_t> RealPrivilegedFS::modifiedDaysAgo(const std::string& path) {
  struct stat st{};
  if (lstat(real(path).c_str(), &st) != 0) return std::nullopt;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const double ago = double(now.tv_sec - st.st_mtim.tv_sec) +
                     double(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
  return static_cast<int64_t>(ago / 86400.0);  // truncated toward zero
}

bool RealPrivilegedFS::makePrivateDir(const std::string& path, unsigned mode) {
  removeTree(path);
  const fs::path p = real(path);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (mkdir(p.c_str(), mode) != 0) return false;
  chmod(p.c_str(), mode);
  struct stat st{};
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace nv::helper
