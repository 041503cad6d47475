// Counting the ordered document pairs of a ranking.
//
// A pair (i, j) is one whose target of i is above that of j. Only documents
// above the lowest target can start a pair, so walking just those keeps the
// usual ranking (one relevant document, all others equal) linear in its size
// while visiting the pairs in the same (i, j) order as a full double loop.
#pragma once

namespace korvan {

struct pair_counts {
  double pairs = 0;    // ordered pairs with targets[i] > targets[j]
  double swapped = 0;  // of those, the ones with scores[j] >= scores[i], or a score not finite
};

// Lowest non-NaN target, or NaN when there is none.
double lowest_target(const double* targets, int n);

pair_counts count_pairs(const double* targets, const double* scores, int n);

// Calls visit(i, j) for every ordered pair, i ascending and j ascending within i.
template <class Visit>
void for_each_pair(const double* targets, int n, Visit visit) {
  const double lowest = lowest_target(targets, n);
  for (int i = 0; i < n; ++i) {
    const double ti = targets[i];
    if (!(ti > lowest)) continue;  // nothing lies below it (NaN included)
    for (int j = 0; j < n; ++j)
      if (ti > targets[j]) visit(i, j);
  }
}

}  // namespace korvan
