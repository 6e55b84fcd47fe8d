// Small figures shared by the benchmark tools: a count from the environment and percentiles.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace nv::bench {

// The positive integer in the environment variable `name`, else `fallback`.
inline uint64_t envCount(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  const long long v = text != nullptr ? std::atoll(text) : 0;
  return v > 0 ? static_cast<uint64_t>(v) : fallback;
}

// The nearest-rank p-quantile (p in (0, 1]); 0 for no values.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

}  // namespace nv::bench
