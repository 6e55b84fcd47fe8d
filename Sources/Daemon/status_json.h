// The status document the daemon answers getStatus with: one flat JSON object of 42 members in a
// fixed order, one line, no white space. The controller gathers a StatusInputs on its queue after
// each evaluation and each strength change, builds the document there, and swaps it into a
// StatusCache that XPC threads read without ever waiting for the controller's queue.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Daemon/daemon_state.h"
#include "Engine/ModelManager.h"
#include "Engine/hop_processing.h"

namespace nv::daemon {

// What a status document is built from, as the controller reads it on its queue.
struct StatusInputs {
  nv_daemon_state state = NV_DAEMON_SUSPENDED;
  bool attached = false;
  int64_t externalClients = 0;
  bool capturing = false;                   // a capture handle is present
  bool hasProducer = false;                 // a silence producer handle is present
  uint64_t dspWriteIndex = 0;               // nv_dsp_write_index of the DSP thread
  uint64_t producerWriteIndex = 0;          // nv_producer_write_index of the producer
  engine::ModelStatus model;                // the model manager's status
  bool inputPinnedUnavailable = false;      // nv_capture_preferred_unavailable
  nv_dsp_stats dsp{};                       // nv_dsp_get_stats; all zero without a DSP thread
  nv_dsp_tuning tuning = k_default_tuning;  // nv_dsp_get_tuning; the defaults without a DSP thread
  const char* dspThreadPolicy = "none";    // nv_dsp_policy_name of the DSP thread's; none without
};

// The document before the first evaluation.
inline constexpr const char* kInitialStatusJSON =
    R"({"state":"Suspended","attached":false,"external_clients":0})";

// "dsp_passthrough" while capturing; else "zero_fill" in Running or Cooling; else "none".
const char* statusOutputName(const StatusInputs& in);
// The DSP thread's write index while capturing; else the producer's when there is one; else 0.
uint64_t statusWriteIndex(const StatusInputs& in);

// Any thread (pure). The 43-member document. Strings from manifests are escaped; never fails.
std::string buildStatusJSON(const StatusInputs& in);

// The cached document. store() on the controller's queue, after building outside the lock;
// statusJSON() from any thread; the lock is held only for the swap or the copy.
class StatusCache {
 public:
  std::string statusJSON() const;
  void store(std::string document);

 private:
  mutable std::mutex lock_;
  std::string cached_ = kInitialStatusJSON;  // guarded by lock_
};

}  // namespace nv::daemon
