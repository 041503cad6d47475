#include "optimizer/selection.h"

namespace korvan {

namespace {

// Whether variable i can move in direction s (the sign of the change of a_i
// times y_i): not down from its lower bound, not up from its upper bound.
inline bool can_move(double a, double upper, double eps, double s) {
  return !((a <= 0 + eps && s < 0) || (a >= upper - eps && s > 0));
}

// One pass of either pick: collects the candidates for direction `dir` (-1
// lowers a_i, +1 raises it) with criterion(j), takes the best up to `limit`
// while the total stays below `qp_size`, and returns how many it took.
template <class Criterion>
int32_t pick_pass(int dir, const int32_t* signs, const double* a, const learning_parms* lp,
                  const int32_t* inconsistent, const int32_t* active_list, int32_t* working_set,
                  int32_t& end, double* criteria, int32_t* order, kernel_cache* cache, bool cache_only,
                  int32_t* candidates, int32_t* chosen, int32_t limit, int32_t qp_size, int32_t taken_before,
                  Criterion criterion) {
  const double eps = lp->alpha_epsilon;
  const double* upper = lp->upper_bounds.data();
  int32_t count = 0;
  for (const int32_t* p = active_list; *p >= 0; ++p) {
    const int32_t j = *p;
    if (cache_only && !kernel_cache_check(cache, j)) continue;
    const double s = static_cast<double>(dir) * signs[j];
    if (can_move(a[j], upper[j], eps, s) && chosen[j] == 0 && signs[j] != 0 && inconsistent[j] == 0) {
      criteria[count] = criterion(j);
      candidates[count] = j;
      ++count;
    }
  }
  select_top_n(criteria, count, order, limit);
  int32_t taken = 0;
  for (int32_t k = 0; taken_before + taken < qp_size && taken < limit && k < count; ++k) {
    const int32_t j = candidates[order[k]];
    chosen[j] = 1;
    working_set[end++] = j;
    ++taken;
    kernel_cache_touch(cache, j);
  }
  return taken;
}

int32_t working_set_end(const int32_t* working_set) {
  int32_t end = 0;
  while (working_set[end] >= 0) ++end;
  return end;
}

}  // namespace

int32_t select_next_qp_subproblem_grad(const int32_t* signs, const double* a, const double* scores,
                                       const double* rhs, int32_t /*n*/, int32_t qp_size,
                                       const learning_parms* lp, const int32_t* inconsistent,
                                       const int32_t* active_list, int32_t* working_set,
                                       double* criteria, int32_t* order, kernel_cache* cache,
                                       int cache_only, int32_t* candidates, int32_t* chosen) {
  const int32_t half = qp_size / 2;
  const double t = lp->tube_width;
  const bool only_cached = cache != nullptr && cache_only == 1;
  int32_t end = working_set_end(working_set);
  // The slope of the objective in a_j, seen from each direction.
  auto slope = [&](int32_t j) { return signs[j] * (t - signs[j] * rhs[j] + signs[j] * scores[j]); };
  int32_t added = pick_pass(-1, signs, a, lp, inconsistent, active_list, working_set, end, criteria, order, cache,
                            only_cached, candidates, chosen, half, qp_size, 0, slope);
  added += pick_pass(+1, signs, a, lp, inconsistent, active_list, working_set, end, criteria, order, cache,
                     only_cached, candidates, chosen, half, qp_size, added,
                     [&](int32_t j) { return -slope(j); });
  working_set[end] = -1;
  return added;
}

int32_t select_next_qp_subproblem_rand(const int32_t* signs, const double* a, int32_t n,
                                       int32_t qp_size, const learning_parms* lp,
                                       const int32_t* inconsistent, const int32_t* active_list,
                                       int32_t* working_set, double* criteria, int32_t* order,
                                       kernel_cache* cache, int32_t* candidates, int32_t* chosen,
                                       int32_t iteration) {
  const int32_t half = qp_size / 2;
  int32_t end = working_set_end(working_set);
  auto rotated = [&](int32_t j) {
    return static_cast<double>((static_cast<int64_t>(j) + iteration) % n);
  };
  int32_t added = pick_pass(-1, signs, a, lp, inconsistent, active_list, working_set, end, criteria, order, cache,
                            false, candidates, chosen, half, qp_size, 0, rotated);
  added += pick_pass(+1, signs, a, lp, inconsistent, active_list, working_set, end, criteria, order, cache, false,
                     candidates, chosen, half, qp_size, added, rotated);
  working_set[end] = -1;
  return added;
}

void select_top_n(const double* criteria, int32_t range, int32_t* order, int32_t k) {
  if (k <= 0) return;
  const int32_t first = k < range ? k : range;
  for (int32_t i = 0; i < first; ++i) {
    int32_t j = i;
    while (j > 0 && criteria[order[j - 1]] < criteria[i]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = i;
  }
  for (int32_t i = k; i < range; ++i) {
    if (criteria[i] > criteria[order[k - 1]]) {
      int32_t j = k - 1;
      while (j > 0 && criteria[order[j - 1]] < criteria[i]) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = i;
    }
  }
}

}  // namespace korvan
