// The daemon's audio-test checks: plain records filled from what the controller and the platform
// report, one evaluation that turns them into five rows and a verdict, and the pieces of the
// microphone level measurement that need no audio device (the IOProc's accumulation and the dBFS
// of the result). Any thread unless said; nothing here fails or allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct nv_diag_inputs {
  bool mic_authorized;     // microphone access is granted
  bool mic_measured;       // a level was obtained
  double mic_dbfs;         // the level
  double mic_floor_dbfs;   // a live microphone exceeds this (the controller sets -70.0)
  bool driver_found;       // the virtual microphone exists
  bool driver_responsive;  // its 'nvex' property could be read
  bool broker_published;   // the active file exists and parses
  uint32_t ring_abi;       // its "ring_abi"
  bool attached;           // the controller holds the broker's rings
  int32_t models_usable;
  int32_t models_rejected;
  bool preset_ready;       // the selected model can run
  uint32_t warmup_ms;      // its warm-up time when it was probed, else 0
  char backend_state[32];  // NUL-terminated
  char selected_model[32];
};

enum nv_diag_check : uint32_t {
  NV_DIAG_MIC_LIVE = 0,
  NV_DIAG_DRIVER = 1,
  NV_DIAG_BROKER = 2,
  NV_DIAG_MODELS = 3,
  NV_DIAG_PRESET_READY = 4,
};
inline constexpr size_t kNVDiagChecks = 5;

enum nv_diag_status : uint32_t {
  NV_DIAG_PASS = 0,
  NV_DIAG_FAIL = 1,
  NV_DIAG_SKIP = 2,
};

inline constexpr size_t kNVDiagDetailSize = 96;

struct nv_diag_row {
  nv_diag_check check;
  nv_diag_status status;
  char detail[kNVDiagDetailSize];  // NUL-terminated UTF-8, cut at a character boundary
};

struct nv_diag_report {
  nv_diag_row rows[kNVDiagChecks];  // row i is check i
  nv_diag_status overall;           // fail when any row fails; a skipped row does not fail it
};

// Fills all five rows and the verdict. A NUL missing from a text field of the inputs is treated
// as if the field ended there.
void nv_diag_evaluate(const nv_diag_inputs* inputs, nv_diag_report* report);

// "mic_live", "driver", "broker", "models", "preset_ready"; "unknown" otherwise.
const char* nv_diag_check_id(uint32_t check);
// "Microphone", "Nuvro driver", "Audio broker", "Models", "Selected preset"; "Unknown" otherwise.
const char* nv_diag_check_label(uint32_t check);
// "pass", "fail", "skip"; "unknown" otherwise.
const char* nv_diag_status_name(uint32_t status);

// RMS level relative to full scale 1.0: -120.0 when frames is 0 or the sum is 0 or less (or not
// a number); otherwise 10 log10(sum / frames), but not below -120.0.
double nv_diag_dbfs_from_sumsq(uint64_t frames, double sum_of_squares);

// What the measurement IOProc shares with the thread that reads the result.
struct nv_diag_mic_sums {
  std::atomic<uint64_t> sum_bits;  // a double's bits; added with compare-and-swap
  std::atomic<uint64_t> frames;
};

// Real-time safe (the IOProc body): with data of byte_size bytes of interleaved 32-bit floats in
// `channels` channels, adds the squares of the first channel's samples and the frame count to
// sums (relaxed). Nothing when data is null or channels is 0.
void nv_diag_mic_accumulate(nv_diag_mic_sums* sums, const float* data, uint32_t byte_size,
                            uint32_t channels);
// The level of what was accumulated (read after the device has stopped).
double nv_diag_mic_sums_dbfs(const nv_diag_mic_sums* sums);
