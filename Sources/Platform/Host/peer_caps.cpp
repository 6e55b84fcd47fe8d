/*
 * Counts admitted connections per user, per process and in total under one mutex. admit checks the
 * caps before raising any count, then returns a handle whose destructor lowers the same three
 * counts. Handles share ownership of the counts, so they can outlive the counter.
 */
#include "Platform/Host/peer_caps.h"

#include <map>
#include <mutex>

namespace nv::host {

struct PeerCounter::Counts {
  explicit Counts(PeerCaps c) : caps(c) {}
  const PeerCaps caps;
  std::mutex mutex;
  std::map<uid_t, size_t> perUid;
  std::map<pid_t, size_t> perPid;
  size_t total = 0;
};

namespace {

template <typename Map, typename Key>
void giveBack(Map& map, const Key& key) {
  auto it = map.find(key);
  // Erasing at zero keeps the maps from growing with every uid or pid ever admitted.
  if (it != map.end() && --it->second == 0) map.erase(it);
}

}  // namespace

PeerCounter::PeerCounter(PeerCaps caps) : counts_(std::make_shared<Counts>(caps)) {}

std::shared_ptr<void> PeerCounter::admit(uid_t uid, pid_t pid) {
  {
    std::lock_guard lock(counts_->mutex);
    auto uidIt = counts_->perUid.find(uid);
    auto pidIt = counts_->perPid.find(pid);
    // With perPid at 16, the 17th connection is refused. A zero cap is tested apart, because a new
    // uid or pid has no entry to compare.
    if (counts_->total >= counts_->caps.total ||
        (uidIt != counts_->perUid.end() && uidIt->second >= counts_->caps.perUid) ||
        (pidIt != counts_->perPid.end() && pidIt->second >= counts_->caps.perPid) ||
        counts_->caps.perUid == 0 || counts_->caps.perPid == 0) {
      return nullptr;
    }
    ++counts_->total;
    ++counts_->perUid[uid];
    ++counts_->perPid[pid];
  }
  struct Slot {
    std::shared_ptr<Counts> counts;
    uid_t uid;
    pid_t pid;
    ~Slot() {
      std::lock_guard lock(counts->mutex);
      --counts->total;
      giveBack(counts->perUid, uid);
      giveBack(counts->perPid, pid);
    }
  };
  return std::shared_ptr<Slot>(new Slot{counts_, uid, pid});
}

}  // namespace nv::host
