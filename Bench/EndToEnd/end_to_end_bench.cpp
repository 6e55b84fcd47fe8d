// End to end as a call hears it: records the physical microphone and "Nuvro Microphone" at once
// through the audio server, as two clients of a call application would, and compares them on
// the host clock both devices stamp their buffers with.
//
//   delay:    for a 0.1 s window every 0.5 s of the Nuvro recording, the lag (0..150 ms) at
//             which it best matches the microphone recording; mean, p99, and its drift (the
//             mean of the last tenth of the run minus that of the first tenth);
//   model:    the model's algorithmic delay from its manifest (synthesis overlap plus
//             lookahead), the rest being what the system adds;
//   glitches: per 10,000 client cycles, cycles that got no new audio (a run of 32 or more
//             exact zeros: the model's output of a noisy microphone is never silent), and
//             repeated or skipped hops (the delay stepping by 5 ms or more between windows).
//
// The delay of each minute of the run follows the row on standard error.
// --series FILE writes each window's delay and each hole with its time, to see where a delay
// changed. --load normal|realtime keeps every other core busy with spinning threads at normal
// priority or at a real-time priority below the audio threads'. A tool, never run by ctest; the
// stack must be running (tools/bench/run-all.sh starts it).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Engine/inference.h"
#include "Platform/Host/rt_thread.h"
#include "bench_figures.h"
#include "device_lookup.h"
#include "model_choice.h"

namespace at = nv::audio::tools;

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kWindow = 4800;  // 0.1 s
constexpr uint32_t kStep = 24000;   // 0.5 s
constexpr uint32_t kMaxLag = 7200;  // 150 ms
constexpr uint32_t kHoleRun = 32;
constexpr double kStepJumpSamples = 240;

struct Buffer {
  uint64_t index;     // first sample's position in the recording
  uint64_t hostTime;  // nanoseconds, host clock, of that sample
  uint32_t frames;
  bool hole;  // a run of kHoleRun exact zeros
};

// Preallocated; the IOProc only copies.
struct Recording {
  std::vector<float> samples;
  std::vector<Buffer> buffers;
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> cycles{0};
};

OSStatus recordProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                    const AudioTimeStamp* inTime, AudioBufferList*, const AudioTimeStamp*,
                    void* data) {
  auto* r = static_cast<Recording*>(data);
  if (in == nullptr || in->mNumberBuffers == 0 || in->mBuffers[0].mData == nullptr) return 0;
  const uint64_t have = r->frames.load(std::memory_order_relaxed);
  const uint64_t cycle = r->cycles.load(std::memory_order_relaxed);
  if (have >= r->samples.size() || cycle >= r->buffers.size()) return 0;
  const auto* src = static_cast<const float*>(in->mBuffers[0].mData);
  const uint64_t n =
      std::min<uint64_t>(in->mBuffers[0].mDataByteSize / 4, r->samples.size() - have);
  std::memcpy(r->samples.data() + have, src, n * 4);
  uint32_t run = 0;
  bool hole = false;
  for (uint64_t k = 0; k < n && !hole; ++k) {
    run = src[k] == 0.0f ? run + 1 : 0;
    hole = run >= kHoleRun;
  }
  r->buffers[cycle] = Buffer{have, inTime->mHostTime, uint32_t(n), hole};
  r->cycles.store(cycle + 1, std::memory_order_relaxed);
  r->frames.store(have + n, std::memory_order_release);
  return 0;
}

// Host time of sample i, from the buffer that holds it.
double hostOf(const Recording& r, uint64_t cycles, uint64_t i) {
  auto it = std::upper_bound(r.buffers.begin(), r.buffers.begin() + long(cycles), i,
                             [](uint64_t v, const Buffer& b) { return v < b.index; });
  if (it == r.buffers.begin()) return -1;
  const Buffer& b = *(it - 1);
  return double(b.hostTime) + double(i - b.index) * 1e9 / kRate;
}

// The sample of r nearest to host time t.
int64_t indexAt(const Recording& r, uint64_t cycles, double t) {
  for (uint64_t c = cycles; c-- > 0;) {
    const Buffer& b = r.buffers[c];
    if (double(b.hostTime) <= t)
      return int64_t(b.index) + int64_t(std::llround((t - double(b.hostTime)) * kRate / 1e9));
  }
  return -1;
}

double mean(const std::vector<double>& v, size_t from, size_t to) {
  if (to <= from) return 0;
  double s = 0;
  for (size_t i = from; i < to; ++i) s += v[i];
  return s / double(to - from);
}

bool startRecording(AudioObjectID id, Recording* rec, double seconds, AudioDeviceIOProcID* proc) {
  rec->samples.assign(size_t(seconds * kRate), 0.0f);
  rec->buffers.assign(size_t(seconds * kRate / 64) + 16, Buffer{});
  return AudioDeviceCreateIOProcID(id, recordProc, rec, proc) == 0 &&
         AudioDeviceStart(id, *proc) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  nv_inference_prepare_process();
  CLI::App app{"Microphone to \"Nuvro Microphone\" delay and glitches, as a call hears them"};
  std::string mic = "wavmic", nuvro = "com.nuvro.device.mic", load = "none", label;
  double seconds = 30.0;
  app.add_option("--mic", mic, "the physical microphone (UID or name)");
  app.add_option("--nuvro", nuvro, "the virtual microphone (UID or name)");
  app.add_option("-s,--seconds", seconds, "length of the run")->check(CLI::Range(2.0, 3600.0));
  app.add_option("--load", load, "other cores kept busy: none, normal or realtime")
      ->check(CLI::IsMember({"none", "normal", "realtime"}));
  app.add_option("--label", label, "the row's label");
  std::string series;
  app.add_option(
      "--series", series,
      "also write each window's time (s) and delay (ms), and each hole's time, to this file");
  CLI11_PARSE(app, argc, argv);

  const AudioObjectID micID = at::findDevice(mic, true);
  const AudioObjectID nuvroID = at::findDevice(nuvro, true);
  if (micID == 0 || nuvroID == 0) {
    std::fprintf(stderr, "end_to_end_bench: %s or %s not found\n", mic.c_str(), nuvro.c_str());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> loaders;
  if (load != "none") {
    const unsigned others = std::max(1u, std::thread::hardware_concurrency()) - 1;
    for (unsigned i = 0; i < others; ++i) {
      loaders.emplace_back([&stop, rt = load == "realtime"] {
        if (rt) {
          // Real time, but below every audio thread (IO 40, IOProc 39, DSP 50).
          sched_param sp{};
          sp.sched_priority = 20;
          (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        }
        volatile uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }

  // The call opens its microphone; the daemon starts capture; the stack needs a moment to
  // settle, which the first two seconds (not measured) give it.
  Recording nuvroRec, micRec;
  AudioDeviceIOProcID nuvroProc = nullptr, micProc = nullptr;
  const double total = seconds + 2.0;
  if (!startRecording(nuvroID, &nuvroRec, total, &nuvroProc) ||
      !startRecording(micID, &micRec, total + 1.0, &micProc)) {
    std::fprintf(stderr, "end_to_end_bench: cannot start the devices\n");
    stop = true;
    for (auto& t : loaders) t.join();
    return 1;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(total * 2 + 5);
  while (nuvroRec.frames.load(std::memory_order_acquire) < nuvroRec.samples.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  AudioDeviceStop(nuvroID, nuvroProc);
  AudioDeviceStop(micID, micProc);
  AudioDeviceDestroyIOProcID(nuvroID, nuvroProc);
  AudioDeviceDestroyIOProcID(micID, micProc);
  stop = true;
  for (auto& t : loaders) t.join();

  const uint64_t nCycles = nuvroRec.cycles.load();
  const uint64_t mCycles = micRec.cycles.load();
  const uint64_t nFrames = nuvroRec.frames.load();
  const uint64_t skip = uint64_t(2.0 * kRate);

  std::vector<double> delays, delayTimes;
  for (uint64_t j = skip; j + kWindow < nFrames; j += kStep) {
    const int64_t m0 = indexAt(micRec, mCycles, hostOf(nuvroRec, nCycles, j));
    if (m0 < int64_t(kMaxLag)) continue;
    const float* y = nuvroRec.samples.data() + j;
    double yy = 0;
    for (uint32_t k = 0; k < kWindow; ++k) yy += double(y[k]) * y[k];
    double best = 0;
    int64_t bestLag = -1;
    for (uint32_t d = 0; d <= kMaxLag; ++d) {
      const float* x = micRec.samples.data() + (m0 - int64_t(d));
      double xy = 0, xx = 0;
      for (uint32_t k = 0; k < kWindow; ++k) {
        xy += double(x[k]) * y[k];
        xx += double(x[k]) * x[k];
      }
      const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
      if (c > best) {
        best = c;
        bestLag = d;
      }
    }
    if (bestLag >= 0 && best > 0.3) {
      delays.push_back(double(bestLag) * 1000.0 / kRate);
      delayTimes.push_back(double(j) / kRate);
    }
  }

  uint64_t holes = 0, measuredCycles = 0;
  for (uint64_t c = 0; c < nCycles; ++c) {
    if (nuvroRec.buffers[c].index < skip) continue;
    ++measuredCycles;
    if (nuvroRec.buffers[c].hole) ++holes;
  }
  uint64_t steps = 0;
  for (size_t i = 1; i < delays.size(); ++i) {
    if (std::fabs(delays[i] - delays[i - 1]) * kRate / 1000.0 >= kStepJumpSamples) ++steps;
  }

  if (!series.empty()) {
    if (FILE* f = std::fopen(series.c_str(), "w")) {
      for (size_t i = 0; i < delays.size(); ++i)
        std::fprintf(f, "delay %.3f %.3f\n", delayTimes[i], delays[i]);
      for (uint64_t c = 0; c < nCycles; ++c) {
        const Buffer& b = nuvroRec.buffers[c];
        if (b.hole && b.index >= skip) std::fprintf(f, "hole %.3f\n", double(b.index) / kRate);
      }
      std::fclose(f);
    } else {
      std::fprintf(stderr, "end_to_end_bench: cannot write %s\n", series.c_str());
    }
  }

  double modelMs = 0;
  nv_model_preflight pf{};
  std::string error;
  if (nv::denoise::preflightFromManager(std::nullopt, &pf, &error)) {
    const nv_model_manifest& m = pf.manifest;
    modelMs = 1000.0 * double(m.n_fft - m.hop_samples + m.lookahead_frames * m.hop_samples) /
              double(m.sample_rate_hz);
  }
  const size_t tenth = std::max<size_t>(1, delays.size() / 10);
  const double drift = delays.size() >= 2 ? mean(delays, delays.size() - tenth, delays.size()) -
                                                mean(delays, 0, tenth)
                                          : 0;
  const double per10k = measuredCycles > 0 ? 10000.0 / double(measuredCycles) : 0;
  const double meanDelay = mean(delays, 0, delays.size());
  std::printf(
      "| %-22s | %7.0f s | %8.1f | %8.1f | %8.1f | %8.1f | %9.1f | %8.1f | %8.1f | %7zu |\n",
      label.empty() ? load.c_str() : label.c_str(), seconds, meanDelay,
      nv::bench::percentile(delays, 0.99), drift, modelMs, meanDelay - modelMs,
      double(holes) * per10k, double(steps) * per10k, delays.size());
  // The delay minute by minute, so a disturbed start is not read as drift.
  std::vector<double> sums, counts;
  for (size_t i = 0; i < delays.size(); ++i) {
    const auto minute = static_cast<size_t>(std::max(0.0, delayTimes[i] - 2.0) / 60.0);
    if (minute >= sums.size()) {
      sums.resize(minute + 1, 0.0);
      counts.resize(minute + 1, 0.0);
    }
    sums[minute] += delays[i];
    counts[minute] += 1.0;
  }
  std::string perMinute;
  for (size_t m = 0; m < sums.size(); ++m) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.1f", m == 0 ? "" : " ", counts[m] > 0 ? sums[m] / counts[m] : 0.0);
    perMinute += one;
  }
  std::fprintf(stderr, "  %s: delay per minute (ms): %s\n",
               label.empty() ? load.c_str() : label.c_str(), perMinute.c_str());
  return delays.empty() ? 1 : 0;
}
