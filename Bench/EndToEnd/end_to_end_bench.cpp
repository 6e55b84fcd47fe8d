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
// The delay of each minute of the run follows the row on standard error, and so do the timing
// figures the driver's start margin must cover: the lateness of the daemon's hop publications
// (the output ring's write index, watched from a real-time thread every 100 us when the bench
// runs as root and finds the ring among the stack's open files) and of the virtual device's IO
// cycles (their host time stamps), each against the earliest its 10 ms grid allowed over the
// second before; and the phase from the newest hop to each cycle.
// --series FILE writes each window's delay and each hole with its time, to see where a delay
// changed. --load normal|realtime keeps every other core busy with spinning threads at normal
// priority or at a real-time priority below the audio threads'. A tool, never run by ctest; the
// stack must be running (tools/bench/run-all.sh starts it).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "Broker/ring_format.h"
#include "Engine/inference.h"
#include "Platform/Host/host_time.h"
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

// The output ring, opened read-only through the file of a process of the stack that holds it
// (root only); -1 when none is found.
int openOutputRing() {
  int found = -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* p = readdir(proc)) {
    if (found >= 0) break;
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = readdir(fds)) {
      const std::string path = fdDir + "/" + f->d_name;
      char target[256] = {};
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      if (n > 0 && std::strncmp(target, "/memfd:nuvro-out-", 17) == 0) {
        found = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (found >= 0) break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

// When each hop of the output ring was published, as a real-time thread polling its write index
// every 100 us sees it.
class PublishWatch {
 public:
  bool start(size_t capacity) {
    fd_ = openOutputRing();
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0 || size_t(st.st_size) < sizeof(NVRingHeader)) return false;
    bytes_ = size_t(st.st_size);
    void* p = mmap(nullptr, bytes_, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return false;
    header_ = static_cast<const NVRingHeader*>(p);
    times_.assign(capacity, 0);
    thread_ = std::thread([this] { run(); });
    return true;
  }
  std::vector<uint64_t> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    times_.resize(count_);
    return times_;
  }
  ~PublishWatch() {
    stop();
    if (header_ != nullptr) munmap(const_cast<NVRingHeader*>(header_), bytes_);
    if (fd_ >= 0) close(fd_);
  }

 private:
  void run() {
    sched_param sp{};
    sp.sched_priority = 30;  // below the audio threads
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    uint64_t seen = header_->write_index.load(std::memory_order_acquire);
    while (!stop_.load(std::memory_order_relaxed)) {
      const uint64_t w = header_->write_index.load(std::memory_order_acquire);
      const uint64_t now = nv_host_now_ns();
      // Several hops at once (a burst after a stall) share the time they were seen.
      for (; seen < w && count_ < times_.size(); ++seen) times_[count_++] = now;
      seen = w;
      const timespec ts{0, 100000};
      nanosleep(&ts, nullptr);
    }
  }
  int fd_ = -1;
  size_t bytes_ = 0;
  const NVRingHeader* header_ = nullptr;
  std::vector<uint64_t> times_;
  size_t count_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How late each of a series of periodic events came, in ms: its offset from its place on the
// period's grid, less the smallest such offset over the ten events before it (what a margin of
// a few hops has to cover; the grid also moves when a thread that fell far behind picks up from
// the present).
std::vector<double> lateness(const std::vector<uint64_t>& times, double periodNs) {
  std::vector<double> late;
  constexpr size_t kBefore = 10;
  std::vector<double> offsets(times.size());
  for (size_t i = 0; i < times.size(); ++i)
    offsets[i] = double(times[i] - times[0]) - double(i) * periodNs;
  for (size_t i = 0; i < times.size(); ++i) {
    const size_t from = i >= kBefore ? i - kBefore : 0;
    const double base =
        *std::min_element(offsets.begin() + long(from), offsets.begin() + long(i) + 1);
    late.push_back((offsets[i] - base) / 1e6);
  }
  return late;
}

std::string spread(const std::vector<double>& v) {
  const auto per10k = [&v](double ms) {
    const auto n = std::count_if(v.begin(), v.end(), [ms](double x) { return x > ms; });
    return v.empty() ? 0.0 : 10000.0 * double(n) / double(v.size());
  };
  char text[192];
  std::snprintf(text, sizeof text,
                "p50 %.2f, p99 %.2f, p99.9 %.2f, max %.2f ms; per 10,000 over 5 ms %.0f, "
                "over 10 ms %.0f, over 20 ms %.0f",
                nv::bench::percentile(v, 0.5), nv::bench::percentile(v, 0.99),
                nv::bench::percentile(v, 0.999), nv::bench::percentile(v, 1.0), per10k(5.0),
                per10k(10.0), per10k(20.0));
  return text;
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
  PublishWatch watch;
  const bool watching = watch.start(size_t(total * 2 * 100) + 100);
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
  const std::vector<uint64_t> published = watch.stop();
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
    std::snprintf(one, sizeof one, "%s%.1f", m == 0 ? "" : " ",
                  counts[m] > 0 ? sums[m] / counts[m] : 0.0);
    perMinute += one;
  }
  const char* row = label.empty() ? load.c_str() : label.c_str();
  std::fprintf(stderr, "  %s: delay per minute (ms): %s\n", row, perMinute.c_str());
  // Timing over the measured part of the run: the device cycles after the first two seconds,
  // and the hops published since then.
  std::vector<uint64_t> cycleTimes;
  for (uint64_t c = 0; c < nCycles; ++c) {
    if (nuvroRec.buffers[c].index >= skip) cycleTimes.push_back(nuvroRec.buffers[c].hostTime);
  }
  const uint32_t cycleFrames = nCycles > 0 ? nuvroRec.buffers[0].frames : 480;
  std::fprintf(stderr, "  %s: device cycle lateness: %s\n", row,
               spread(lateness(cycleTimes, double(cycleFrames) * 1e9 / kRate)).c_str());
  if (!watching) {
    std::fprintf(stderr, "  %s: hop publications not watched (run as root with the stack)\n", row);
  } else if (!cycleTimes.empty()) {
    std::vector<uint64_t> hops;
    for (uint64_t t : published) {
      if (t >= cycleTimes.front()) hops.push_back(t);
    }
    // The phase: from the newest hop published before each cycle to that cycle.
    std::vector<double> phase;
    size_t h = 0;
    for (uint64_t t : cycleTimes) {
      while (h < hops.size() && hops[h] <= t) ++h;
      // A client that woke late stamps the cycles it caught up on from the newest one, so a
      // stamp may come before a hop already counted.
      if (h > 0 && hops[h - 1] <= t) phase.push_back(double(t - hops[h - 1]) / 1e6);
    }
    std::fprintf(stderr, "  %s: hop publication lateness: %s\n", row,
                 spread(lateness(hops, 1e9 * double(kNVRingFrameSamps) / kRate)).c_str());
    std::fprintf(stderr,
                 "  %s: phase from the newest hop to a cycle: min %.2f, p50 %.2f, max %.2f ms\n",
                 row, nv::bench::percentile(phase, 0.0001), nv::bench::percentile(phase, 0.5),
                 nv::bench::percentile(phase, 1.0));
  }
  return delays.empty() ? 1 : 0;
}
