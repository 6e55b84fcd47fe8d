/*
 * Serves microphone input from a shared ring and keeps that ring current. IO callbacks borrow the
 * current slot, fill the client's buffer through the timeline and count the outcome. Meanwhile a
 * periodic tick samples the ring's heartbeat, updates the device name and the daemon pid, and asks
 * for another ring when this one is dead or replaced. Both the control path and the tick build a
 * fresh slot first and then publish it against the slot they saw before, so a failed attempt
 * leaves the current ring in use.
 */
#include "Driver/NuvroHandler.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Driver/NuvroDeviceImpl.h"
#include "Driver/NuvroLog.h"

namespace nv::driver {

// ---- ClientCount ----

void ClientCount::onClientAdd(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++clientsPerPid_[pid];
}

void ClientCount::onClientRemove(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clientsPerPid_.find(pid);
  // A pid that was not added is ignored; decrementing a missing entry would wrap its unsigned
  // count.
  if (it == clientsPerPid_.end()) return;
  // Another client of the same process may still listen: the process goes with its last client.
  if (--it->second == 0) clientsPerPid_.erase(it);
}

void ClientCount::onIOStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  io_running_ = true;
}

void ClientCount::onIOStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  io_running_ = false;
}

void ClientCount::setDaemonPid(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  daemon_pid_ = pid;
}

uint32_t ClientCount::externalCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!io_running_) return 0;
  uint32_t n = uint32_t(clientsPerPid_.size());
  // The daemon is subtracted only when it is itself a client, so n cannot wrap below 0. With pid
  // 10 holding two clients, pid 20 holding one and the daemon being 20, the map has 2 entries and
  // the result is 1.
  if (daemon_pid_ != 0 && clientsPerPid_.count(daemon_pid_) != 0) --n;
  return n;
}

// ---- NuvroHandler ----

NuvroHandler::NuvroHandler()
    : NuvroHandler(SlotSource(&RingSlot::create), nullptr, CurrentRing(&CurrentRingIdentity)) {}

NuvroHandler::NuvroHandler(SlotSource source, const nv::dispatch::Clock* clock,
                           CurrentRing current)
    : source_(std::move(source)),
      clock_(clock),
      current_(std::move(current)),
      sampler_(kLivenessSampleIntervalMs, [this] {
        // One tick: the sample comes first, so the re-attachment decision rests on the heartbeat
        // just read.
        maybeReattach(SampleLivenessAndCount().second);
      }) {}

uint64_t NuvroHandler::nowNs() const {
  return clock_ != nullptr ? uint64_t(clock_->now().count()) : NowNs();
}

NuvroHandler::~NuvroHandler() {
  // The tick uses slots_ through this, so it has to end before the slots are deleted.
  sampler_.stop();
  delete slots_.takeCurrent();
  delete slots_.takeRetired();
}

void NuvroHandler::initialize() { buildAndPublish("initialize", false); }

void NuvroHandler::startSampler() { sampler_.start(); }

void NuvroHandler::stopSampler() { sampler_.stop(); }

void NuvroHandler::SetDevice(const std::shared_ptr<NuvroDeviceImpl>& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_ = device;
}

uint32_t NuvroHandler::ExternalClientCount() const { return clients_.externalCount(); }

OSStatus NuvroHandler::OnStartIO() {
  clients_.onIOStart();
  // A failed attachment does not fail the IO start: the slot already published stays, and without
  // one FillFromRing delivers silence.
  buildAndPublish("OnStartIO", false);
  // Zeroed here so that the line OnStopIO logs covers one run.
  for (auto* c : {&calls_, &zero_, &nonzero_, &noReader_, &readOK_, &readUnderrun_, &readOverrun_,
                  &skipped_, &holds_})
    c->store(0, std::memory_order_relaxed);
  lastPeak_.store(0, std::memory_order_relaxed);
  ResetForNewSession(timeline_);
  NuvroLogHandle().notice("NuvroHandler: OnStartIO (device I/O started)");
  return kAudioHardwareNoError;
}

void NuvroHandler::OnStopIO() {
  clients_.onIOStop();
  const Counters c = counters();
  NuvroLogHandle().notice(
      "NuvroHandler: OnStopIO calls=%llu nonzero=%llu zero=%llu noReader=%llu readOK=%llu "
      "readUnderrun=%llu "
      "readOverrun=%llu skipped=%llu holds=%llu lastPeak=%.6f",
      c.calls, c.nonzero, c.zero, c.noReader, c.readOK, c.readUnderrun, c.readOverrun, c.skipped,
      c.holds, double(c.lastPeak) / 1000000.0);
}

std::shared_ptr<aspl::Client> NuvroHandler::OnAddClient(const aspl::ClientInfo& info) {
  clients_.onClientAdd(info.ProcessID);
  NuvroLogHandle().notice("NuvroHandler: client added pid=%d", info.ProcessID);
  return std::make_shared<aspl::Client>(info);
}

void NuvroHandler::OnRemoveClient(std::shared_ptr<aspl::Client> client) {
  if (!client) return;
  clients_.onClientRemove(client->GetProcessID());
  NuvroLogHandle().notice("NuvroHandler: client removed pid=%d", client->GetProcessID());
}

NuvroHandler::Counters NuvroHandler::counters() const {
  // The loads are separate, so a copy taken during IO may be slightly uneven: calls can already
  // include a buffer that zero or nonzero does not yet. The values below follow the field order of
  // Counters.
  constexpr auto r = std::memory_order_relaxed;
  return Counters{calls_.load(r),  zero_.load(r),         nonzero_.load(r),     noReader_.load(r),
                  readOK_.load(r), readUnderrun_.load(r), readOverrun_.load(r), skipped_.load(r),
                  holds_.load(r),  lastPeak_.load(r)};
}

// ---- Real-time ----

uint32_t PeakMicrounits(const float* samples, uint32_t count) {
  float p = 0.0f;
  for (uint32_t i = 0; i < count; ++i) {
    const float a = std::fabs(samples[i]);
    if (a > p) p = a;  // false for NaN
  }
  if (p <= 0.0f) return 0;
  // Caught before the conversion, because a float beyond the uint32_t range has no defined result.
  // 4294.0 would give 4294000000, still below the maximum of 4294967295; infinity ends here too.
  if (p >= 4294.0f) return std::numeric_limits<uint32_t>::max();
  // 0.5 becomes 500000. A peak below one millionth truncates to 0, so OnReadClientInput counts
  // that buffer as zero.
  return uint32_t(double(p) * 1000000.0);
}

void NuvroHandler::FillFromRing(void* context, float* dst, uint32_t count) {
  auto* ctx = static_cast<FillContext*>(context);
  constexpr auto r = std::memory_order_relaxed;
  // No slot, or a slot without a reader: the buffer still has to be written, since the client
  // plays whatever it holds.
  if (ctx->slot == nullptr || !ctx->slot->reader) {
    std::memset(dst, 0, size_t(count) * sizeof(float));
    ctx->handler->noReader_.fetch_add(1, r);
    return;
  }
  RingReader& reader = *ctx->slot->reader;
  // The reader keeps running totals of its own, which do not restart with the handler's counters,
  // so the difference across this read is added: 480 before and 512 after adds 32.
  const uint64_t skippedBefore = reader.samplesSkipped();
  const uint64_t holdsBefore = reader.holds();
  const int result = reader.read(dst, count);
  ctx->handler->skipped_.fetch_add(reader.samplesSkipped() - skippedBefore, r);
  ctx->handler->holds_.fetch_add(reader.holds() - holdsBefore, r);
  switch (result) {
    case kReadOK:
      ctx->handler->readOK_.fetch_add(1, r);
      break;
    case kReadUnderrun:
      ctx->handler->readUnderrun_.fetch_add(1, r);
      break;
    // Any result other than OK or underrun is counted as an overrun.
    default:
      ctx->handler->readOverrun_.fetch_add(1, r);
      break;
  }
}

void NuvroHandler::OnReadClientInput(const std::shared_ptr<aspl::Client>&,
                                     const std::shared_ptr<aspl::Stream>&, Float64,
                                     Float64 timestamp, void* buff, UInt32 buffBytesSize) {
  // Rounded, not truncated: a sample time of 1023.9999 means 1024, and truncation would shift the
  // buffer by one sample.
  const int64_t start = int64_t(std::llround(timestamp));
  const uint32_t count = buffBytesSize / uint32_t(sizeof(float));
  auto* dst = static_cast<float*>(buff);
  // The slot pointer is valid between beginRead and endRead. Everything that touches the ring,
  // including FillFromRing called back by ServeClientInput, must stay inside that pair.
  FillContext ctx{slots_.beginRead(), this};
  ServeClientInput(timeline_, start, dst, count, &NuvroHandler::FillFromRing, &ctx);
  slots_.endRead();
  // Measured on the client's buffer, after the slot has been given back, so it includes silence as
  // well as ring samples.
  const uint32_t peak = PeakMicrounits(dst, count);
  constexpr auto r = std::memory_order_relaxed;
  calls_.fetch_add(1, r);
  lastPeak_.store(peak, r);
  (peak != 0 ? nonzero_ : zero_).fetch_add(1, r);
}

// ---- Slots, liveness and re-attachment ----

bool NuvroHandler::publishSlot(RingSlot* fresh, RingSlot* expected, bool awaiting, uint64_t now) {
  // The callback starts a new Liveness, so the old ring's heartbeat history does not count for the
  // new one.
  return slots_.publish(fresh, expected, now, [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    liveness_ = Liveness(Liveness::kDefaultWindowNs, awaiting);
    // The device keeps the name it shows: the samples of the new ring decide it from here on.
    clients_.setDaemonPid(0);
  });
}

void NuvroHandler::buildAndPublish(const char* label, bool awaiting) {
  const char* name = label != nullptr ? label : "refresh";
  const uint64_t now = nowNs();
  // Frees a retired slot whose time has come, making room for the one this publish would retire.
  // Deleting null does nothing.
  delete slots_.reclaim(now);
  // Read before the source is asked, because that may block on the broker while another thread
  // publishes; publish gets this pointer to compare against.
  RingSlot* expected = slots_.load();
  std::unique_ptr<RingSlot> fresh = source_ ? source_(nullptr) : nullptr;
  if (!fresh) {
    NuvroLogHandle().error("NuvroHandler: attach failed (%{public}s) — keeping current mapping",
                           name);
    return;
  }
  if (publishSlot(fresh.get(), expected, awaiting, now)) {
    // Released only after success: on refusal the unique_ptr frees the slot, which unmaps and
    // closes its ring.
    fresh.release();  // owned by the slot manager now
    NuvroLogHandle().notice("NuvroHandler: published mic-out ring (%{public}s)", name);
  } else {
    NuvroLogHandle().error("NuvroHandler: publish refused (%{public}s) — keeping current mapping",
                           name);
  }
}

std::pair<uint32_t, bool> NuvroHandler::SampleLivenessAndCount() {
  bool alive = false;
  {
    // Held throughout, because property threads and the sampler both come here and share liveness_
    // and activeMirror_.
    std::lock_guard<std::mutex> lock(mutex_);
    RingSlot* slot = slots_.beginRead();
    if (slot != nullptr && slot->header() != nullptr) {
      const NVRingHeader* h = slot->header();
      liveness_.observe(h->heartbeat.load(std::memory_order_acquire), nowNs());
      alive = liveness_.alive();
      const pid_t pid = pid_t(h->attached_pid.load(std::memory_order_acquire));
      // A dead ring's pid is not used, so a process that happens to have that pid is counted like
      // the others.
      clients_.setDaemonPid(alive ? pid : 0);
      // Inactive as soon as the ring is judged dead; active again once its heartbeat has been
      // seen moving (a ring alive only because it was just published proves nothing yet).
      const bool showActive = alive && (activeMirror_ || liveness_.moved());
      if (showActive != activeMirror_) {
        activeMirror_ = showActive;
        if (auto device = device_.lock()) device->SetActive(showActive);
      }
    } else {
      clients_.setDaemonPid(0);
      if (activeMirror_) {
        activeMirror_ = false;
        if (auto device = device_.lock()) device->SetActive(false);
      }
    }
    slots_.endRead();
  }
  // Counted after the daemon pid was updated, so both values describe the same sample.
  return {clients_.externalCount(), alive};
}

void NuvroHandler::noteReattachState(const std::string& line, nv::log::Level level) {
  if (line == reattachState_) return;
  reattachState_ = line;
  NuvroLogHandle().log(level, "%{public}s", line);
}

bool NuvroHandler::ringSuperseded(uint64_t now) {
  // Without a way to ask, as when the constructor's default is used, the ring is never judged
  // replaced.
  if (!current_ || now < nextCurrentCheck_) return false;
  // Moved on before asking, so an unanswered question also waits a full second. At a tick every
  // 100 ms, about one tick in ten asks.
  nextCurrentCheck_ = now + kCurrentRingCheckNs;
  uint64_t mine = 0;
  RingSlot* cur = slots_.beginRead();
  if (cur != nullptr) mine = cur->attach.identity();
  slots_.endRead();
  // Nothing to compare: no slot is published, or its attachment is empty. The identity was copied
  // out above so that the slot is not held while the broker call blocks.
  if (mine == 0) return false;
  const uint64_t theirs = current_();
  return theirs != 0 && theirs != mine;
}

// Runs after each liveness sample. A live, current ring ends the work early; otherwise, when the
// back-off allows, it fetches the broker's ring and publishes it if it differs from the one read.
void NuvroHandler::maybeReattach(bool alive) {
  const uint64_t now = nowNs();
  delete slots_.reclaim(now);
  // Once superseded_ is set, a moving heartbeat no longer keeps the ring: later ticks go on to the
  // attempts below until a ring is published or the broker names this one again.
  if (alive && !superseded_) {
    // A heartbeat proves only that someone holds the ring, not that the broker still hands it
    // out: after a take-over the former holder may keep beating it.
    superseded_ = ringSuperseded(now);
    if (!superseded_) {
      // A daemon feeds the ring: when it stops again, look for a fresh ring at once.
      backoff_.reset();
      reattachState_.clear();
      return;
    }
    NuvroLogHandle().notice(
        "NuvroHandler: the broker hands out another output ring; leaving the one read");
    // Cleared so that the replacement is tried in this same tick, without waiting out an earlier
    // delay.
    backoff_.reset();
  }
  if (!backoff_.due(now)) return;
  // The slot replaced by a publish needs the retired place, which is still taken, so the broker is
  // not asked yet.
  if (slots_.retiredOccupied()) {
    backoff_.arm(now);
    return;
  }
  uint8_t key[kNVRingSessionKeyBytes] = {};
  uint64_t identity = 0;
  RingSlot* cur = slots_.beginRead();
  // Key and identity are copied while the slot is held. After endRead, cur serves as a pointer
  // value to compare and is not dereferenced.
  if (cur != nullptr && cur->header() != nullptr) {
    std::memcpy(key, cur->header()->session_key, sizeof key);
    identity = cur->attach.identity();
  }
  slots_.endRead();

  // Attempts repeat while nothing changes: their outcome is logged when it differs from the last.
  AttachReport report;
  std::unique_ptr<RingSlot> fresh = source_ ? source_(&report) : nullptr;
  if (!fresh) {
    noteReattachState(report.line.empty() ? "NuvroHandler: no fresh ring to attach" : report.line,
                      report.level);
    backoff_.arm(now);
    return;
  }
  // The same file is the same ring, whatever a holder wrote into its key.
  const bool same = cur != nullptr && std::memcmp(key, fresh->header()->session_key,
                                                  sizeof key) == 0 &&
                    identity == fresh->attach.identity();
  if (reattachDecision(cur != nullptr, same) == 2) {
    superseded_ = false;  // the broker hands out this very ring after all
    noteReattachState(
        "NuvroHandler: no daemon feeds the ring and the broker has no other; checking again with "
        "back-off",
        nv::log::Level::Default);
    backoff_.arm(now);  // the broker's ring is the one we already read
    return;
  }
  if (publishSlot(fresh.get(), cur, true, now)) {
    fresh.release();
    NuvroLogHandle().notice("NuvroHandler: re-attached to fresh ring after broker restart");
    superseded_ = false;
    backoff_.reset();
    reattachState_.clear();
  } else {
    // Refused: the fresh slot is freed on return and a later tick tries again.
    backoff_.arm(now);
  }
}

}  // namespace nv::driver
