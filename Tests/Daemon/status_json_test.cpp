/*
 * Builds status documents from StatusInputs and checks them both as raw text and as parsed JSON.
 * Raw comparison fixes key order, spacing and number spelling, which parsing would hide; parsing
 * shows that values survive with their types. The last test shares one StatusCache between a
 * writer and a reader thread to check that a reader gets one complete document and not a mixture.
 */
#include "Daemon/status_json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace nv::daemon {
namespace {

using nlohmann::ordered_json;

// The expected bytes for default inputs. The gate figures are the default tuning values, so
// changing a default, renaming a key or moving one breaks the comparison.
constexpr const char* kNoDspDocument =
    R"({"state":"Suspended","attached":false,"external_clients":0,"output":"none","write_index":0,"models_discovered":0,"models_usable":0,"models_rejected":0,"selected_model":"","selected_model_sample_rate_hz":0,"selected_model_n_fft":0,"selected_model_spec_bins":0,"selected_model_hop":0,"selected_model_lookahead_frames":0,"selected_model_window":"","input_pinned_unavailable":false,"inference_backend_state":"unloaded","inference_ready":false,"dsp_mode":"passthrough","dsp_reason":"none","dsp_hops_in":0,"dsp_hops_out":0,"dsp_passthrough_hops":0,"dsp_active_hops":0,"dsp_inference_failures":0,"dsp_no_model_hops":0,"dsp_geometry_failures":0,"dsp_pipeline_init_failures":0,"dsp_resampled_hops":0,"dsp_spectral_frames":0,"dsp_overrun_skips":0,"dsp_last_input_peak":0.0,"dsp_last_output_peak":0.0,"dsp_attn_limit_db":null,"dsp_gate_input_noise_rms":0.006,"dsp_gate_input_noise_peak":0.02,"dsp_gate_speech_rms":0.01,"dsp_gate_speech_peak":0.035,"dsp_gate_hard_mute_rms":0.001,"dsp_gate_floor_rms":0.003,"dsp_gate_open_mult":3.0,"dsp_gate_hold_hops":70,"dsp_thread_policy":"none"})";

TEST(StatusJson, WithoutDspOrModelIsExactlyTheReferenceDocument) {
  EXPECT_EQ(buildStatusJSON(StatusInputs{}), kNoDspDocument);
}

TEST(StatusJson, OutputAndWriteIndexFollowWhoWritesTheRing) {
  // While capturing, the output and write index come from the DSP path in any of the states tried.
  // Otherwise the state picks the output, zero_fill for Running and Cooling and none for the rest,
  // and the index is the producer's, or 0 without a producer.
  struct Case {
    nv_daemon_state state;
    bool capturing, producer;
    const char* output;
    uint64_t writeIndex;
  };
  const Case cases[] = {
      {NV_DAEMON_RUNNING, true, true, "dsp_passthrough", 111},
      {NV_DAEMON_COOLING, true, false, "dsp_passthrough", 111},  // the path, whatever the state
      {NV_DAEMON_IDLE, true, true, "dsp_passthrough", 111},
      {NV_DAEMON_RUNNING, false, true, "zero_fill", 222},
      {NV_DAEMON_COOLING, false, true, "zero_fill", 222},
      {NV_DAEMON_COOLING, false, false, "zero_fill", 0},
      {NV_DAEMON_IDLE, false, true, "none", 222},
      {NV_DAEMON_WARMING, false, true, "none", 222},
      {NV_DAEMON_SUSPENDED, false, false, "none", 0},
  };
  for (const Case& c : cases) {
    StatusInputs in;
    in.state = c.state;
    in.capturing = c.capturing;
    in.hasProducer = c.producer;
    // The two indexes differ so that the result shows which one was used. The producer's is set
    // even when hasProducer is false, where the document must still say 0.
    in.dspWriteIndex = 111;
    in.producerWriteIndex = 222;
    const auto doc = ordered_json::parse(buildStatusJSON(in));
    EXPECT_EQ(doc["output"], c.output)
        << nv_daemon_state_name(c.state) << c.capturing << c.producer;
    EXPECT_EQ(doc["write_index"], c.writeIndex)
        << nv_daemon_state_name(c.state) << c.capturing << c.producer;
  }
}

TEST(StatusJson, LiveValuesKeepOrderTypesAndEscapingAndTheDocumentAlwaysParses) {
  StatusInputs in;
  in.state = NV_DAEMON_RUNNING;
  in.attached = true;
  in.externalClients = -2;
  in.capturing = true;
  // The largest 64-bit value would be rounded if it passed through a double on its way into the
  // text.
  in.dspWriteIndex = 18446744073709551615ull;
  in.model.discovered = 3;
  in.model.usable = 2;
  in.model.rejected = 1;
  in.model.selectedID = "dp\"df\\net\n\x01";
  in.model.selectedWindow = "hann\xe2\x80";  // a manifest with a cut character
  in.model.selectedSampleRateHz = 48000;
  in.model.backendState = "ready";
  in.model.inferenceReady = true;
  in.inputPinnedUnavailable = true;
  in.dsp.mode = NV_DSP_MODE_ACTIVE;
  // A number without a name, which must come out as "unknown" and still leave a valid document.
  in.dsp.reason = 77;
  in.dsp.spectral_frames = 5;
  in.dsp.overrun_skips = 3;
  in.dsp.last_input_peak = 0.5f;
  in.dsp.last_output_peak = 1e-6f;
  in.tuning.attn_limit_db = 28.8f;
  in.dspThreadPolicy = "realtime";
  const std::string text = buildStatusJSON(in);
  // The model id contains a newline, so this also proves that it was escaped and not copied raw.
  EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos);
  const auto doc = ordered_json::parse(text);
  ASSERT_EQ(doc.size(), 43u);
  // ordered_json keeps keys in the order they were parsed, so its first and last entries are those
  // of the text.
  EXPECT_EQ(doc.begin().key(), "state");
  EXPECT_EQ((--doc.end()).key(), "dsp_thread_policy");
  EXPECT_EQ(doc["dsp_thread_policy"], "realtime");
  EXPECT_EQ(doc["state"], "Running");
  EXPECT_EQ(doc["external_clients"], -2);
  EXPECT_EQ(doc["write_index"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(doc["selected_model"], "dp\"df\\net\n\x01");
  EXPECT_EQ(doc["selected_model_window"], "hann\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(doc["input_pinned_unavailable"], true);
  EXPECT_EQ(doc["dsp_mode"], "active");
  EXPECT_EQ(doc["dsp_reason"], "unknown");
  // Searched in the text because a parsed number no longer shows whether it was written as 1e-06
  // or in another form.
  EXPECT_NE(text.find(R"("dsp_spectral_frames":5,"dsp_overrun_skips":3,)"), std::string::npos);
  EXPECT_NE(text.find(R"("dsp_attn_limit_db":28.8,)"), std::string::npos);
  EXPECT_NE(text.find(R"("dsp_last_input_peak":0.5,"dsp_last_output_peak":1e-06,)"),
            std::string::npos);
}

TEST(StatusCache, StartsWithTheInitialDocumentAndReadersSeeWholeDocuments) {
  StatusCache cache;
  // Before the first store the cache holds a short document with only three keys, so readers must
  // cope with the others being absent.
  EXPECT_EQ(cache.statusJSON(), R"({"state":"Suspended","attached":false,"external_clients":0})");
  const std::string a = buildStatusJSON(StatusInputs{});
  StatusInputs running;
  running.state = NV_DAEMON_RUNNING;
  const std::string b = buildStatusJSON(running);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string seen = cache.statusJSON();
      // The initial document is allowed because the reader may run before the first store. A
      // failed assertion returns from this lambda only, ending the reader while the main thread
      // goes on.
      ASSERT_TRUE(seen == a || seen == b || seen == kInitialStatusJSON);
    }
  });
  // The last round is 1999, an odd number, so document a is the one left in the cache.
  for (int i = 0; i < 2000; ++i) cache.store(i % 2 ? a : b);
  // The flag must be set before join, or the reader would loop forever and join would never
  // return.
  stop.store(true);
  reader.join();
  EXPECT_EQ(cache.statusJSON(), a);
}

}  // namespace
}  // namespace nv::daemon
