/*
 * Carries out the helper's file operations on system paths, each first mapped through the system
 * root. Removal works through open directory descriptors, so a link swapped in below them is not
 * followed. New content for replaceTree and writeFileAtomic is built under a temporary name beside
 * its destination and then renamed into place, so readers see the old or the new version whole.
 * Copying steps report an errno, which the public methods hand to failed, so that a full disk can
 * be told from other errors.
 */
#include "Helper/PrivilegedFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <memory>
#include <set>
#include <system_error>

#include "Platform/Package/payload.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::helper {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 512;  // deeper trees are refused rather than risk the stack

// Applied once to each path that comes in from a caller. copyRealTree, removeRealTree, sameTreeAt
// and besideName work on paths that have already been through it.
fs::path real(const std::string& systemPath) { return nv::sysroot::resolve(systemPath); }

// True for a link whose target is missing, where fs::exists would say false.
bool presentNoFollow(const fs::path& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0;
}

// Owns one descriptor and closes it on destruction; -1 means none. It can be moved but not copied,
// since two owners would close the same number twice, perhaps after it was reused for another
// file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping hands the old descriptor to the temporary, which closes it. openParent relies on
  // this: the child is opened relative to the old directory before that one is closed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership, for fdopendir, which takes the descriptor over, and for callers that must
  // see the result of close.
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
  // An entry that is already gone counts as removed. For a directory unlink fails with EISDIR on
  // Linux, or EPERM as POSIX has it; only those two lead on to the recursive part.
  if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth > kMaxDepth) return false;
  Fd dir(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errno == ENOENT;
  std::vector<std::string> names;
  {
    // closedir closes the descriptor it was given, so the listing uses a duplicate and dir stays
    // open for the removals below. All names are read first, so the directory does not change
    // while it is being listed.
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
  // The call stands left of && so that one entry that cannot be removed does not keep the others
  // from being tried.
  for (const std::string& n : names) ok = removeAt(dir.get(), n, depth + 1) && ok;
  // This step decides the result: a directory that still holds something cannot be removed, so a
  // child left behind gives false here.
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  return false;
}

// Opens the directory that holds the last component of `resolved`. With noFollow, every
// component from the system root down is opened without following links (one that is a link
// fails the walk); otherwise the parent is opened by its path.
Fd openParent(const fs::path& resolved, bool noFollow, std::string* leaf) {
  const fs::path normal = resolved.lexically_normal();
  *leaf = normal.filename().string();
  // A path ending in a slash has an empty last component and is refused, as are "." and "..",
  // which name no entry of the parent.
  if (leaf->empty() || *leaf == "." || *leaf == "..") return Fd();
  if (!noFollow) {
    return Fd(open(normal.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const fs::path root = nv::sysroot::root();
  // With root "/" and path "/Library/X/y", the walk covers "Library" and "X", and leaf is "y". A
  // path outside the root starts with ".." and is refused; a parent that is the root itself gives
  // ".", which the loop skips.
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
  // removeAt may have failed because something else removed the entry meanwhile. Only a definite
  // ENOENT turns that into success.
  return fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Copies the tree at `from` (a folder with its contents, a link as a link, a file's bytes and
// permission bits) to `to`, which must not exist. 0, or the errno of the step that failed, so
// that a full disk can be told from other failures.
int copyRealTree(const fs::path& from, const fs::path& to, int depth) {
  struct stat st{};
  if (lstat(from.c_str(), &st) != 0) return errno;
  // 07777 includes the set-id and sticky bits. Owner and times are not carried over; new entries
  // belong to the running process.
  const mode_t perms = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    if (ec) return ec.value();
    return symlink(target.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth > kMaxDepth) return ELOOP;
    // Starts private and gets its real mode only after it is filled: a 0555 folder could otherwise
    // not be filled by an ordinary user, and nobody else can enter it halfway. The later chmod is
    // also not cut by the umask, as a mode given to mkdir is.
    if (mkdir(to.c_str(), 0700) != 0) return errno;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      if (const int e = copyRealTree(it->path(), to / it->path().filename(), depth + 1)) return e;
    }
    // An iteration error ends the loop just as the last entry does, so without this test a partly
    // listed folder would pass as copied.
    if (ec) return ec.value();
    return chmod(to.c_str(), perms) == 0 ? 0 : errno;
  }
  if (!S_ISREG(st.st_mode)) return EINVAL;
  Fd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return errno;
  // O_EXCL makes an existing entry, even a link, an error instead of something to write through.
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return errno;
  // copyBounded can return false without setting errno; clearing it first keeps a stale value from
  // being reported, and EIO stands in.
  errno = 0;
  if (!RealPrivilegedFS::copyBounded(in.get(), out.get(), INT64_MAX)) return errno != 0 ? errno : EIO;
  if (fchmod(out.get(), perms) != 0) return errno;
  // Some file systems report a failed write only at close, so its result counts. release keeps the
  // destructor from closing the number again.
  return close(out.release()) == 0 ? 0 : errno;
}

// Removes a tree given by its real path, as removeTreeImpl does.
bool removeRealTree(const fs::path& p) {
  if (!presentNoFollow(p)) return true;
  Fd parent(open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return parent.get() >= 0 && removeAt(parent.get(), p.filename().string(), 0);
}

// A name beside `p` that no other call of this process or any other process uses, of the form
// the installer uses too ("<pid>-<n>" as its token), so that one sweep finds both's leftovers.
fs::path besideName(const fs::path& p) {
  // Shared by replaceTree and writeFileAtomic, and atomic so that threads get different numbers.
  // In process 412 the third call gets the token "412-3".
  static std::atomic<uint64_t> counter{0};
  return p.parent_path() /
         nv::package::besideName(p.filename().string(),
                                 std::to_string(getpid()) + "-" + std::to_string(++counter));
}

// Equal means the same type, permission bits and content: a link's target text, a file's bytes, a
// folder's names and their subtrees. Owner and times are not compared, and what cannot be read
// counts as different.
bool sameTreeAt(const fs::path& a, const fs::path& b, int depth) {
  struct stat sa{}, sb{};
  if (lstat(a.c_str(), &sa) != 0 || lstat(b.c_str(), &sb) != 0) return false;
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT) || (sa.st_mode & 07777) != (sb.st_mode & 07777)) {
    return false;
  }
  std::error_code ec;
  if (S_ISLNK(sa.st_mode)) return fs::read_symlink(a, ec) == fs::read_symlink(b, ec) && !ec;
  if (S_ISREG(sa.st_mode)) {
    if (sa.st_size != sb.st_size) return false;
    Fd fa(open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    Fd fb(open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fa.get() < 0 || fb.get() < 0) return false;
    constexpr size_t kChunk = 1 << 16;
    auto ba = std::make_unique<char[]>(kChunk);
    auto bb = std::make_unique<char[]>(kChunk);
    for (;;) {
      const ssize_t na = read(fa.get(), ba.get(), kChunk);
      if (na < 0) return false;
      ssize_t nb = 0;
      // read may return fewer bytes than asked, so the second file is read until it matches the
      // first one's chunk. Its ending early means the files differ.
      while (nb < na) {
        const ssize_t r = read(fb.get(), bb.get() + nb, size_t(na - nb));
        if (r <= 0) return false;
        nb += r;
      }
      // The first file has ended; the second must give nothing more either, as it may have grown
      // since the sizes were compared.
      if (na == 0) return read(fb.get(), bb.get(), 1) == 0;
      if (std::memcmp(ba.get(), bb.get(), size_t(na)) != 0) return false;
    }
  }
  if (!S_ISDIR(sa.st_mode)) return true;
  if (depth > kMaxDepth) return false;
  auto names = [&](const fs::path& d) {
    std::set<std::string> out;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      out.insert(it->path().filename().string());
    }
    return out;
  };
  // Sets make the order of listing irrelevant. Once they are equal, each name exists on both sides
  // and one loop covers both folders.
  const std::set<std::string> na = names(a);
  if (ec) return false;
  const std::set<std::string> nb = names(b);
  if (ec || na != nb) return false;
  for (const std::string& n : na) {
    if (!sameTreeAt(a / n, b / n, depth + 1)) return false;
  }
  return true;
}

}  // namespace

// A used-up quota counts as a full disk too.
bool isDiskFullError(int error) { return error == ENOSPC || error == EDQUOT; }

bool RealPrivilegedFS::exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(real(path), ec);
}

// For a single entry: a link is removed itself, a directory makes unlink fail, and a path that is
// already missing is a success.
bool RealPrivilegedFS::remove(const std::string& path) {
  if (unlink(real(path).c_str()) == 0) return true;
  return errno == ENOENT;
}

bool RealPrivilegedFS::removeTree(const std::string& path) { return removeTreeImpl(path, false); }

// Differs from removeTree in the folders above the entry: here a link among them fails the
// removal, there it is followed. The last component is not followed in either.
bool RealPrivilegedFS::removeTreeNoFollow(const std::string& path) {
  return removeTreeImpl(path, true);
}

bool RealPrivilegedFS::copyTree(const std::string& source, const std::string& destination) {
  const fs::path from = real(source);
  const fs::path to = real(destination);
  // The old destination goes first, so a failed copy leaves it missing or partial; replaceTree is
  // the one that keeps the old tree. If the removal fails, what remains makes the copy stop with
  // EEXIST.
  removeTree(destination);
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return failed(ec.value());
  if (const int e = copyRealTree(from, to, 0)) return failed(e);
  return true;
}

bool RealPrivilegedFS::replaceTree(const std::string& source, const std::string& destination) {
  const fs::path from = real(source);
  const fs::path to = real(destination);
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return failed(ec.value());
  // Beside the destination means in the same folder, because rename does not work across file
  // systems.
  const fs::path side = besideName(to);
  if (const int e = copyRealTree(from, side, 0)) {
    removeRealTree(side);
    return failed(e);
  }
  // RENAME_EXCHANGE needs both names to exist, so a first installation takes a plain rename.
  if (!presentNoFollow(to)) {
    if (::rename(side.c_str(), to.c_str()) == 0) return true;
    // Saved before the cleanup, whose own system calls can overwrite errno.
    const int error = errno;
    removeRealTree(side);
    return failed(error);
  }
  // One exchange: the destination is the old tree or the new one at every moment.
  if (::renameat2(AT_FDCWD, side.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    removeRealTree(side);  // now the old tree
    return true;
  }
  const int error = errno;
  removeRealTree(side);
  return failed(error);
}

bool RealPrivilegedFS::sameTree(const std::string& a, const std::string& b) {
  return sameTreeAt(real(a), real(b), 0);
}

// Adds up the sizes of regular files: files of 100 and 50 bytes plus a link give 150. Links are
// neither counted nor entered. A missing path or a broken listing gives nullopt, not a total that
// is too small.
std::optional<uint64_t> RealPrivilegedFS::treeBytes(const std::string& path) {
  const fs::path top = real(path);
  struct stat st{};
  if (lstat(top.c_str(), &st) != 0) return std::nullopt;
  uint64_t total = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  if (!S_ISDIR(st.st_mode)) return total;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += uint64_t(st.st_size);
  }
  if (ec) return std::nullopt;
  return total;
}

// The path need not exist yet: the search climbs to the nearest ancestor that can be examined, so
// for "/a/b/c" with only "/a" present it describes the volume of "/a".
std::optional<PrivilegedFS::Volume> RealPrivilegedFS::volumeOf(const std::string& path) {
  fs::path p = real(path).lexically_normal();
  for (;;) {
    struct stat st{};
    struct statvfs vfs{};
    if (stat(p.c_str(), &st) == 0 && statvfs(p.c_str(), &vfs) == 0) {
      // Free space is blocks times fragment size, such as 1000 * 4096 = 4096000 bytes. f_bavail
      // leaves out the blocks reserved for privileged users.
      return Volume{uint64_t(st.st_dev), uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize)};
    }
    // At "/" no relative part is left and parent_path would return "/" again, so the loop has to
    // end here.
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

bool RealPrivilegedFS::writeFileAtomic(const std::string& path, const std::string& bytes) {
  const fs::path to = real(path);
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return failed(ec.value());
  const fs::path side = besideName(to);
  Fd fd(open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return failed(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes; done marks where the next one resumes.
    const ssize_t w = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int error = w < 0 ? errno : EIO;
      unlink(side.c_str());
      return failed(error);
    }
    done += size_t(w);
  }
  // The order matters: the bytes reach the disk before the name points to them, so a crash should
  // not leave a new name on unwritten content. The first failure skips the remaining steps, and
  // the temporary file is removed.
  if (fsync(fd.get()) != 0 || close(fd.release()) != 0 || ::rename(side.c_str(), to.c_str()) != 0) {
    const int error = errno;
    unlink(side.c_str());
    return failed(error);
  }
  return true;
}

// An empty file gives an empty string; nullopt means an error, kept in lastError_. A link as the
// last component is refused.
std::optional<std::string> RealPrivilegedFS::readFile(const std::string& path) {
  Fd fd(open(real(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    lastError_ = errno;
    return std::nullopt;
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      lastError_ = errno;
      return std::nullopt;
    }
    if (got == 0) return out;
    out.append(buffer, size_t(got));
  }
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
    // Tested before writing, so dst does not receive more than max bytes; exactly max is accepted.
    // This return leaves errno alone, which is why callers clear it beforehand.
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
  // O_NONBLOCK keeps the open from waiting for a writer if the source is a FIFO; the type check
  // below then refuses it.
  Fd src(open(real(source).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (src.get() < 0) return failed(errno);
  struct stat st{};
  // Asks the open descriptor, not the path, so the file that is checked is the one that is copied.
  if (fstat(src.get(), &st) != 0) return failed(errno);
  if ((st.st_mode & S_IFMT) != S_IFREG || st.st_size > kStageFileMaxBytes) return failed(EINVAL);
  const fs::path dstPath = real(target);
  const int dst = open(dstPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (dst < 0) return failed(errno);
  errno = 0;
  // The limit is applied again while copying, because the source can grow after fstat.
  bool ok = copyBounded(src.get(), dst, kStageFileMaxBytes);
  // A failure with errno still 0 is taken as the size limit and reported as EFBIG.
  int error = ok ? 0 : (errno != 0 ? errno : EFBIG);
  if (close(dst) != 0) {
    // An error from the copy came first and explains more, so a failing close does not replace it.
    if (ok) error = errno;
    ok = false;
  }
  if (!ok) {
    unlink(dstPath.c_str());
    return failed(error);
  }
  return true;
}

bool RealPrivilegedFS::makeDir(const std::string& path) {
  std::error_code ec;
  const fs::path p = real(path);
  fs::create_directories(p, ec);
  // An error is forgiven when an entry is already at the path; lstat is used, so a link counts as
  // one.
  return !ec || presentNoFollow(p) || failed(ec.value());
}

std::vector<std::string> RealPrivilegedFS::entries(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(real(path), ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  // An error partway discards the names found so far, so an empty result means either an empty
  // folder or one that could not be listed.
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
  // 36 hours give 1 and 23 hours give 0; a time two days in the future gives -2.
  return static_cast<int64_t>(ago / 86400.0);  // truncated toward zero
}

bool RealPrivilegedFS::makePrivateDir(const std::string& path, unsigned mode) {
  removeTree(path);
  const fs::path p = real(path);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  // A plain mkdir fails if anything is still at the path, so success means this call made the
  // folder. It also reports a parent that could not be created above.
  if (mkdir(p.c_str(), mode) != 0) return failed(errno);
  // mkdir's mode is cut by the umask: 0770 under umask 022 becomes 0750. chmod sets the full mode.
  chmod(p.c_str(), mode);
  struct stat st{};
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace nv::helper
