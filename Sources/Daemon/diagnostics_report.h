// The daemon side of the audio test: the report text of schema "nuvro.diagnostics/1", the check
// of the broker's active file, and the gathering of a run's inputs from the controller's snapshot
// and the platform probes (microphone, driver, model warm-up), which arrive through an interface
// so the run can be exercised without an audio server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "Daemon/diagnostics.h"
#include "Engine/ModelManager.h"

namespace nv::daemon {

inline constexpr double kMicFloorDbfs = -70.0;
inline constexpr double kMicMeasureSeconds = 2.0;

namespace AudioTestSupport {

// The report: one line of JSON, keys in a fixed order, every value a string. Details and names
// are escaped so the text always parses (control characters included). `now` gives
// "generated_at" (UTC, whole seconds, suffix Z); osVersion is the "os_version" text.
// "system" also carries "dsp_overrun_skips": how often the DSP thread found itself overtaken by
// the capture and skipped ahead, and "dsp_thread_policy": "realtime", "normal" (refused),
// "pending" or "none" (no DSP thread).
std::string json(const nv_diag_report& report, const engine::ModelStatus& model,
                 std::chrono::system_clock::time_point now, std::string_view osVersion,
                 uint64_t overrunSkips = 0, std::string_view dspThreadPolicy = "none");
// The same with the current time and this machine's operating-system version.
std::string json(const nv_diag_report& report, const engine::ModelStatus& model,
                 uint64_t overrunSkips = 0, std::string_view dspThreadPolicy = "none");

// The operating system's name and release ("Linux 6.1.0-13-amd64"); "unknown" if unavailable.
std::string osVersion();

// Reads the broker's active file (/private/var/run/nuvro/active.json under the system root):
// true with *ringABI set when it exists, is not empty and parses; false otherwise (*ringABI then
// untouched). Any thread; reads at most a few kilobytes.
bool brokerPublished(uint32_t* ringABI);

// Copies text into a fixed field: at most capacity - 1 bytes cut at a character boundary, then a
// NUL; later bytes keep their value; nothing when capacity is 0.
void setCString(char* field, size_t capacity, std::string_view text);

}  // namespace AudioTestSupport

// What the controller copies on its queue before a run; the worker reads only this.
struct DiagnosticsSnapshot {
  bool capturing = false;      // a capture handle is present
  float lastInputPeak = 0.0f;  // the DSP's last input peak, while capturing
  bool attached = false;
  engine::ModelStatus model;
  bool hasSelectedManifest = false;
  bool abPreviewActive = false;
  uint64_t overrunSkips = 0;  // the DSP thread's, when there is one
  std::string dspThreadPolicy = "none";  // nv_dsp_policy_name of the DSP thread's, when there is one
};

// The platform checks a run makes. Called on the diagnostics worker, never on the controller's
// queue; each may block (the measurement for its duration, the warm-up for a model load).
class DiagnosticsProbes {
 public:
  virtual ~DiagnosticsProbes() = default;
  // Microphone access is granted.
  virtual bool micAuthorized() = 0;
  // Measures the input the capture would use for `seconds`: 0 with the level in dBFS, or -1.
  virtual int measureMic(double seconds, double* dbfs) = 0;
  // The virtual microphone's device id, 0 when absent.
  virtual uint32_t findDriver() = 0;
  // Reads the device's external client count: 0 on success, else -1.
  virtual int driverClientCount(uint32_t device, int32_t* count) = 0;
  // Loads the selected model into a separate engine, warms it up and unloads it: whether it ran,
  // and its warm-up time.
  virtual bool warmupProbe(uint32_t* warmupMs) = 0;
};

// Worker: the inputs of one run, in the order of the audio test (microphone, driver, broker,
// models, preset), from the snapshot and the probes.
nv_diag_inputs gatherDiagnosticsInputs(const DiagnosticsSnapshot& snapshot,
                                       DiagnosticsProbes& probes);

// Worker: gathers, evaluates and writes the report.
std::string runDiagnosticsReport(const DiagnosticsSnapshot& snapshot, DiagnosticsProbes& probes);

}  // namespace nv::daemon
