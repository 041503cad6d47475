#include "api/pair_counts.h"

#include <cmath>
#include <limits>

namespace korvan {

double lowest_target(const double* targets, int n) {
  double lowest = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < n; ++i) {
    const double t = targets[i];
    if (!std::isnan(t) && (std::isnan(lowest) || t < lowest)) lowest = t;
  }
  return lowest;
}

pair_counts count_pairs(const double* targets, const double* scores, int n) {
  pair_counts c;
  for_each_pair(targets, n, [&](int i, int j) {
    c.pairs += 1;
    if (scores[j] >= scores[i]) c.swapped += 1;
  });
  return c;
}

}  // namespace korvan
