// A small file system for full-disk faults: a tmpfs of a few MB mounted over a folder of the
// test's system root, holding what the folder held, filled on demand until only a given number
// of bytes is free. Unmounted (lazily, so a process still inside cannot keep it) when it goes.
#pragma once

#include <filesystem>
#include <string>

namespace nv::test {

class SmallDisk {
 public:
  // Mounts a tmpfs of sizeBytes over folder (created when missing), with the folder's contents
  // copied in. mounted() is false when mounting is not permitted (the test then skips).
  SmallDisk(const std::filesystem::path& folder, uint64_t sizeBytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  std::string error() const { return error_; }
  uint64_t freeBytes() const;
  // Grows a filler file in the folder until at most `leave` bytes are free; true when it did.
  bool fillLeaving(uint64_t leave);
  // Removes the filler.
  void drain();

 private:
  std::filesystem::path folder_;
  std::filesystem::path filler_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace nv::test
