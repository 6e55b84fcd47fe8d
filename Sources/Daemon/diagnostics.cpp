/*
 * Turns a record of measured inputs into a report with one row per check, and separately sums
 * microphone samples into a level in dBFS. The evaluation clears the report, gives each check a
 * status and a detail text, then derives the overall result from the rows. It does not read the
 * microphone sums itself but takes the level from its input record. On the level side, blocks are
 * added to two atomic totals, which a reader later converts with the shared dBFS formula.
 */
#include "Daemon/diagnostics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "Daemon/json_text.h"

namespace {

// A detail line: formatted into a roomy buffer, then cut to the row's field at a character
// boundary (a cut in the middle of "—" or of a model id would leave invalid UTF-8 behind).
__attribute__((format(printf, 2, 3))) void setDetail(nv_diag_row* row, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, so a 600-byte line reports 600 and
  // is held to the 511 bytes stored; a negative result gives an empty detail.
  const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text - 1);
  nv::daemon::copyToField(row->detail, sizeof row->detail, std::string_view(text, length));
}

// A fixed text field that may lack its NUL.
std::string_view field(const char* text, size_t capacity) {
  return std::string_view(text, strnlen(text, capacity));
}

void set(nv_diag_report* report, nv_diag_check check, nv_diag_status status) {
  // The check's value is also its row index, so the enumeration's order is the report's order.
  report->rows[check].check = check;
  report->rows[check].status = status;
}

}  // namespace

void nv_diag_evaluate(const nv_diag_inputs* in, nv_diag_report* report) {
  std::memset(report, 0, sizeof *report);
  nv_diag_row* rows = report->rows;

  if (!in->mic_authorized || !in->mic_measured) {
    set(report, NV_DIAG_MIC_LIVE, NV_DIAG_SKIP);
    setDetail(&rows[NV_DIAG_MIC_LIVE], "microphone permission not granted");
  } else if (in->mic_dbfs > in->mic_floor_dbfs) {
    set(report, NV_DIAG_MIC_LIVE, NV_DIAG_PASS);
    setDetail(&rows[NV_DIAG_MIC_LIVE], "level %.0f dBFS (floor %.0f)", in->mic_dbfs,
              in->mic_floor_dbfs);
  } else {
    set(report, NV_DIAG_MIC_LIVE, NV_DIAG_FAIL);
    setDetail(&rows[NV_DIAG_MIC_LIVE], "silent \u2014 %.0f dBFS at/below floor %.0f", in->mic_dbfs,
              in->mic_floor_dbfs);
  }

  if (!in->driver_found) {
    set(report, NV_DIAG_DRIVER, NV_DIAG_FAIL);
    setDetail(&rows[NV_DIAG_DRIVER], "device not found");
  } else if (in->driver_responsive) {
    set(report, NV_DIAG_DRIVER, NV_DIAG_PASS);
    setDetail(&rows[NV_DIAG_DRIVER], "'nvex' responsive");
  } else {
    set(report, NV_DIAG_DRIVER, NV_DIAG_FAIL);
    setDetail(&rows[NV_DIAG_DRIVER], "'nvex' property unresponsive");
  }

  if (!in->broker_published) {
    set(report, NV_DIAG_BROKER, NV_DIAG_FAIL);
    setDetail(&rows[NV_DIAG_BROKER], "active.json missing or invalid");
  } else if (in->attached) {
    set(report, NV_DIAG_BROKER, NV_DIAG_PASS);
    setDetail(&rows[NV_DIAG_BROKER], "active.json valid (abi %u), daemon attached", in->ring_abi);
  } else {
    set(report, NV_DIAG_BROKER, NV_DIAG_FAIL);
    setDetail(&rows[NV_DIAG_BROKER], "active.json valid but daemon not attached");
  }

  if (in->models_usable < 1) {
    set(report, NV_DIAG_MODELS, NV_DIAG_FAIL);
    setDetail(&rows[NV_DIAG_MODELS], "no usable models (%d rejected)", in->models_rejected);
  } else {
    set(report, NV_DIAG_MODELS, NV_DIAG_PASS);
    setDetail(&rows[NV_DIAG_MODELS], "%d usable, %d rejected", in->models_usable,
              in->models_rejected);
  }

  // Copied into strings because %s needs a NUL that the fixed fields may lack.
  const std::string model(field(in->selected_model, sizeof in->selected_model));
  const std::string backend(field(in->backend_state, sizeof in->backend_state));
  if (!in->preset_ready) {
    set(report, NV_DIAG_PRESET_READY, NV_DIAG_FAIL);
    setDetail(&rows[NV_DIAG_PRESET_READY], "%s \u2014 backend: %s", model.c_str(), backend.c_str());
  } else {
    set(report, NV_DIAG_PRESET_READY, NV_DIAG_PASS);
    setDetail(&rows[NV_DIAG_PRESET_READY], "%s \u2014 warmup %u ms", model.c_str(), in->warmup_ms);
  }

  report->overall = NV_DIAG_PASS;
  for (const nv_diag_row& row : report->rows) {
    // Only a FAIL counts, so a skipped microphone row still leaves the overall result at PASS when
    // the other rows pass.
    if (row.status == NV_DIAG_FAIL) report->overall = NV_DIAG_FAIL;
  }
}

const char* nv_diag_check_id(uint32_t check) {
  switch (check) {
    case NV_DIAG_MIC_LIVE:
      return "mic_live";
    case NV_DIAG_DRIVER:
      return "driver";
    case NV_DIAG_BROKER:
      return "broker";
    case NV_DIAG_MODELS:
      return "models";
    case NV_DIAG_PRESET_READY:
      return "preset_ready";
    default:
      return "unknown";
  }
}

const char* nv_diag_check_label(uint32_t check) {
  switch (check) {
    case NV_DIAG_MIC_LIVE:
      return "Microphone";
    case NV_DIAG_DRIVER:
      return "Nuvro driver";
    case NV_DIAG_BROKER:
      return "Audio broker";
    case NV_DIAG_MODELS:
      return "Models";
    case NV_DIAG_PRESET_READY:
      return "Selected preset";
    default:
      return "Unknown";
  }
}

const char* nv_diag_status_name(uint32_t status) {
  switch (status) {
    case NV_DIAG_PASS:
      return "pass";
    case NV_DIAG_FAIL:
      return "fail";
    case NV_DIAG_SKIP:
      return "skip";
    default:
      return "unknown";
  }
}

double nv_diag_dbfs_from_sumsq(uint64_t frames, double sum) {
  // The negated test sends a NaN sum to the -120 floor too, along with zero, whose logarithm would
  // be minus infinity.
  if (frames == 0 || !(sum > 0.0)) return -120.0;
  // The mean of the squares is a power, hence 10 and not 20: 480 frames at 0.5 sum to 120, the
  // mean is 0.25 and the level about -6 dBFS.
  const double level = 10.0 * std::log10(sum / static_cast<double>(frames));
  return level < -120.0 ? -120.0 : level;
}

void nv_diag_mic_accumulate(nv_diag_mic_sums* sums, const float* data, uint32_t byte_size,
                            uint32_t channels) {
  if (data == nullptr || channels == 0) return;
  // A trailing partial frame is dropped: 4096 bytes in 2 channels give 512 frames, and 4100 bytes
  // still give 512.
  const uint64_t frames = byte_size / (static_cast<uint64_t>(channels) * sizeof(float));
  double sum = 0.0;
  for (uint64_t i = 0; i < frames; ++i) {
    // Takes the first channel of each interleaved frame; the others do not count towards the
    // level.
    const double x = data[i * channels];
    sum = std::fma(x, x, sum);
  }
  // The total is a double kept as its bits in an integer atomic. When another update gets in
  // first, the failed exchange reloads old and the addition is done again on that value, so no
  // block is lost.
  uint64_t old = sums->sum_bits.load(std::memory_order_relaxed);
  while (!sums->sum_bits.compare_exchange_weak(
      old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + sum), std::memory_order_relaxed)) {
  }
  sums->frames.fetch_add(frames, std::memory_order_relaxed);
}

// The two totals are read separately, so the result is exact only once accumulation has finished
// and the reader has synchronised with it.
double nv_diag_mic_sums_dbfs(const nv_diag_mic_sums* sums) {
  return nv_diag_dbfs_from_sumsq(
      sums->frames.load(std::memory_order_relaxed),
      std::bit_cast<double>(sums->sum_bits.load(std::memory_order_relaxed)));
}
