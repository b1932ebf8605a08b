#pragma once
// The figures the benchmarks that time their own steps report: the median
// of the samples, and the milliseconds since an instant of the steady clock.
#include <algorithm>
#include <chrono>
#include <vector>

namespace kelo::bench {

// The median sample (the upper one of an even count); 0 without samples.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace kelo::bench
