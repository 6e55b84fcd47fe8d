// The engine's real-time path against a real audio server process (a temporary system root):
// a WAV-fed simulated microphone captured into the capture ring sample-exactly, input selection
// with a preferred device and its fallback, the DSP thread turning the capture ring into the
// output ring with a fixture model, and A/B takes ended by stop and by cancel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "Engine/ab_session.h"
#include "Engine/capture.h"
#include "Engine/dsp_thread.h"
#include "Engine/inference.h"
#include "audio_server_fixture.h"
#include "rt_rings.h"
#include "test_models.h"

namespace {

using nv::test::eventually;
using nv::test::PrivateAttach;
// Samples in one ring slot: 480 at 48000 Hz is 10 ms.
constexpr uint32_t kHop = 480;

// Builds one device entry for the simulated server. The rate matters to the tests: a device at
// 44100 Hz is one the engine treats as unusable.
nlohmann::json inputDevice(const std::string& uid, nlohmann::json source, int channels = 1,
                           double rate = 48000) {
  return {{"uid", uid},   {"name", "Mic " + uid}, {"direction", "input"},         {"transport", "usb"},
          {"rate", rate}, {"channels", channels}, {"source", std::move(source)}};
}

// A fixed seed gives the same samples on each run. Noise is used where captured audio must be
// located in its file, since a periodic signal would match at many offsets.
std::vector<float> noise(size_t n, unsigned seed, float amplitude = 0.5f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Where in the looping file a run of captured samples starts; -1 when nowhere.
long offsetInLoop(const std::vector<float>& wav, const float* run, size_t n) {
  // Each start is tried with exact comparison and wraps at the end of the file, because the server
  // plays it in a loop. In a file of 14407 samples, a run that starts at 14400 continues at sample
  // 0 after seven samples.
  for (size_t k = 0; k < wav.size(); ++k) {
    size_t i = 0;
    while (i < n && run[i] == wav[(k + i) % wav.size()]) ++i;
    if (i == n) return static_cast<long>(k);
  }
  return -1;
}

class EngineAudio : public nv::audio::test::AudioServerTest {
 protected:
  void TearDown() override {
    // The preferred input is set without a handle, so it would otherwise carry over to the next
    // test in this process.
    nv_capture_set_preferred_uid(nullptr);
    AudioServerTest::TearDown();
  }
  // A WAV-fed microphone "wavmic" that is the default input.
  std::vector<float> startWithWavMic(size_t samples = 48000, unsigned seed = 7, float amplitude = 0.5f,
                                     nlohmann::json more = nlohmann::json::array()) {
    // The samples are returned to the caller, which compares the capture against them. The file
    // and the device list are written before the server starts, so that it finds both.
    std::vector<float> wav = noise(samples, seed, amplitude);
    writeWav("/var/audio/mic.wav", wav);
    nlohmann::json devices = nlohmann::json::array();
    devices.push_back(inputDevice("wavmic", {{"type", "wav"}, {"path", "/var/audio/mic.wav"}}));
    for (auto& d : more) devices.push_back(d);
    writeDevices({{"default_input", "wavmic"}, {"devices", devices}});
    startServer();
    return wav;
  }
};

TEST_F(EngineAudio, AWavFedMicrophoneReachesTheCaptureRingSampleExactly) {
  // 14407 samples are 30 hops plus 7, so the loop point falls at a different place within a hop on
  // each pass. The 50 hops awaited below are 24000 samples, which makes the capture cross it at
  // least once.
  const std::vector<float> wav = startWithWavMic(4800 * 3 + 7);
  PrivateAttach rings;
  nv_capture* capture = nv_capture_start(&rings.attach);
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(nv_capture_device(capture), nv::audio::test::deviceWithUID("wavmic"));
  std::atomic<int> wakes{0};
  // The listener gets the address of a local counter, so capture has to be stopped before the
  // counter goes out of scope.
  nv_capture_set_hop_listener(capture, [](void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }, &wakes);
  // Disabled, the IOProc runs (capture heartbeat) but writes nothing.
  ASSERT_TRUE(eventually([&] { return rings.attach.cap.hdr->heartbeat.load() >= 3; }));
  // The heartbeat has already moved, so a zero index here shows that the callback ran and held
  // back its data, not that it had yet to start.
  EXPECT_EQ(rings.attach.cap.hdr->write_index.load(), 0u);

  nv_capture_set_enabled(capture, true);
  ASSERT_TRUE(eventually([&] { return rings.attach.cap.hdr->write_index.load() >= 50; }, std::chrono::seconds(10)));
  nv_capture_set_enabled(capture, false);
  // Waiting for 50 hops leaves some room before the cap of 64 applied here.
  const uint64_t hops = std::min<uint64_t>(rings.attach.cap.hdr->write_index.load(), 64);
  // One wake is enough; the listener is not held to one call per hop.
  EXPECT_GE(wakes.load(), 1);
  EXPECT_EQ(nv_capture_write_index(capture), rings.attach.cap.hdr->write_index.load());
  nv_capture_stop(capture);

  // The server's position in the file at the moment of enabling is unknown, so the first hop is
  // searched for. From there on each later sample has one expected value.
  const long k = offsetInLoop(wav, nv_ring_slot_at(&rings.attach.cap, 0), kHop);
  ASSERT_GE(k, 0) << "the first hop is not a run of the file";
  size_t mismatches = 0;
  for (uint64_t h = 0; h < hops; ++h) {
    const float* slot = nv_ring_slot_at(&rings.attach.cap, h);
    for (uint32_t i = 0; i < kHop; ++i) {
      // With k = 14000 and h = 1 the first sample is expected at 14480 % 14407 = 73. A dropped or
      // repeated hop would shift everything after it and show up as mismatches.
      if (slot[i] != wav[(k + h * kHop + i) % wav.size()]) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(EngineAudio, StereoInputIsMixedToTheMeanOfItsChannels) {
  // Two interleaved channels of 24000 frames.
  std::vector<float> stereo = noise(2 * 24000, 3);
  writeWav("/var/audio/stereo.wav", stereo, 2);
  writeDevices({{"devices", {inputDevice("st", {{"type", "wav"}, {"path", "/var/audio/stereo.wav"}}, 2)}}});
  startServer();
  PrivateAttach rings;
  nv_capture* capture = nv_capture_start(&rings.attach);
  ASSERT_NE(capture, nullptr);
  nv_capture_set_enabled(capture, true);
  ASSERT_TRUE(eventually([&] { return rings.attach.cap.hdr->write_index.load() >= 4; }));
  nv_capture_stop(capture);
  std::vector<float> mono(24000);
  // The expected signal comes from the engine's own downmix of the same samples, which allows an
  // exact match instead of a tolerance.
  nv_downmix_to_mono(mono.data(), stereo.data(), 24000, 2);
  EXPECT_GE(offsetInLoop(mono, nv_ring_slot_at(&rings.attach.cap, 0), kHop), 0);
}

TEST_F(EngineAudio, ThePreferredInputIsFollowedAndItsLossFallsBackToTheDefault) {
  startWithWavMic(48000, 7, 0.5f,
                  nlohmann::json::array({inputDevice("usb", {{"type", "tone"}}),
                                         inputDevice("slow", {{"type", "tone"}}, 1, 44100)}));
  const AudioObjectID wavmic = nv::audio::test::deviceWithUID("wavmic");
  const AudioObjectID usb = nv::audio::test::deviceWithUID("usb");
  EXPECT_EQ(nv_capture_resolved_input(), wavmic);
  EXPECT_FALSE(nv_capture_preferred_unavailable());

  nv_capture_set_preferred_uid("usb");
  EXPECT_EQ(nv_capture_resolved_input(), usb);
  EXPECT_FALSE(nv_capture_preferred_unavailable());
  PrivateAttach rings;
  nv_capture* capture = nv_capture_start(&rings.attach);
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(nv_capture_device(capture), usb);
  nv_capture_stop(capture);

  // One device exists but runs at 44100 Hz, the other is not listed at all. Both count as
  // unavailable, and the default input stands in for them.
  for (const char* unusable : {"slow", "absent"}) {
    nv_capture_set_preferred_uid(unusable);
    EXPECT_TRUE(nv_capture_preferred_unavailable()) << unusable;
    EXPECT_EQ(nv_capture_resolved_input(), wavmic) << unusable;
  }

  // The preferred device disappears.
  nv_capture_set_preferred_uid("usb");
  writeDevices({{"default_input", "wavmic"},
                {"devices", {inputDevice("wavmic", {{"type", "wav"}, {"path", "/var/audio/mic.wav"}})}}});
  ASSERT_EQ(nv::audio::requestServerReload(), 0);
  // The reload is requested here but takes effect in the server, so the test waits until the
  // device is gone before it asks the engine again.
  ASSERT_TRUE(eventually([] { return nv::audio::test::deviceWithUID("usb") == 0; }));
  EXPECT_TRUE(nv_capture_preferred_unavailable());
  EXPECT_EQ(nv_capture_resolved_input(), wavmic);
}

TEST_F(EngineAudio, WhenTheDefaultInputIsTheVirtualMicrophoneTheFirstUsableDeviceIsTaken) {
  // The list order matters: the virtual microphone comes first and is excluded, the 44100 Hz
  // device second and has the wrong rate, so the third entry is the first usable one.
  writeDevices({{"default_input", kNvDriverDeviceUID},
                {"devices", {inputDevice(kNvDriverDeviceUID, {{"type", "silence"}}),
                             inputDevice("slow", {{"type", "tone"}}, 1, 44100),
                             inputDevice("usb", {{"type", "tone"}})}}});
  startServer();
  const AudioObjectID driver = nv::audio::test::deviceWithUID(kNvDriverDeviceUID);
  ASSERT_NE(driver, 0u);
  EXPECT_EQ(nv_driver_find(), driver);
  // Naming the virtual microphone as the preferred input does not get round the exclusion.
  nv_capture_set_preferred_uid(kNvDriverDeviceUID);
  EXPECT_TRUE(nv_capture_preferred_unavailable());
  const AudioObjectID usb = nv::audio::test::deviceWithUID("usb");
  EXPECT_EQ(nv_capture_resolved_input(), usb);
  // The value 77 shows that a failed query leaves the caller's variable alone.
  int32_t clients = 77;
  EXPECT_EQ(nv_driver_client_count(driver, &clients), -1);  // a simulated device has no 'nvex'
  EXPECT_EQ(clients, 77);

  PrivateAttach rings;
  testing::internal::CaptureStderr();
  nv_capture* capture = nv_capture_start(&rings.attach);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(capture, nullptr) << err;
  EXPECT_NE(err.find("nuvro-capture: default input is Nuvro; using fallback input id=" + std::to_string(usb)),
            std::string::npos)
      << err;
  nv_capture_stop(capture);
}

TEST_F(EngineAudio, NoUsableInputRefusesToStart) {
  writeDevices({{"devices", {inputDevice("slow", {{"type", "tone"}}, 1, 44100)}}});
  startServer();
  PrivateAttach rings;
  testing::internal::CaptureStderr();
  EXPECT_EQ(nv_capture_start(&rings.attach), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("nuvro-capture: no compatible physical input device"),
            std::string::npos);
}

// Capture, DSP thread and a fixture model end to end: the output ring carries the microphone one
// hop late (the analysis/synthesis delay), after the model's pre-roll.
TEST_F(EngineAudio, TheDspThreadTurnsTheCaptureRingIntoTheOutputRing) {
  startWithWavMic(48000, 11, 0.3f);
  nv::test::ModelFolder folder;
  const nv::test::FixtureFiles files = folder.add(nv::test::ModelVariant::Identity, 481);
  nv_inference* engine = files.load();
  ASSERT_NE(engine, nullptr);

  PrivateAttach rings;
  // The variable is removed again right after the start so that it does not reach later tests in
  // this process.
  setenv("NUVRO_DSP_ATTN_LIMIT_DB", "inf", 1);
  nv_dsp* dsp = nv_dsp_start(&rings.attach);
  unsetenv("NUVRO_DSP_ATTN_LIMIT_DB");
  ASSERT_NE(dsp, nullptr);
  // A frame of 960 samples is two hops and has 960 / 2 + 1 = 481 bins, the count the fixture model
  // was made with.
  nv_dsp_set_model_geometry(dsp, 48000, kHop, 960);
  nv_dsp_set_model_lookahead(dsp, 2);
  nv_dsp_set_spectrum_processor(dsp, nv_inference_process_spectrum_cb, engine);
  // The model is marked as loaded last, once its geometry, lookahead and processor are in place.
  nv_dsp_set_model_loaded(dsp, true);
  nv_capture* capture = nv_capture_start(&rings.attach);
  ASSERT_NE(capture, nullptr);
  // Capture now calls into the DSP object, so capture is stopped first at the end.
  nv_capture_set_hop_listener(capture, nv_dsp_notify_input_ctx, dsp);
  nv_dsp_set_enabled(dsp, true);
  // The DSP thread gets time to run before capture writes its first hop, because the counts below
  // expect one output hop for each input hop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  nv_capture_set_enabled(capture, true);
  ASSERT_TRUE(eventually([&] { return rings.attach.out.hdr->write_index.load() >= 40; }, std::chrono::seconds(10)));
  nv_capture_set_enabled(capture, false);
  nv_capture_stop(capture);
  // Capture has ended, so the write index stands still. Waiting for the reader to reach it keeps
  // the last hops from being lost when the DSP is disabled.
  ASSERT_TRUE(eventually([&] { return nv_dsp_read_index(dsp) == rings.attach.cap.hdr->write_index.load(); }));
  nv_dsp_set_enabled(dsp, false);
  const nv_dsp_stats s = nv_dsp_get_stats(dsp);
  const uint64_t written = rings.attach.out.hdr->write_index.load();
  // The statistics and the index are read before this point, and the thread is stopped before the
  // engine that its processor uses is unloaded.
  nv_dsp_stop(dsp);
  nv_inference_unload(engine);

  ASSERT_LE(written, 60u);  // both rings still hold every hop
  EXPECT_EQ(s.hops_in, written);
  EXPECT_EQ(s.overrun_skips, 0u);
  EXPECT_GE(s.active_hops, written - 3);
  std::vector<float> in, out;
  for (uint64_t h = 0; h < written; ++h) {
    in.insert(in.end(), nv_ring_slot_at(&rings.attach.cap, h), nv_ring_slot_at(&rings.attach.cap, h) + kHop);
    out.insert(out.end(), nv_ring_slot_at(&rings.attach.out, h), nv_ring_slot_at(&rings.attach.out, h) + kHop);
  }
  // The output is compared at a delay of one hop, with a margin of four hops for the start. An
  // error of -60 dB is a thousandth of the signal's amplitude.
  EXPECT_LT(nv::test::delayedErrorDb(out.data(), in.data(), in.size(), kHop, 4 * kHop), -60.0);
}

class EngineAbTake : public EngineAudio {
 protected:
  // The model folder and the file paths are members, so the files stay in place while a session on
  // another thread works with the request.
  nv_ab_request request() {
    files_ = folder_.add(nv::test::ModelVariant::Identity, 481);
    nv_ab_request r{};
    EXPECT_EQ(nv_model_preflight_manifest(files_.modelRoot.c_str(), files_.manifestText.data(),
                                          files_.manifestText.size(), &r.preflight),
              0);
    r.lookahead_frames = 2;
    r.attn_limit_db = std::numeric_limits<float>::infinity();
    r.tuning = k_default_tuning;
    return r;
  }
  nv::test::ModelFolder folder_;
  nv::test::FixtureFiles files_;
};

TEST_F(EngineAbTake, AStoppedTakeReturnsTheRawAndTheProcessedSamples) {
  const std::vector<float> wav = startWithWavMic(96000, 5, 0.3f);
  const nv_ab_request req = request();
  // Reset comes before the worker starts, since stop and cancel take no handle and a request from
  // an earlier take could end this one; a reset after the launch could wipe a new request.
  nv_ab_capture_reset();
  nv_ab_result result{};
  auto worker = std::async(std::launch::async, [&] { return nv_ab_session_run(&req, &result); });
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // room for a loaded machine
  nv_ab_capture_stop();
  // Waiting on the future makes it valid to read the result here. A return of 0 does not mean a
  // good take, since a cancelled or refused one returns 0 as well; ok and error tell them apart.
  ASSERT_EQ(worker.get(), 0);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_STREQ(result.error, "");
  EXPECT_EQ(result.sample_rate, 48000u);
  // At least one second of audio, made of whole hops.
  EXPECT_GE(result.frames, 48000u);
  EXPECT_LE(result.frames, kNvAbCapacity);
  EXPECT_EQ(result.frames % kHop, 0u);
  ASSERT_NE(result.raw, nullptr);
  ASSERT_NE(result.processed, nullptr);
  // Sixty-four samples are enough to find the start in the noise, and the loop below then checks
  // the full take.
  const long k = offsetInLoop(wav, result.raw, 64);
  ASSERT_GE(k, 0);
  size_t mismatches = 0;
  for (uint32_t i = 0; i < result.frames; ++i) mismatches += result.raw[i] != wav[(k + i) % wav.size()];
  EXPECT_EQ(mismatches, 0u);
  EXPECT_LT(nv::test::delayedErrorDb(result.processed, result.raw, result.frames, kHop, 4 * kHop), -60.0);
  EXPECT_EQ(nv_ab_capture_requested(), 0);
  nv_ab_result_free(&result);
  EXPECT_EQ(result.raw, nullptr);
}

TEST_F(EngineAbTake, ACancelDuringTheTakeDiscardsIt) {
  startWithWavMic(48000, 6, 0.3f);
  const nv_ab_request req = request();
  nv_ab_capture_reset();
  nv_ab_result result{};
  const auto t0 = std::chrono::steady_clock::now();
  auto worker = std::async(std::launch::async, [&] { return nv_ab_session_run(&req, &result); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // enough audio for a take
  nv_ab_capture_cancel();
  ASSERT_EQ(worker.get(), 0);
  // The clock started before the launch, so the limit covers the take itself and the time the
  // cancel needs to end it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(result.ok);
  EXPECT_STREQ(result.error, "cancelled");
  EXPECT_EQ(result.raw, nullptr);
}

TEST_F(EngineAbTake, AShortTakeAndASilentTakeAreRefused) {
  writeDevices({{"default_input", "quiet"},
                {"devices", {inputDevice("quiet", {{"type", "silence"}})}}});
  startServer();
  const nv_ab_request req = request();
  nv_ab_result result{};
  nv_ab_capture_reset();
  auto worker = std::async(std::launch::async, [&] { return nv_ab_session_run(&req, &result); });
  // This take is silent as well as short, yet the answer is too_short, so the length is judged
  // before the level.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  nv_ab_capture_stop();
  ASSERT_EQ(worker.get(), 0);
  EXPECT_STREQ(result.error, "too_short");

  // The stop from the first take must be cleared, or it could end the second one at once.
  nv_ab_capture_reset();
  worker = std::async(std::launch::async, [&] { return nv_ab_session_run(&req, &result); });
  // Long enough to pass the length check, so that the silence is what gets it refused. The result
  // is reused, so the new error has to replace the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  nv_ab_capture_stop();
  ASSERT_EQ(worker.get(), 0);
  EXPECT_STREQ(result.error, "silent");
}

}  // namespace
