// Every change the helper makes to the file system, through one protocol so the sequences can be
// tested against a fake. Paths are system paths (resolved under the system root by the real
// implementation). The operations are total: each answers with a truth value, an optional or an
// empty list, never throws, logs or retries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nv::helper {

class PrivilegedFS {
 public:
  virtual ~PrivilegedFS() = default;

  // An object is reachable at the path (a final link is followed: a dangling link answers false).
  virtual bool exists(const std::string& path) = 0;
  // unlink: true when removed or already missing; a link is removed itself; a directory is not.
  virtual bool remove(const std::string& path) = 0;
  // Removes the object at the path (a directory with its contents, a link itself, a dangling
  // link too). True when nothing is left at the path.
  virtual bool removeTree(const std::string& path) = 0;
  // As removeTree, but refuses (false, nothing removed) when any component of the path is a
  // symbolic link: for paths a client chose, already resolved, so that a link swapped in after
  // the check cannot redirect the delete.
  virtual bool removeTreeNoFollow(const std::string& path) = 0;
  // Replaces the destination with a recursive copy of the source (links inside kept as links),
  // creating the destination's parent. True when the copy succeeded.
  virtual bool copyTree(const std::string& source, const std::string& destination) = 0;
  // Copies one regular file of at most kStageFileMaxBytes, without following a final link, into
  // a newly created target of mode 0600. Never leaves a partial target, never touches an object
  // already at the target.
  virtual bool stageFile(const std::string& source, const std::string& target) = 0;
  // mkdir -p. True on success or when something exists at the path afterwards.
  virtual bool makeDir(const std::string& path) = 0;
  // Names of the directory's entries; empty when it cannot be read.
  virtual std::vector<std::string> entries(const std::string& path) = 0;
  // Whole days since the object's modification (truncated toward zero); nothing when unreadable.
  virtual std::optional<int64_t> modifiedDaysAgo(const std::string& path) = 0;
  // Replaces whatever is at the path with a fresh directory of exactly this mode.
  virtual bool makePrivateDir(const std::string& path, unsigned mode) = 0;

  // Puts a copy of the source in the destination's place without ever leaving a partial
  // destination: the copy is made whole beside it (same folder, so same file system) and then
  // renamed over it in one step (a folder is exchanged, then the old one removed). When the copy
  // cannot be made the destination is untouched and the partial copy removed.
  virtual bool replaceTree(const std::string& source, const std::string& destination) = 0;
  // Both trees hold the same names, kinds, permission bits, bytes and link targets.
  virtual bool sameTree(const std::string& a, const std::string& b) = 0;
  // Bytes of data in the files of the tree (links and folders count nothing); nothing when it
  // cannot be walked.
  virtual std::optional<uint64_t> treeBytes(const std::string& path) = 0;
  // The file system that holds the path (or its nearest existing ancestor): its device and the
  // bytes an unprivileged writer could still use there. Nothing when not even "/" can be read.
  struct Volume {
    uint64_t device = 0;
    uint64_t freeBytes = 0;
  };
  virtual std::optional<Volume> volumeOf(const std::string& path) = 0;
  // Writes the file whole beside the path, flushes it and renames it into place: a reader sees
  // the old text or the new, never a part. Creates the parent folder.
  virtual bool writeFileAtomic(const std::string& path, const std::string& bytes) = 0;
  // The whole file; nothing when it cannot be read.
  virtual std::optional<std::string> readFile(const std::string& path) = 0;
  // errno of the last operation that failed (0 when none did): lets a caller tell a full disk
  // (ENOSPC, EDQUOT) from any other failure.
  virtual int lastError() const = 0;
};

// True for the errors of a full disk or an exhausted quota.
bool isDiskFullError(int error);

class RealPrivilegedFS final : public PrivilegedFS {
 public:
  static constexpr int64_t kStageFileMaxBytes = 268'435'456;  // 256 MiB

  bool exists(const std::string& path) override;
  bool remove(const std::string& path) override;
  bool removeTree(const std::string& path) override;
  bool removeTreeNoFollow(const std::string& path) override;
  bool copyTree(const std::string& source, const std::string& destination) override;
  bool stageFile(const std::string& source, const std::string& target) override;
  bool makeDir(const std::string& path) override;
  std::vector<std::string> entries(const std::string& path) override;
  std::optional<int64_t> modifiedDaysAgo(const std::string& path) override;
  bool makePrivateDir(const std::string& path, unsigned mode) override;
  bool replaceTree(const std::string& source, const std::string& destination) override;
  bool sameTree(const std::string& a, const std::string& b) override;
  std::optional<uint64_t> treeBytes(const std::string& path) override;
  std::optional<Volume> volumeOf(const std::string& path) override;
  bool writeFileAtomic(const std::string& path, const std::string& bytes) override;
  std::optional<std::string> readFile(const std::string& path) override;
  int lastError() const override { return lastError_; }

  // Copies src to dst through one 1 MiB buffer; false on an error or when more than max bytes
  // arrive (the chunk that crosses the limit is not written).
  static bool copyBounded(int src, int dst, int64_t max);

 private:
  bool failed(int error) {
    lastError_ = error;
    return false;
  }
  int lastError_ = 0;
};

}  // namespace nv::helper
