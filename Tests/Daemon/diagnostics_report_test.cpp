/*
 * Tests how the diagnostics inputs are gathered and how an evaluated report becomes one line of
 * JSON. A scripted fake stands in for the platform probes and counts its calls, so a test can
 * check that a probe was skipped as well as what it returned. A snapshot and the probe answers go
 * through gatherDiagnosticsInputs, while the JSON tests start from an evaluated report or run the
 * whole path with runDiagnosticsReport. The broker's record is a file written into a temporary
 * system root.
 */
#include "Daemon/diagnostics_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Broker/active_record.h"
#include "temp_sysroot.h"

namespace nv::daemon {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The platform probes with scripted answers; records which were asked.
class FakeDiagnosticsProbes : public DiagnosticsProbes {
 public:
  // By default every probe succeeds, so a test changes only the answers it is about.
  bool authorized = true;
  int measureResult = 0;
  double measuredDbfs = -30.0;
  uint32_t device = 7;
  int countResult = 0;
  bool warmupOk = true;
  uint32_t warmupMs = 15;

  // The counts add up over successive gathers; a test either compares the running total or resets
  // it first.
  int measureCalls = 0;
  double measuredSeconds = 0;
  int countCalls = 0;
  int warmupCalls = 0;

  bool micAuthorized() override { return authorized; }
  int measureMic(double seconds, double* dbfs) override {
    ++measureCalls;
    measuredSeconds = seconds;
    // The level is written only on success, so a failed measurement leaves the caller's value as
    // it was.
    if (measureResult == 0) *dbfs = measuredDbfs;
    return measureResult;
  }
  uint32_t findDriver() override { return device; }
  int driverClientCount(uint32_t dev, int32_t* count) override {
    ++countCalls;
    // The client count must be asked of the very device that findDriver returned.
    EXPECT_EQ(dev, device);
    *count = 1;
    return countResult;
  }
  // The duration is written even when the warmup fails, which lets a test check that it is still
  // reported beside a preset that is not ready.
  bool warmupProbe(uint32_t* ms) override {
    ++warmupCalls;
    *ms = warmupMs;
    return warmupOk;
  }
};

// Everything but the floor is zero, so there is no microphone permission, no driver and no broker.
// That is why the JSON test expects "fail" overall and a skipped microphone row.
nv_diag_report sampleReport() {
  nv_diag_inputs in{};
  in.mic_floor_dbfs = -70.0;
  nv_diag_report report;
  nv_diag_evaluate(&in, &report);
  return report;
}

class DiagnosticsReportTest : public nv::test::SysRootTest {
 protected:
  void publish(const std::string& text) { sys.writeSystemFile(kNVActiveFilePath, text); }
  // A healthy baseline: attached, two usable models, a selected manifest and inference ready. Each
  // test spoils only the fields it studies.
  DiagnosticsSnapshot snapshot() const {
    DiagnosticsSnapshot s;
    s.attached = true;
    s.model.usable = 2;
    s.model.rejected = 0;
    s.model.selectedID = "dpdfnet2";
    s.model.backendState = "ready";
    s.model.inferenceReady = true;
    s.hasSelectedManifest = true;
    return s;
  }
  FakeDiagnosticsProbes probes;
};

// The beginning and end are compared as raw text, because parsing would hide a change in spacing
// or in the type of a value. 1738314902 seconds after the epoch is 2025-01-31 09:15:02 UTC.
TEST_F(DiagnosticsReportTest, JsonHasTheFixedKeysInOrderOnOneLine) {
  engine::ModelStatus model;
  model.selectedID = "dpdfnet2";
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1738314902));
  const std::string text = AudioTestSupport::json(sampleReport(), model, when, "Linux 6.1", 4);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(
      text.rfind(
          R"({"schema":"nuvro.diagnostics/1","generated_at":"2025-01-31T09:15:02Z","overall":"fail","checks":[)",
          0),
      0u);
  EXPECT_NE(
      text.find(
          R"({"id":"mic_live","label":"Microphone","status":"skip","detail":"microphone permission not granted"})"),
      std::string::npos);
  // The skip count of 4 is written as a string, and the thread policy, not passed in this call,
  // comes out as "none".
  const std::string tail =
      R"("system":{"daemon_version":"12","os_version":"Linux 6.1","selected_model":"dpdfnet2","dsp_overrun_skips":"4","dsp_thread_policy":"none"}})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // ordered_json keeps the keys in document order; the plain json type would sort them and make
  // the order check below meaningless.
  const auto doc = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema", "generated_at", "overall", "checks", "system"}));
  ASSERT_EQ(doc["checks"].size(), 5u);
  EXPECT_EQ(doc["checks"][4]["id"], "preset_ready");
  EXPECT_EQ(doc["checks"][4]["label"], "Selected preset");
}

TEST_F(DiagnosticsReportTest, JsonEscapesEveryControlCharacterAndSurvivesBrokenText) {
  nv_diag_report report = sampleReport();
  // A detail holding a tab, a CR LF, a quote, a backslash, and half of a character.
  std::strcpy(report.rows[4].detail, "a\tb\r\nc\"d\\e\x01 \xe2\x82");
  engine::ModelStatus model;
  // The identifier ends in the first two bytes of a four-byte character, as the detail above ends
  // in two bytes of a three-byte one.
  model.selectedID = std::string("id\x1f\"\\\t\n") + "\xf0\x9f";
  const std::string text =
      AudioTestSupport::json(report, model, std::chrono::system_clock::now(), "os\tx");
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and fail the
  // comparison.
  for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control character";
  const auto doc = ordered_json::parse(text);  // always parses
  // Each stray byte is replaced by its own U+FFFD (ef bf bd), so two leftover bytes give two
  // marks. The control characters come back intact after parsing.
  EXPECT_EQ(doc["checks"][4]["detail"], "a\tb\r\nc\"d\\e\x01 \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(doc["system"]["selected_model"], "id\x1f\"\\\t\n\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(doc["system"]["os_version"], "os\tx");
}

TEST_F(DiagnosticsReportTest, BrokerPublishedReadsTheActiveFileUnderTheSystemRoot) {
  // 99 is a marker: the check after the rejected records shows that none of them wrote to the
  // output.
  uint32_t abi = 99;
  EXPECT_FALSE(AudioTestSupport::brokerPublished(&abi));  // missing
  publish("");
  EXPECT_FALSE(AudioTestSupport::brokerPublished(&abi));  // empty
  publish(
      "{\"schema\":2,\"ring_abi\":2,\"cap_shm\":\"/nuvro-cap-a\",\"out_shm\":\"/nuvro-out-a\"}\n");
  EXPECT_FALSE(AudioTestSupport::brokerPublished(&abi));  // another schema
  publish(std::string(600, ' ') +
          "{\"schema\":1,\"ring_abi\":2,\"cap_shm\":\"/a\",\"out_shm\":\"/b\"}\n");
  EXPECT_FALSE(AudioTestSupport::brokerPublished(&abi));  // longer than any record of ours
  EXPECT_EQ(abi, 99u);
  char line[256];
  // Building the record with nv_active_json_build tests the reader against the format the builder
  // really writes, not a copy kept here.
  ASSERT_GT(nv_active_json_build(line, sizeof line, 2, "/nuvro-cap-0123456789abcdef",
                                 "/nuvro-out-0123456789abcdef"),
            0);
  publish(line);
  EXPECT_TRUE(AudioTestSupport::brokerPublished(&abi));
  EXPECT_EQ(abi, 2u);
}

TEST_F(DiagnosticsReportTest, SetCStringCutsAtACharacterBoundary) {
  // Filled with 'Z' so that a missing terminator would show up as extra characters in the
  // comparison.
  char field[32];
  std::memset(field, 'Z', sizeof field);
  const std::string forty(40, 'a');
  AudioTestSupport::setCString(field, sizeof field, forty);
  EXPECT_EQ(std::string(field), std::string(31, 'a'));
  // Only 31 bytes fit beside the terminator, which would keep one byte of the last two-byte
  // character, so the whole character is dropped and 30 remain.
  AudioTestSupport::setCString(field, sizeof field, std::string(30, 'a') + "\xc3\xa9");  // 32 bytes
  EXPECT_EQ(std::string(field), std::string(30, 'a'));  // not 30 + half of "é"
}

TEST_F(DiagnosticsReportTest, GatherUsesTheDspLevelWhileCapturingAndMeasuresOtherwise) {
  DiagnosticsSnapshot s = snapshot();
  s.capturing = true;
  s.lastInputPeak = 0.1f;
  nv_diag_inputs in = gatherDiagnosticsInputs(s, probes);
  EXPECT_EQ(probes.measureCalls, 0);  // the open microphone is not opened twice
  EXPECT_TRUE(in.mic_measured);
  // The peak is turned into decibels: 20 * log10(0.1) = -20. The tolerance covers 0.1f not being
  // exactly 0.1.
  EXPECT_NEAR(in.mic_dbfs, -20.0, 1e-5);
  EXPECT_EQ(in.mic_floor_dbfs, -70.0);

  // Silence has no finite logarithm, so a peak of zero is reported as -120 dB.
  s.lastInputPeak = 0.0f;
  EXPECT_EQ(gatherDiagnosticsInputs(s, probes).mic_dbfs, -120.0);

  s.capturing = false;
  in = gatherDiagnosticsInputs(s, probes);
  EXPECT_EQ(probes.measureCalls, 1);
  EXPECT_EQ(probes.measuredSeconds, 2.0);
  EXPECT_EQ(in.mic_dbfs, -30.0);

  // A failed measurement is kept apart from a missing permission: still authorized, but not
  // measured.
  probes.measureResult = -1;
  in = gatherDiagnosticsInputs(s, probes);
  EXPECT_TRUE(in.mic_authorized);
  EXPECT_FALSE(in.mic_measured);

  probes.authorized = false;
  probes.measureCalls = 0;
  probes.measureResult = 0;
  in = gatherDiagnosticsInputs(s, probes);
  EXPECT_EQ(probes.measureCalls, 0);  // nothing without permission
  EXPECT_FALSE(in.mic_authorized);
  EXPECT_FALSE(in.mic_measured);
}

TEST_F(DiagnosticsReportTest, GatherDriverBrokerAndModels) {
  char line[256];
  nv_active_json_build(line, sizeof line, 2, "/nuvro-cap-0123456789abcdef",
                       "/nuvro-out-0123456789abcdef");
  publish(line);
  nv_diag_inputs in = gatherDiagnosticsInputs(snapshot(), probes);
  EXPECT_TRUE(in.driver_found);
  EXPECT_TRUE(in.driver_responsive);
  EXPECT_TRUE(in.broker_published);
  EXPECT_EQ(in.ring_abi, 2u);
  EXPECT_TRUE(in.attached);
  EXPECT_EQ(in.models_usable, 2);

  // Device 0 means that no driver was found, and then there is nothing to ask for a client count.
  probes.device = 0;
  probes.countCalls = 0;
  in = gatherDiagnosticsInputs(snapshot(), probes);
  EXPECT_FALSE(in.driver_found);
  EXPECT_EQ(probes.countCalls, 0);

  probes.device = 9;
  // The device exists but its client count fails, so it is found yet not responsive.
  probes.countResult = -1;
  in = gatherDiagnosticsInputs(snapshot(), probes);
  EXPECT_TRUE(in.driver_found);
  EXPECT_FALSE(in.driver_responsive);
}

TEST_F(DiagnosticsReportTest, PresetIsProbedOnlyWithAManifestAndNoTakeRunning) {
  DiagnosticsSnapshot s = snapshot();
  // The snapshot says inference is ready while the probe fails, so a preset that is not ready
  // shows that the probe's answer wins.
  probes.warmupOk = false;
  nv_diag_inputs in = gatherDiagnosticsInputs(s, probes);
  EXPECT_EQ(probes.warmupCalls, 1);
  EXPECT_FALSE(in.preset_ready);
  EXPECT_EQ(in.warmup_ms, 15u);

  // The call count stays at 1, readiness now comes from the snapshot, and the warmup time is 0
  // rather than the 15 ms of the earlier probe.
  s.abPreviewActive = true;  // a take holds the model: report the live readiness
  in = gatherDiagnosticsInputs(s, probes);
  EXPECT_EQ(probes.warmupCalls, 1);
  EXPECT_TRUE(in.preset_ready);
  EXPECT_EQ(in.warmup_ms, 0u);

  s.abPreviewActive = false;
  // Without a manifest the probe is skipped as well, and the snapshot's readiness, now false, is
  // reported.
  s.hasSelectedManifest = false;
  s.model.inferenceReady = false;
  in = gatherDiagnosticsInputs(s, probes);
  EXPECT_EQ(probes.warmupCalls, 1);
  EXPECT_FALSE(in.preset_ready);
}

TEST_F(DiagnosticsReportTest, LongMultiByteModelIdIsCutWholeInTheRowAndKeptWholeInSystem) {
  DiagnosticsSnapshot s = snapshot();
  // Keeps the warmup probe from running, which is why the row below reads "warmup 0 ms".
  s.abPreviewActive = true;
  s.model.selectedID = "";
  for (int i = 0; i < 20; ++i)
    s.model.selectedID += "\xc3\xa9";  // 40 bytes: a cut at 31 splits one
  const nv_diag_inputs in = gatherDiagnosticsInputs(s, probes);
  // 31 bytes would hold 15 characters and half of the next, so the copy stops at 30. Only this
  // row's field is cut; the system section takes the identifier from the snapshot in full.
  EXPECT_EQ(std::strlen(in.selected_model), 30u);
  const auto doc = ordered_json::parse(runDiagnosticsReport(s, probes));
  EXPECT_EQ(doc["checks"][4]["detail"],
            s.model.selectedID.substr(0, 30) + " \xe2\x80\x94 warmup 0 ms");
  EXPECT_EQ(doc["system"]["selected_model"], s.model.selectedID);
  EXPECT_EQ(doc["checks"][4]["status"], "pass");
  s.overrunSkips = 9;
  EXPECT_EQ(ordered_json::parse(runDiagnosticsReport(s, probes))["system"]["dsp_overrun_skips"], "9");
}

}  // namespace
}  // namespace nv::daemon
