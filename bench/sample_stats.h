// Latency samples of the end-to-end benchmark and the figures drawn from
// them. Plain values; not thread-safe (each client thread fills its own).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korvelin::bench {

struct Summary {
  std::size_t count = 0;
  double median_us = 0;
  double p99_us = 0;
  double max_us = 0;
};

// Nearest-rank percentile `p` (0..100) of sorted samples.
inline double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()));
  if (rank >= sorted.size()) rank = sorted.size() - 1;
  return sorted[rank];
}

inline Summary Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  Summary s;
  s.count = samples.size();
  if (samples.empty()) return s;
  s.median_us = Percentile(samples, 50);
  s.p99_us = Percentile(samples, 99);
  s.max_us = samples.back();
  return s;
}

}  // namespace korvelin::bench
