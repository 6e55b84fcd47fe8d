/*
 * Feeds hand-built input snapshots to nv_diag_evaluate and compares the rows and overall verdict
 * it writes, then checks the name lookups and the microphone level arithmetic. The rule tests
 * start from healthy(), a snapshot in which all five rows pass, and change only what they are
 * about, so a different row or verdict can be traced to that change. The level tests follow the
 * path from raw samples through nv_diag_mic_accumulate into shared sums, and from those to a dBFS
 * figure with a floor of -120.
 */
#include "Daemon/diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The struct is zeroed first, so a field not set here reads as zero or false. One rejected model
// is part of the healthy state: rejected models show in the detail but do not fail the row while
// at least one is usable.
nv_diag_inputs healthy() {
  nv_diag_inputs in{};
  in.mic_authorized = true;
  in.mic_measured = true;
  in.mic_dbfs = -20.0;
  in.mic_floor_dbfs = -70.0;
  in.driver_found = true;
  in.driver_responsive = true;
  in.broker_published = true;
  in.ring_abi = 2;
  in.attached = true;
  in.models_usable = 3;
  in.models_rejected = 1;
  in.preset_ready = true;
  in.warmup_ms = 42;
  std::strcpy(in.backend_state, "ready");
  std::strcpy(in.selected_model, "dpdfnet2");
  return in;
}

// change is a plain function pointer, so the lambdas in the table cannot capture anything. check
// serves both as the expected value and as the index of the row to inspect.
struct Case {
  const char* name;
  void (*change)(nv_diag_inputs&);
  nv_diag_check check;
  nv_diag_status status;
  const char* detail;
  nv_diag_status overall;
};

// A skipped row leaves the verdict at pass, while a single failed row turns it to fail. Limits
// count as failures: a level of -70 with a floor of -70 is silent, and a usable count of -1 is
// treated like 0.
const Case kCases[] = {
    {"healthy mic", [](nv_diag_inputs&) {}, NV_DIAG_MIC_LIVE, NV_DIAG_PASS,
     "level -20 dBFS (floor -70)", NV_DIAG_PASS},
    {"no permission", [](nv_diag_inputs& in) { in.mic_authorized = false; }, NV_DIAG_MIC_LIVE,
     NV_DIAG_SKIP, "microphone permission not granted", NV_DIAG_PASS},
    {"not measured", [](nv_diag_inputs& in) { in.mic_measured = false; }, NV_DIAG_MIC_LIVE,
     NV_DIAG_SKIP, "microphone permission not granted", NV_DIAG_PASS},
    {"silent", [](nv_diag_inputs& in) { in.mic_dbfs = -120.0; }, NV_DIAG_MIC_LIVE, NV_DIAG_FAIL,
     "silent \xe2\x80\x94 -120 dBFS at/below floor -70", NV_DIAG_FAIL},
    {"exactly at floor", [](nv_diag_inputs& in) { in.mic_dbfs = -70.0; }, NV_DIAG_MIC_LIVE,
     NV_DIAG_FAIL, "silent \xe2\x80\x94 -70 dBFS at/below floor -70", NV_DIAG_FAIL},
    {"driver ok", [](nv_diag_inputs&) {}, NV_DIAG_DRIVER, NV_DIAG_PASS, "'nvex' responsive",
     NV_DIAG_PASS},
    {"no driver",
     [](nv_diag_inputs& in) {
       // The responsive flag stays true to show that a missing device decides the row before
       // responsiveness is looked at.
       in.driver_found = false;
       in.driver_responsive = true;
     },
     NV_DIAG_DRIVER, NV_DIAG_FAIL, "device not found", NV_DIAG_FAIL},
    {"driver mute", [](nv_diag_inputs& in) { in.driver_responsive = false; }, NV_DIAG_DRIVER,
     NV_DIAG_FAIL, "'nvex' property unresponsive", NV_DIAG_FAIL},
    {"broker attached", [](nv_diag_inputs&) {}, NV_DIAG_BROKER, NV_DIAG_PASS,
     "active.json valid (abi 2), daemon attached", NV_DIAG_PASS},
    {"no active file", [](nv_diag_inputs& in) { in.broker_published = false; }, NV_DIAG_BROKER,
     NV_DIAG_FAIL, "active.json missing or invalid", NV_DIAG_FAIL},
    {"not attached", [](nv_diag_inputs& in) { in.attached = false; }, NV_DIAG_BROKER, NV_DIAG_FAIL,
     "active.json valid but daemon not attached", NV_DIAG_FAIL},
    {"models", [](nv_diag_inputs&) {}, NV_DIAG_MODELS, NV_DIAG_PASS, "3 usable, 1 rejected",
     NV_DIAG_PASS},
    {"no models",
     [](nv_diag_inputs& in) {
       // Two rejected models differ from the baseline's one, so the number in the detail must come
       // from this input.
       in.models_usable = 0;
       in.models_rejected = 2;
     },
     NV_DIAG_MODELS, NV_DIAG_FAIL, "no usable models (2 rejected)", NV_DIAG_FAIL},
    {"negative models", [](nv_diag_inputs& in) { in.models_usable = -1; }, NV_DIAG_MODELS,
     NV_DIAG_FAIL, "no usable models (1 rejected)", NV_DIAG_FAIL},
    {"preset ready", [](nv_diag_inputs&) {}, NV_DIAG_PRESET_READY, NV_DIAG_PASS,
     "dpdfnet2 \xe2\x80\x94 warmup 42 ms", NV_DIAG_PASS},
    {"preset broken",
     [](nv_diag_inputs& in) {
       // The backend text appears only in the failing detail; a ready preset shows its warmup time
       // instead.
       in.preset_ready = false;
       std::strcpy(in.backend_state, "backend_unavailable");
     },
     NV_DIAG_PRESET_READY, NV_DIAG_FAIL, "dpdfnet2 \xe2\x80\x94 backend: backend_unavailable",
     NV_DIAG_FAIL},
};

TEST(DiagnosticsEvaluate, EachRuleGivesItsRowAndTheVerdict) {
  for (const Case& c : kCases) {
    nv_diag_inputs in = healthy();
    c.change(in);
    nv_diag_report report;
    // The fill pattern exposes any checked field the evaluator leaves unwritten. Zeroed memory
    // could hide that, because status 0 is the one named "pass".
    std::memset(&report, 0xAB, sizeof report);
    nv_diag_evaluate(&in, &report);
    EXPECT_EQ(report.rows[c.check].check, c.check) << c.name;
    EXPECT_EQ(report.rows[c.check].status, c.status) << c.name;
    EXPECT_STREQ(report.rows[c.check].detail, c.detail) << c.name;
    EXPECT_EQ(report.overall, c.overall) << c.name;
  }
}

// Checks lead bytes and the number of continuation bytes, which is enough to detect a character
// cut in half. It does not look for overlong forms or surrogates.
bool validUtf8(const char* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A
    // continuation byte such as 0x80 matches no pattern and gives 0.
    int n = *p < 0x80 ? 1 : (*p >> 5) == 6 ? 2 : (*p >> 4) == 14 ? 3 : (*p >> 3) == 30 ? 4 : 0;
    if (n == 0) return false;
    for (int i = 1; i < n; ++i) {
      // A terminating NUL also fails this test, so a sequence cut short at the end never makes the
      // loop read past the string.
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

TEST(DiagnosticsEvaluate, LongDetailsAreCutTo95BytesAtCharacterBoundaries) {
  nv_diag_inputs in = healthy();
  in.mic_dbfs = -1e300;  // prints 301 digits
  // The level is still below the floor, so the evaluator takes the silent branch, whose text holds
  // both huge numbers.
  in.mic_floor_dbfs = -1e299;
  nv_diag_report report;
  nv_diag_evaluate(&in, &report);
  // The dash near the start is the only multi-byte character, so the cut falls among digits and
  // all 95 bytes are used.
  EXPECT_EQ(std::strlen(report.rows[0].detail), 95u);
  EXPECT_EQ(std::string(report.rows[0].detail).rfind("silent \xe2\x80\x94 -1000", 0), 0u);

  // Ids and backend texts made of three-byte characters stay whole characters in the detail.
  std::string id;
  while (id.size() + 3 <= 31) id += "\xe2\x82\xac";  // "€"
  // Ten characters make 30 bytes, and the extra one copies the NUL. The whole detail takes 30 + 14
  // + 30 = 74 bytes, under the limit, so nothing may be cut.
  std::memcpy(in.selected_model, id.c_str(), id.size() + 1);
  std::memcpy(in.backend_state, id.c_str(), id.size() + 1);
  in.preset_ready = false;
  nv_diag_evaluate(&in, &report);
  EXPECT_TRUE(validUtf8(report.rows[4].detail));
  EXPECT_EQ(std::string(report.rows[4].detail), id + " \xe2\x80\x94 backend: " + id);
}

TEST(DiagnosticsEvaluate, FieldsWithoutTheirNulAreReadOnlyToTheirEnd) {
  nv_diag_inputs in = healthy();
  std::memset(in.selected_model, 'q', sizeof in.selected_model);  // no NUL at all
  std::memset(in.backend_state, 'r', sizeof in.backend_state);
  nv_diag_report report;
  nv_diag_evaluate(&in, &report);
  // The model name is 32 bytes with no terminator, so exactly 32 letters must appear and nothing
  // from the memory behind them.
  EXPECT_EQ(std::string(report.rows[4].detail),
            std::string(32, 'q') + " \xe2\x80\x94 warmup 42 ms");
}

TEST(DiagnosticsNames, CoverEveryValueAndUnknownOnes) {
  const char* ids[] = {"mic_live", "driver", "broker", "models", "preset_ready", "unknown"};
  const char* labels[] = {"Microphone", "Nuvro driver",    "Audio broker",
                          "Models",     "Selected preset", "Unknown"};
  // Index 5 is the first value after the five checks, so it tests the edge of the lookup.
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_STREQ(nv_diag_check_id(i), ids[i]);
    EXPECT_STREQ(nv_diag_check_label(i), labels[i]);
  }
  EXPECT_STREQ(nv_diag_check_id(99), "unknown");
  EXPECT_STREQ(nv_diag_status_name(0), "pass");
  EXPECT_STREQ(nv_diag_status_name(1), "fail");
  EXPECT_STREQ(nv_diag_status_name(2), "skip");
  EXPECT_STREQ(nv_diag_status_name(3), "unknown");
}

TEST(DiagnosticsLevel, DbfsFromSumOfSquares) {
  // No frames, no energy, a negative sum and NaN all give the floor instead of an infinite or NaN
  // level.
  EXPECT_EQ(nv_diag_dbfs_from_sumsq(0, 5.0), -120.0);
  EXPECT_EQ(nv_diag_dbfs_from_sumsq(100, 0.0), -120.0);
  EXPECT_EQ(nv_diag_dbfs_from_sumsq(100, -1.0), -120.0);
  EXPECT_EQ(nv_diag_dbfs_from_sumsq(100, NAN), -120.0);
  EXPECT_DOUBLE_EQ(nv_diag_dbfs_from_sumsq(100, 100.0), 0.0);  // full scale
  // The mean square is 1 / 100 = 0.01, and 10 * log10(0.01) is -20.
  EXPECT_DOUBLE_EQ(nv_diag_dbfs_from_sumsq(100, 1.0), -20.0);  // RMS 0.1
  EXPECT_EQ(nv_diag_dbfs_from_sumsq(1000000, 1e-30), -120.0);  // floored
}

TEST(DiagnosticsLevel, AccumulateReadsOnlyTheFirstChannelAndAddsAcrossThreads) {
  // Stereo: left at 0.5, right at full scale; only the left counts.
  std::vector<float> stereo(2 * 480);
  for (size_t i = 0; i < 480; ++i) {
    // The sign alternates but each square is 0.25, so the mean square does not depend on how many
    // frames are added.
    stereo[2 * i] = (i % 2) ? 0.5f : -0.5f;
    stereo[2 * i + 1] = 1.0f;
  }
  nv_diag_mic_sums sums{};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 250; ++k) {
        // The size is in bytes: 960 floats are 3840 bytes, which at two channels make 480 frames.
        nv_diag_mic_accumulate(&sums, stereo.data(),
                               static_cast<uint32_t>(stereo.size() * sizeof(float)), 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  // All four threads add to the same sums, so an update lost between them would leave this count
  // short of 480000.
  EXPECT_EQ(sums.frames.load(), 4u * 250u * 480u);
  EXPECT_NEAR(nv_diag_mic_sums_dbfs(&sums), 20.0 * std::log10(0.5), 1e-9);

  nv_diag_mic_sums untouched{};
  nv_diag_mic_accumulate(&untouched, nullptr, 100, 1);
  nv_diag_mic_accumulate(&untouched, stereo.data(), 100, 0);
  // A stereo frame of floats takes 8 bytes, so 7 bytes hold no complete frame.
  nv_diag_mic_accumulate(&untouched, stereo.data(), 7, 2);  // less than one frame
  EXPECT_EQ(untouched.frames.load(), 0u);
  EXPECT_EQ(nv_diag_mic_sums_dbfs(&untouched), -120.0);
}

}  // namespace
