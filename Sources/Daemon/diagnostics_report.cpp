/*
 * Runs the audio test from a snapshot and a set of probes and writes the result as one line of
 * JSON. runDiagnosticsReport has gatherDiagnosticsInputs fill a flat record, lets nv_diag_evaluate
 * turn it into rows and a verdict, and passes those to json with the same snapshot, so both halves
 * of the report describe one moment of the controller. The probes run one after another on the
 * calling thread, which waits for them. A probe that fails leaves its flag false in the record
 * instead of ending the run, so a report is still written.
 */
#include "Daemon/diagnostics_report.h"

#include <sys/utsname.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

#include "Broker/active_record.h"
#include "Daemon/json_text.h"
#include "Daemon/xpc_protocol.h"
#include "Platform/CrashReport/event.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::daemon {
namespace AudioTestSupport {
namespace {

// Every value of the report is a string; the fixed vocabularies go through the same escaping, so
// no path can produce a document that does not parse.
void member(std::string& out, const char* key, std::string_view value) {
  // The key is copied unescaped, so it must be a plain literal; only the value is escaped. Commas
  // between members are left to the caller.
  out += '"';
  out += key;
  out += "\":";
  appendJsonString(out, value);
}

}  // namespace

std::string json(const nv_diag_report& report, const engine::ModelStatus& model,
                 std::chrono::system_clock::time_point now, std::string_view os,
                 uint64_t overrunSkips, std::string_view dspThreadPolicy) {
  std::string out = "{";
  member(out, "schema", "nuvro.diagnostics/1");
  out += ',';
  member(out, "generated_at", crash::isoTimestamp(std::chrono::system_clock::to_time_t(now)));
  out += ',';
  member(out, "overall", nv_diag_status_name(report.overall));
  out += ",\"checks\":[";
  for (size_t i = 0; i < kNVDiagChecks; ++i) {
    const nv_diag_row& row = report.rows[i];
    if (i > 0) out += ',';
    out += '{';
    member(out, "id", nv_diag_check_id(row.check));
    out += ',';
    member(out, "label", nv_diag_check_label(row.check));
    out += ',';
    member(out, "status", nv_diag_status_name(row.status));
    out += ',';
    // The scan stops at the field's 96 bytes, so a detail without a NUL is still read within
    // bounds.
    member(out, "detail", std::string_view(row.detail, strnlen(row.detail, sizeof row.detail)));
    out += '}';
  }
  out += "],\"system\":{";
  member(out, "daemon_version", std::to_string(kNuvroDaemonXPCVersion));
  out += ',';
  member(out, "os_version", os);
  out += ',';
  member(out, "selected_model", model.selectedID);
  out += ',';
  member(out, "dsp_overrun_skips", std::to_string(overrunSkips));
  out += ',';
  member(out, "dsp_thread_policy", dspThreadPolicy);
  out += "}}";
  return out;
}

std::string json(const nv_diag_report& report, const engine::ModelStatus& model,
                 uint64_t overrunSkips, std::string_view dspThreadPolicy) {
  // The clock is read here, after the checks have run, so in runDiagnosticsReport "generated_at"
  // marks the end of the run, not its start.
  return json(report, model, std::chrono::system_clock::now(), osVersion(), overrunSkips,
              dspThreadPolicy);
}

std::string osVersion() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + " " + name.release;
}

bool brokerPublished(uint32_t* ringABI) {
  std::ifstream in(sysroot::resolve(kNVActiveFilePath), std::ios::binary);
  if (!in) return false;
  char text[kNVActiveTextMax];
  in.read(text, sizeof text);
  // A file shorter than the buffer puts the stream in a failed state, but gcount still holds the
  // bytes read. A completely full buffer means the file may go on past it, so it is refused rather
  // than parsed cut off.
  const size_t length = static_cast<size_t>(in.gcount());
  if (length == 0 || length >= kNVActiveTextMax) return false;  // empty, or too long to be ours
  // The parser fills these two texts as well; they are dropped, since only its success and the ABI
  // number are wanted.
  char cap[256];
  char out[256];
  uint32_t abi = 0;
  if (nv_active_json_parse(text, length, &abi, cap, sizeof cap, out, sizeof out) != 0) return false;
  *ringABI = abi;
  return true;
}

void setCString(char* field, size_t capacity, std::string_view text) {
  copyToField(field, capacity, text);
}

}  // namespace AudioTestSupport

nv_diag_inputs gatherDiagnosticsInputs(const DiagnosticsSnapshot& snap, DiagnosticsProbes& probes) {
  // Zeroed first, so a check that is skipped or fails below keeps false, 0 or an empty text.
  nv_diag_inputs in{};
  in.mic_floor_dbfs = kMicFloorDbfs;

  if (probes.micAuthorized()) {
    in.mic_authorized = true;
    // A peak of 0.5 gives about -6.0 dBFS and 0.001 gives -60.0, which is above the -70.0 floor.
    // Zero has no finite logarithm, so it is recorded as -120.0.
    if (snap.capturing) {
      // The microphone is already open: its level comes from the DSP's statistics.
      in.mic_dbfs = snap.lastInputPeak > 0.0f
                        ? 20.0 * std::log10(static_cast<double>(snap.lastInputPeak))
                        : -120.0;
      in.mic_measured = true;
    } else {
      double dbfs = 0.0;
      if (probes.measureMic(kMicMeasureSeconds, &dbfs) == 0) {
        in.mic_dbfs = dbfs;
        in.mic_measured = true;
      }
    }
  }

  const uint32_t device = probes.findDriver();
  in.driver_found = device != 0;
  if (in.driver_found) {
    // Only the success of the read matters; the count itself is dropped.
    int32_t count = 0;
    in.driver_responsive = probes.driverClientCount(device, &count) == 0;
  }

  in.attached = snap.attached;
  in.broker_published = AudioTestSupport::brokerPublished(&in.ring_abi);
  in.models_usable = static_cast<int32_t>(snap.model.usable);
  in.models_rejected = static_cast<int32_t>(snap.model.rejected);

  if (!snap.abPreviewActive && snap.hasSelectedManifest) {
    uint32_t warmup = 0;
    in.preset_ready = probes.warmupProbe(&warmup);
    in.warmup_ms = warmup;
  } else {
    // A running take already holds a model; the daemon's own engine is not touched either.
    in.preset_ready = snap.model.inferenceReady;
    in.warmup_ms = 0;
  }
  AudioTestSupport::setCString(in.backend_state, sizeof in.backend_state, snap.model.backendState);
  AudioTestSupport::setCString(in.selected_model, sizeof in.selected_model, snap.model.selectedID);
  return in;
}

std::string runDiagnosticsReport(const DiagnosticsSnapshot& snapshot, DiagnosticsProbes& probes) {
  const nv_diag_inputs inputs = gatherDiagnosticsInputs(snapshot, probes);
  nv_diag_report report{};
  nv_diag_evaluate(&inputs, &report);
  return AudioTestSupport::json(report, snapshot.model, snapshot.overrunSkips,
                                snapshot.dspThreadPolicy);
}

}  // namespace nv::daemon
