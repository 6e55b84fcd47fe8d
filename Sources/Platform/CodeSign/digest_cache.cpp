/*
 * Answers digest requests for an open descriptor from a process-wide table keyed by the file's
 * stat data. A request takes the identity with fstat and looks it up; on a miss it hashes the
 * bytes, takes the identity again and stores the digest only if both agree. One mutex guards the
 * table and is not held while hashing.
 */
#include "Platform/CodeSign/digest_cache.h"

#include <time.h>

#include <cstdint>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace nv::codesign {
namespace {

// A few peers' executables are checked in practice; the table stays small whatever a peer runs.
constexpr size_t kMaxEntries = 64;
// Wider than the kernel's file-clock tick (at most 10 ms).
constexpr int64_t kSettledNs = 50'000'000;

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

struct FileIdentity {
  uint64_t dev, ino, size;
  int64_t ctimeNs, mtimeNs;
  bool operator==(const FileIdentity&) const = default;
};

struct IdentityHash {
  size_t operator()(const FileIdentity& k) const {
    uint64_t h = k.dev * 0x9E3779B97F4A7C15ull;
    for (uint64_t v : {k.ino, k.size, uint64_t(k.ctimeNs), uint64_t(k.mtimeNs)}) {
      h = (h ^ v) * 0x100000001B3ull;
    }
    return size_t(h);
  }
};

FileIdentity identityOf(const struct stat& st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), nanos(st.st_ctim),
          nanos(st.st_mtim)};
}

struct Table {
  std::mutex mutex;
  std::unordered_map<FileIdentity, CodeDirectory, IdentityHash> entries;
};

Table& table() {
  static Table* t = new Table();  // never destroyed: checks may run while the process exits
  return *t;
}

}  // namespace

bool cachedDigest(int fd, CodeDirectory* out) {
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return false;
  const FileIdentity key = identityOf(before);
  Table& t = table();
  {
    // The lock ends with this block, so a slow hash holds up no other caller. Two threads that
    // miss on the same file at once both hash it and store under the same key.
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(key);
    if (it != t.entries.end()) {
      out->sha256 = it->second.sha256;
      out->size = it->second.size;
      return true;
    }
  }
  timespec started {};
  ::clock_gettime(CLOCK_REALTIME, &started);
  CodeDirectory digest;
  if (!digestDescriptor(fd, &digest)) return false;
  struct stat after {};
  const bool unchanged = ::fstat(fd, &after) == 0 && identityOf(after) == key &&
                         digest.size == key.size;
  // With 50 ms to settle, a hash begun at 10.000 s is stored only for a file last changed at or
  // before 9.950 s. A digest that is not stored is still returned.
  if (unchanged && key.ctimeNs <= nanos(started) - kSettledNs) {
    std::lock_guard lock(t.mutex);
    if (t.entries.size() >= kMaxEntries) t.entries.clear();
    t.entries[key] = digest;
  }
  out->sha256 = std::move(digest.sha256);
  out->size = digest.size;
  return true;
}

void clearDigestCache() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.entries.clear();
}

}  // namespace nv::codesign
