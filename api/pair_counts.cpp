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
  // Whole counts, added without a branch: whether a pair is swapped follows
  // no pattern a processor could predict. Adding 1.0 to a double is exact up
  // to 2^53, so the totals are those of adding doubles.
  long pairs = 0, swapped = 0;
  bool finite = true;
  for (int i = 0; i < n; ++i) finite &= std::isfinite(scores[i]);
  if (finite) {
    for_each_pair(targets, n, [&](int i, int j) {
      ++pairs;
      swapped += scores[j] >= scores[i];
    });
  } else {
    // A score that is not a number (a kernel that overflowed) orders
    // nothing: every pair it takes part in counts as swapped, so that such a
    // ranking is never counted as correct.
    for_each_pair(targets, n, [&](int i, int j) {
      ++pairs;
      swapped += !(std::isfinite(scores[i]) && std::isfinite(scores[j]) && scores[i] > scores[j]);
    });
  }
  pair_counts c;
  c.pairs = static_cast<double>(pairs);
  c.swapped = static_cast<double>(swapped);
  return c;
}

}  // namespace korvan
