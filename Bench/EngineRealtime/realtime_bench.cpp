// The live path under time: a capture stand-in writes one 480-sample hop every 10 ms (absolute
// deadlines, as the device's IO thread does) into a 64-slot capture ring laid out as the
// broker's, the DSP thread runs the built-in model and writes the output ring, and a driver
// stand-in consumes the output ring on its own 10 ms IO cycle. Once with an idle machine, then
// with every other core kept busy by spinning threads at normal priority, and at the real-time
// priority the audio threads get.
//
// Counters, per run of NUVRO_BENCH_HOPS hops (default 10,000):
//   proc_mean_us / proc_p99_us / proc_max_us: from a hop's publication in the capture ring to
//       the DSP's publication of its output hop (wake-up plus processing), seen by an observer
//       that polls every 50 us;
//   missed: hops whose output came later than half a period after their input, the moment
//       the driver's cycle reads it;
//   empty_cycles: driver cycles that found no new hop (what a listener hears as a hole);
//   overruns: times the driver stand-in found itself a whole ring behind the writer;
//   delay_mean_us / delay_p99_us / delay_max_us: from a hop entering the capture ring to the
//       driver stand-in taking it out of the output ring;
//   realtime: 1 when the DSP thread got the real-time policy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Engine/dsp_thread.h"
#include "Engine/offline_denoise.h"
#include "Engine/silence_producer.h"
#include "Platform/Host/host_time.h"
#include "Platform/Host/rt_thread.h"
#include "bench_figures.h"
#include "model_choice.h"

namespace {

constexpr uint64_t kPeriodNs = 10000000;
constexpr uint32_t kHop = 480;
constexpr uint64_t kNotSeen = 0;

void tryRealtime() {
  const nv_rt_policy p{kPeriodNs, kPeriodNs / 2, kPeriodNs, true};
  (void)nv_thread_set_time_constraint(&p);
}

struct Rings {
  Rings() {
    std::memset(static_cast<void*>(&attach), 0, sizeof(attach));
    ok = nv_ring_private_init(&attach.cap, 64) == 0 && nv_ring_private_init(&attach.out, 64) == 0;
    attach.out_fd = -1;
  }
  ~Rings() {
    nv_ring_private_free(&attach.cap);
    nv_ring_private_free(&attach.out);
  }
  nv_attach attach;
  bool ok = false;
};

enum class Load { kNone, kNormal, kRealtime };

void runPaced(benchmark::State& state, Load load) {
  nv_model_preflight pf{};
  std::string error;
  if (!nv::denoise::preflightFromManager(std::nullopt, &pf, &error)) {
    state.SkipWithError(("no built-in model: " + error).c_str());
    for (auto _ : state) {
    }
    return;
  }
  nv_offline_model model{};
  if (nv_offline_model_open(&pf, 12.0f, nullptr, &model, nullptr) != 0) {
    state.SkipWithError("the built-in model does not load");
    for (auto _ : state) {
    }
    return;
  }
  const uint64_t hops = nv::bench::envCount("NUVRO_BENCH_HOPS", 10000);
  std::vector<float> input(kHop * 1000);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  for (float& v : input) v = dist(rng);

  for (auto _ : state) {
    Rings rings;
    if (!rings.ok) {
      state.SkipWithError("rings");
      break;
    }
    nv_dsp* dsp = nv_dsp_start(&rings.attach);
    nv_dsp_set_model_geometry(dsp, model.config.model_sample_rate, model.config.model_hop,
                              model.config.model_n_fft);
    nv_dsp_set_model_lookahead(dsp, model.config.lookahead_frames);
    nv_dsp_set_attn_limit_db(dsp, 12.0);
    nv_dsp_set_spectrum_processor(dsp, nv_inference_process_spectrum_cb, model.engine);
    nv_dsp_set_model_loaded(dsp, true);
    nv_dsp_set_enabled(dsp, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::atomic<bool> stop{false};
    std::vector<std::thread> burners;
    if (load != Load::kNone) {
      const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
      for (unsigned i = 0; i + 1 < cores; ++i) {
        burners.emplace_back([&stop, load] {
          if (load == Load::kRealtime) tryRealtime();
          volatile uint64_t x = 0;
          while (!stop.load(std::memory_order_relaxed)) x = x + 1;
        });
      }
    }

    std::vector<uint64_t> entered(hops, kNotSeen), published(hops, kNotSeen), left(hops, kNotSeen);
    const NVRingHeader* out = rings.attach.out.hdr;
    const uint64_t out0 = out->write_index.load();
    std::atomic<bool> done{false};
    uint64_t overruns = 0;
    uint64_t emptyCycles = 0;

    std::thread observer([&] {
      tryRealtime();
      uint64_t seen = out0;
      while (!done.load(std::memory_order_acquire)) {
        const uint64_t w = out->write_index.load(std::memory_order_acquire);
        const uint64_t now = nv_host_now_ns();
        for (; seen < w; ++seen) {
          if (seen - out0 < hops) published[seen - out0] = now;
        }
        const timespec ts{0, 50000};
        nanosleep(&ts, nullptr);
      }
    });
    // The driver's IO cycle: every 10 ms, half a period out of phase with the capture.
    std::thread driver([&] {
      tryRealtime();
      uint64_t position = out0;
      const uint64_t start = nv_host_now_ns() + kPeriodNs / 2;
      for (uint64_t k = 0; !done.load(std::memory_order_acquire); ++k) {
        nv_sleep_until_ns(start + k * kPeriodNs);
        const uint64_t w = out->write_index.load(std::memory_order_acquire);
        if (w - position >= rings.attach.out.frame_count) {
          ++overruns;
          position = w;
        }
        const uint64_t now = nv_host_now_ns();
        // Once the first hop has come out, a cycle without a new one is a hole.
        if (w == position && position != out0) ++emptyCycles;
        for (; position < w; ++position) {
          if (position - out0 < hops) left[position - out0] = now;
        }
      }
    });

    // The capture stand-in.
    tryRealtime();
    const uint64_t t0 = nv_host_now_ns() + kPeriodNs;
    for (uint64_t h = 0; h < hops; ++h) {
      nv_sleep_until_ns(t0 + h * kPeriodNs);
      nv_ring& cap = rings.attach.cap;
      const uint64_t w = cap.hdr->write_index.load(std::memory_order_acquire);
      std::memcpy(nv_ring_slot_at(&cap, w), input.data() + (h % 1000) * kHop, kHop * sizeof(float));
      cap.hdr->write_index.store(w + 1, std::memory_order_release);
      entered[h] = nv_host_now_ns();
      nv_dsp_notify_input(dsp);
    }
    nv_sleep_until_ns(t0 + (hops + 3) * kPeriodNs);
    done.store(true, std::memory_order_release);
    observer.join();
    driver.join();
    stop.store(true);
    for (auto& t : burners) t.join();
    const bool realtime = nv_dsp_thread_is_realtime(dsp);
    const nv_dsp_stats stats = nv_dsp_get_stats(dsp);
    nv_dsp_stop(dsp);

    std::vector<double> proc, delay;
    uint64_t missed = 0;
    for (uint64_t h = 0; h < hops; ++h) {
      if (published[h] == kNotSeen || published[h] - entered[h] > kPeriodNs / 2) ++missed;
      if (published[h] != kNotSeen) proc.push_back(static_cast<double>(published[h] - entered[h]) / 1000.0);
      if (left[h] != kNotSeen) delay.push_back(static_cast<double>(left[h] - entered[h]) / 1000.0);
    }
    double mean = 0.0;
    for (double v : proc) mean += v;
    double delayMean = 0.0;
    for (double v : delay) delayMean += v;
    state.counters["hops"] = static_cast<double>(hops);
    state.counters["proc_mean_us"] = proc.empty() ? 0.0 : mean / static_cast<double>(proc.size());
    state.counters["proc_p99_us"] = nv::bench::percentile(proc, 0.99);
    state.counters["proc_max_us"] = proc.empty() ? 0.0 : *std::max_element(proc.begin(), proc.end());
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["overruns"] = static_cast<double>(overruns);
    state.counters["empty_cycles"] = static_cast<double>(emptyCycles);
    state.counters["capture_skips"] = static_cast<double>(stats.overrun_skips);
    state.counters["active_hops"] = static_cast<double>(stats.active_hops);
    state.counters["delay_mean_us"] = delay.empty() ? 0.0 : delayMean / static_cast<double>(delay.size());
    state.counters["delay_p99_us"] = nv::bench::percentile(delay, 0.99);
    state.counters["delay_max_us"] = delay.empty() ? 0.0 : *std::max_element(delay.begin(), delay.end());
    state.counters["realtime"] = realtime ? 1.0 : 0.0;
  }
  nv_offline_model_close(&model);
}

const bool kRegistered = [] {
  const std::pair<const char*, Load> runs[] = {{"PacedHops/idle", Load::kNone},
                                               {"PacedHops/other_cores_loaded", Load::kNormal},
                                               {"PacedHops/other_cores_loaded_realtime", Load::kRealtime}};
  for (const auto& [name, load] : runs) {
    benchmark::RegisterBenchmark(name, [load](benchmark::State& s) { runPaced(s, load); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
