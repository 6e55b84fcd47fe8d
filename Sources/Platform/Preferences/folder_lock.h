// An exclusive flock on a folder, held for the object's life: the writers of the files in it
// take turns. Blocks until the lock is had. Any thread; a process that already holds it on a
// folder must not take it again (a second open file description would wait for the first).
#pragma once

#include <filesystem>

namespace nv::plist {

class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // false when the folder could not be opened or locked.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace nv::plist
