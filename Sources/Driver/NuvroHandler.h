// The one request handler of "Nuvro Microphone": IO start and stop, clients, and every client's
// input buffer, served from one timeline fed by the current ring slot. It also owns the ring
// slots, the liveness watch and the sampler thread that re-attaches after a broker restart, and
// counts the client processes that the custom properties report.
//
// Threads and locks:
//   IO thread        OnReadClientInput: no lock, no allocation, no log (slot reader count and
//                    current pointer are atomics; timeline and reader belong to this thread)
//   control threads  OnStartIO, OnStopIO, OnAddClient, OnRemoveClient, property getters
//   sampler thread   every 100 ms: SampleLivenessAndCount, then maybeReattach (which also asks
//                    the broker, every second, whether the ring read is still its current one)
// Lock order everywhere: slot manager mutex, then mutex_, then the client count's mutex.
//
// Times (liveness, grace, back-off) come from the host's time base, or from a clock given at
// construction that tests move themselves; the sampler thread's own period is real time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "Driver/RingReader.h"
#include "Driver/RingSlots.h"
#include "Platform/Audio/PlugInKit/Handlers.h"
#include "Platform/Dispatch/Clock.h"

namespace nv::driver {

class NuvroDeviceImpl;

// The device's client processes and the external count derived from them. Each operation takes
// the count's own mutex (innermost in the lock order). A process is counted while any of its
// clients remains: clients are counted per process and the process goes with its last client.
class ClientCount {
 public:
  void onClientAdd(pid_t pid);
  void onClientRemove(pid_t pid);
  void onIOStart();
  void onIOStop();
  void setDaemonPid(pid_t pid);  // 0: none
  // 0 while IO is stopped; else the distinct client processes, the daemon's own excluded.
  uint32_t externalCount() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<pid_t, uint32_t> clientsPerPid_;
  bool io_running_ = false;
  pid_t daemon_pid_ = 0;
};

class NuvroHandler : public aspl::ControlRequestHandler, public aspl::IORequestHandler {
 public:
  static constexpr int kLivenessSampleIntervalMs = 100;

  // Where fresh ring slots come from: the broker in production, a test's own rings otherwise. With
  // a report, the attachment's outcome line goes there instead of the log.
  using SlotSource = std::function<std::unique_ptr<RingSlot>(AttachReport* report)>;
  // Which output ring the broker hands out now (RingAttach::identity's terms; 0: cannot tell).
  // After a take-over the former holder may go on beating the old ring: the driver leaves a ring
  // that is no longer the current one, asked this often while its heartbeat moves.
  using CurrentRing = std::function<uint64_t()>;
  static constexpr uint64_t kCurrentRingCheckNs = 1000000000ull;

  // Touches neither the broker nor any thread. Times come from `clock` (a test's, which must
  // outlive the handler), or from the host's time base (NowNs) when it is null.
  NuvroHandler();
  explicit NuvroHandler(SlotSource source, const nv::dispatch::Clock* clock = nullptr,
                        CurrentRing current = {});
  // Stops the sampler, then frees the current and the retired slot.
  ~NuvroHandler() override;
  NuvroHandler(const NuvroHandler&) = delete;
  NuvroHandler& operator=(const NuvroHandler&) = delete;

  // Control thread, at device construction: first attachment ("initialize"), not awaiting.
  void initialize();
  void startSampler();
  void stopSampler();
  void SetDevice(const std::shared_ptr<NuvroDeviceImpl>& device);

  // Property threads and the sampler: samples the ring's heartbeat (may rename the device) and
  // returns (external count, alive).
  std::pair<uint32_t, bool> SampleLivenessAndCount();
  // Without a liveness sample.
  uint32_t ExternalClientCount() const;

  // ---- Host control requests (control threads) ----
  OSStatus OnStartIO() override;
  void OnStopIO() override;
  std::shared_ptr<aspl::Client> OnAddClient(const aspl::ClientInfo& info) override;
  void OnRemoveClient(std::shared_ptr<aspl::Client> client) override;

  // ---- Real-time: the device's IO thread ----
  void OnReadClientInput(const std::shared_ptr<aspl::Client>& client,
                         const std::shared_ptr<aspl::Stream>& stream, Float64 zeroTimestamp,
                         Float64 timestamp, void* buff, UInt32 buffBytesSize) override;
  static void FillFromRing(void* context, float* dst, uint32_t count);

  // ---- Slots and re-attachment (control and sampler threads) ----
  void buildAndPublish(const char* label, bool awaiting);
  bool publishSlot(RingSlot* fresh, RingSlot* expected, bool awaiting, uint64_t now);
  void maybeReattach(bool alive);

  // Statistics of the current IO run (relaxed; any thread). skipped: samples the readers dropped
  // to bring their lead back after the host or the writer lost time, the only hole in the signal
  // that is not silence; holds: times they played silence to give a lost margin back.
  struct Counters {
    uint64_t calls, zero, nonzero, noReader, readOK, readUnderrun, readOverrun, skipped, holds;
    uint32_t lastPeak;
  };
  Counters counters() const;
  // Tests: the slot the IO thread would read now (not to be kept).
  const RingSlot* currentSlotForTest() { return slots_.load(); }

 private:
  struct FillContext {
    RingSlot* slot;
    NuvroHandler* handler;
  };

  uint64_t nowNs() const;
  // Sampler thread: whether the broker now hands out another ring than the one read (asked at
  // most every kCurrentRingCheckNs; an unknown answer keeps the ring).
  bool ringSuperseded(uint64_t now);
  // Sampler thread: logs line at level unless it is what the last attempt already logged.
  void noteReattachState(const std::string& line, nv::log::Level level);

  SlotSource source_;
  const nv::dispatch::Clock* clock_;
  SlotManager<RingSlot> slots_;
  CurrentRing current_;
  Backoff backoff_;  // sampler thread only
  // Sampler thread only: the next question to the broker about the current ring, and whether the
  // ring read was found to be no longer current (it is then replaced as a dead one would be).
  uint64_t nextCurrentCheck_ = 0;
  bool superseded_ = false;
  // Sampler thread only: what the last re-attachment attempt found ("" when nothing was logged
  // since the ring was last fed or replaced), so each state is logged once, not every attempt.
  std::string reattachState_;
  TimelineBuffer timeline_;  // IO thread only (reset at IO start, before its callbacks)

  // Statistics: relaxed atomics, written by the IO thread, zeroed at IO start.
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> zero_{0};
  std::atomic<uint64_t> nonzero_{0};
  std::atomic<uint64_t> noReader_{0};
  std::atomic<uint64_t> readOK_{0};
  std::atomic<uint64_t> readUnderrun_{0};
  std::atomic<uint64_t> readOverrun_{0};
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> holds_{0};
  std::atomic<uint32_t> lastPeak_{0};

  // Guarded by mutex_ (held while the device is renamed).
  std::mutex mutex_;
  Liveness liveness_;
  bool activeMirror_ = true;
  std::weak_ptr<NuvroDeviceImpl> device_;

  ClientCount clients_;
  PeriodicSampler sampler_;
};

// Largest absolute sample in millionths of full scale, saturating at 4294.0; NaN never raises it.
uint32_t PeakMicrounits(const float* samples, uint32_t count);

}  // namespace nv::driver
