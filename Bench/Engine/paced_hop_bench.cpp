// What one hop costs the DSP thread as it really runs: the built-in model's hop (analysis, model,
// synthesis) timed back to back with warm caches, then paced every 10 ms on absolute deadlines at
// the real-time policy as the live thread runs it (caches cold again each time), the first model
// hop after a load on its own, the model's warm-up at load, the spectral transform pair alone, and
// the calls each paced hop makes into the process's allocator on the DSP thread (allocations and
// frees, the runtime's own included). The program has the daemon's replaced operator new, so the
// model's Run takes its objects from the DSP thread's heap (Engine/rt_heap.h) as in the daemon.
//
// A tool, never run by ctest: prints one table, the policy the paced hops really ran under, the
// heap's pool figures and the paced hop that made the most allocator calls, and exits 1 ("FAIL")
// when any paced hop (all after warm-up: steady state) made one. NUVRO_BENCH_HOPS sets the paced
// hop count (default 1000, ten seconds); NUVRO_BENCH_TRACE=1 records the call stack of every
// counted call and prints those of the busiest hop (the paced times then include the stack walks).
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Engine/model_pipeline.h"
#include "Engine/inference.h"
#include "Engine/offline_denoise.h"
#include "Engine/rt_heap.h"
#include "Platform/Host/rt_thread.h"
#include "bench_figures.h"
#include "malloc_count.h"
#include "model_choice.h"

namespace {

constexpr uint32_t kHop = kNvOfflineHop;
constexpr uint64_t kPeriodNs = 10000000;
// Stacks kept per traced hop: a hop whose Run missed the pool entirely makes under 200 calls.
constexpr size_t kTracedCallsPerHop = 4096;

struct Summary {
  double mean = 0, p99 = 0, max = 0;
};

Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  s.p99 = nv::bench::percentile(v, 0.99);
  s.max = *std::max_element(v.begin(), v.end());
  return s;
}

double nowUs() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void row(const char* name, const Summary& s, const char* unit) {
  std::printf("| %-34s | %10.1f | %10.1f | %10.1f | %-5s |\n", name, s.mean, s.p99, s.max, unit);
}

struct Model {
  nv_offline_model m{};
  std::vector<float> input;
  size_t position = 0;
  bool ok = false;

  explicit Model(const nv_model_preflight& pf) {
    std::memset(static_cast<void*>(&m), 0, sizeof(m));
    ok = nv_offline_model_open(&pf, 12.0f, nullptr, &m, nullptr) == 0;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    input.resize(kHop * 500);
    for (float& v : input) v = d(rng);
  }
  ~Model() { nv_offline_model_close(&m); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const float* next() {
    const float* hop = input.data() + position;
    position = (position + kHop) % input.size();
    return hop;
  }
  void hop(float* out) {
    nv_dsp_process_hop(next(), out, kHop, kNvOfflineRate, &m.config, nullptr);
  }
};

void sleepUntil(uint64_t deadlineNs) {
  timespec ts{static_cast<time_t>(deadlineNs / 1000000000),
              static_cast<long>(deadlineNs % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
}

// The scheduling policy the calling thread runs under now, as the paced rows name it.
std::string policyName() {
  int kind = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &kind, &param) != 0) return "policy unknown";
  switch (kind) {
    case SCHED_FIFO:
      return "SCHED_FIFO " + std::to_string(param.sched_priority);
    case SCHED_RR:
      return "SCHED_RR " + std::to_string(param.sched_priority);
    case SCHED_OTHER:
      return "SCHED_OTHER";
    default:
      return "policy " + std::to_string(kind);
  }
}

}  // namespace

int main() {
  nv_inference_prepare_process();
  nv_model_preflight pf{};
  std::string error;
  if (!nv::denoise::preflightFromManager(std::nullopt, &pf, &error)) {
    std::fprintf(stderr, "FAIL: the built-in model is not available: %s\n", error.c_str());
    return 1;
  }
  float out[kHop];

  // Loads: the warm-up at load, then the first hop that reaches the model.
  std::vector<double> warmupMs, firstHop;
  for (int load = 0; load < 10; ++load) {
    // Loaded (and warmed up) on a control thread, run on this one, as the daemon does.
    std::unique_ptr<Model> loaded;
    std::thread([&] { loaded = std::make_unique<Model>(pf); }).join();
    Model& model = *loaded;
    if (!model.ok) {
      std::fprintf(stderr, "FAIL: the built-in model did not open\n");
      return 1;
    }
    warmupMs.push_back(model.m.warmup_ms);
    // The pre-roll hops run the model before its output is used: the first hop that calls
    // it is the one that pays for the runtime's first Run.
    for (int i = 0; i < 64; ++i) {
      const double start = nowUs();
      model.hop(out);
      const double took = nowUs() - start;
      if (nv_inference_get_stats(model.m.engine).calls > 0) {
        firstHop.push_back(took);
        break;
      }
    }
  }

  // The warm-up alone, in microseconds (warmup_ms rounds it down to whole milliseconds).
  std::vector<double> warmupUs;
  for (int load = 0; load < 10; ++load) {
    nv_inference* engine = nv_inference_load(&pf.manifest, pf.onnx_realpath);
    const double start = nowUs();
    nv_inference_warmup(engine);
    warmupUs.push_back(nowUs() - start);
    nv_inference_unload(engine);
  }

  Model model(pf);
  if (!model.ok) return 1;
  for (int i = 0; i < 20; ++i) model.hop(out);  // past the pre-roll and the first run

  // The spectral transform pair of one 960-sample frame, as the pipeline runs it.
  std::vector<double> stft;
  {
    nv_model_pipeline& p = model.m.pipeline;
    std::vector<float> re(kNvStftMaxBins), im(kNvStftMaxBins), hop(kHop);
    for (int i = 0; i < 5000; ++i) {
      const float* in = model.next();
      const double start = nowUs();
      nv_model_pipeline_process_hop(&p, in, re.data(), im.data());
      nv_model_pipeline_synthesize_hop(&p, re.data(), im.data(), hop.data());
      stft.push_back(nowUs() - start);
    }
  }

  std::vector<double> backToBack;
  for (int i = 0; i < 2000; ++i) {
    const double start = nowUs();
    model.hop(out);
    backToBack.push_back(nowUs() - start);
  }

  const nv_rt_policy policy{kPeriodNs, kPeriodNs / 2, kPeriodNs, true};
  const bool askedRealtime = nv_thread_set_time_constraint(&policy) == 0;
  const std::string ranUnder = policyName();
  const uint64_t hops = nv::bench::envCount("NUVRO_BENCH_HOPS", 1000);
  std::vector<double> paced, allocatorCalls;
  paced.reserve(hops);
  allocatorCalls.reserve(hops);
  // The busiest hop and, when tracing, its stacks. Traces are taken whole before the loop:
  // recording allocates nothing.
  const bool trace = std::getenv("NUVRO_BENCH_TRACE") != nullptr;
  const size_t traced = trace ? kTracedCallsPerHop : 0;
  nv::bench::HeapTrace hopTrace(traced), busiestTrace(traced), none(0);
  uint64_t busiestHop = 0, busiestCalls = 0, hopsWithCalls = 0, totalCalls = 0;
  uint64_t deadline = monotonicNs() + kPeriodNs;
  for (uint64_t i = 0; i < hops; ++i) {
    sleepUntil(deadline);
    deadline += kPeriodNs;
    const double start = nowUs();
    uint64_t calls = 0;
    {
      nv::bench::MallocCount count(trace ? &hopTrace : nullptr);
      model.hop(out);
      calls = count.calls();
    }
    paced.push_back(nowUs() - start);
    allocatorCalls.push_back(static_cast<double>(calls));
    totalCalls += calls;
    if (calls > 0) ++hopsWithCalls;
    if (calls > busiestCalls) {
      busiestCalls = calls;
      busiestHop = i;
      if (trace) busiestTrace = hopTrace;
    }
    if (trace) hopTrace.clear();
  }
  const std::string ranUnderAfter = policyName();

  std::printf("| %-34s | %10s | %10s | %10s | %-5s |\n", "built-in model, one hop", "mean", "p99",
              "max", "unit");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str(), std::string(12, '-').c_str(),
              std::string(7, '-').c_str());
  row("hop, back to back", summarize(backToBack), "us");
  row(("hop, paced 10 ms (" + ranUnder + ")").c_str(), summarize(paced), "us");
  row("first model hop after a load", summarize(firstHop), "us");
  row("warm-up at load", summarize(warmupUs), "us");
  row("warm-up at load (warmup_ms)", summarize(warmupMs), "ms");
  row("STFT analysis + synthesis (960)", summarize(stft), "us");
  row("allocator calls per paced hop", summarize(allocatorCalls), "calls");
  std::printf("paced hops ran under %s%s (real-time policy %s)\n", ranUnder.c_str(),
              ranUnderAfter == ranUnder ? "" : (", then " + ranUnderAfter).c_str(),
              askedRealtime ? "granted" : "refused");
  const nv_rt_heap_stats heap = nv_rt_heap_get_stats();
  std::printf(
      "DSP heap: %llu of %llu pool blocks in use at most, %llu served, %llu requests overflowed "
      "to the process's allocator\n",
      static_cast<unsigned long long>(heap.pool.peak_in_use),
      static_cast<unsigned long long>(heap.capacity),
      static_cast<unsigned long long>(heap.pool.allocations),
      static_cast<unsigned long long>(heap.overflows));
  std::printf(
      "busiest paced hop: #%llu, %.2f s in, %llu allocator calls; %llu of %llu hops made any, "
      "%llu calls in all%s\n",
      static_cast<unsigned long long>(busiestHop),
      static_cast<double>(busiestHop) * 1e-9 * kPeriodNs,
      static_cast<unsigned long long>(busiestCalls),
      static_cast<unsigned long long>(hopsWithCalls), static_cast<unsigned long long>(hops),
      static_cast<unsigned long long>(totalCalls),
      trace ? " (traced: times include the stack walks)" : "");
  if (trace && busiestCalls > 0) nv::bench::printUnmatchedStacks(busiestTrace, none, stdout);
  if (totalCalls > 0) {
    std::printf(
        "FAIL: steady paced hops made %llu calls into the process's allocator on the DSP thread "
        "(%llu of %llu hops); there must be none (NUVRO_BENCH_TRACE=1 shows who made them)\n",
        static_cast<unsigned long long>(totalCalls),
        static_cast<unsigned long long>(hopsWithCalls), static_cast<unsigned long long>(hops));
    return 1;
  }
  return 0;
}
