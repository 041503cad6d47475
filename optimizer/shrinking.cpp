#include "optimizer/shrinking.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/fatal.h"
#include "common/globals.h"
#include "common/run_context.h"
#include "optimizer/subproblem.h"

namespace korvan {

void init_shrink_state(shrink_state* state, int32_t n, int32_t capacity) {
  const auto entries = static_cast<std::size_t>(n < 0 ? 0 : n);
  state->active.assign(entries, 1);
  state->shrunk_at.assign(entries, 0);
  state->snapshot_count = 0;
  state->alpha_snapshots.clear();
  // Room for every snapshot the loop may take, so that shrinking never grows it.
  state->alpha_snapshots.reserve(static_cast<std::size_t>(capacity < 0 ? 0 : capacity));
  state->snapshot_capacity = capacity;
  state->alpha_at_reactivation.assign(entries, 0.0);
  state->scores_at_reactivation.assign(entries, 0.0);
}

void shrink_state_cleanup(shrink_state* state) { *state = shrink_state{}; }

int32_t shrink_problem(learning_parms* lp, shrink_state* state, const kernel_parms* kp,
                       int32_t* active_list, const int32_t* last_unsettled, int32_t iteration,
                       int32_t n, int32_t minimum, const double* a, const int32_t* inconsistent) {
  auto settled = [&](int32_t i) {
    return static_cast<int64_t>(iteration) - last_unsettled[i] > lp->iter_to_shrink || inconsistent[i];
  };
  int32_t candidates = 0;
  int32_t active = 0;
  for (const int32_t* p = active_list; *p >= 0; ++p) {
    ++active;
    if (settled(*p)) ++candidates;
  }
  if (candidates < minimum || state->snapshot_count >= state->snapshot_capacity) return active;
  if (verbosity >= 2) {
    trace_printf(" Shrinking...");
    trace_flush();
  }
  const bool linear = kp->kernel_type == LINEAR;
  if (!linear) {
    // The scores of the variables removed now stay exact as of this copy.
    auto snapshot = my_malloc<double>(static_cast<std::size_t>(n));
    std::copy(a, a + n, snapshot.get());
    state->alpha_snapshots.push_back(std::move(snapshot));
  }
  for (const int32_t* p = active_list; *p >= 0; ++p) {
    if (settled(*p)) {
      state->active[static_cast<std::size_t>(*p)] = 0;
      state->shrunk_at[static_cast<std::size_t>(*p)] = state->snapshot_count;
    }
  }
  active = compute_index(state->active.data(), n, active_list);
  ++state->snapshot_count;
  if (linear) state->snapshot_count = 0;
  if (verbosity >= 2) {
    trace_printf("done.\n");
    trace_printf(" Number of inactive variables = %ld\n", static_cast<long>(n - active));
  }
  return active;
}

namespace {

// Linear kernel: the weight change since the last reactivation, applied to
// every removed variable's score from that point.
void refresh_removed_scores_linear(const int32_t* signs, const double* a, shrink_state* state, double* scores,
                                   int32_t n, document** docs, double* weight_buffer) {
  double* alpha_then = state->alpha_at_reactivation.data();
  double* scores_then = state->scores_at_reactivation.data();
  for (int32_t i = 0; i < n; ++i) {
    if (a[i] != alpha_then[i]) {
      add_document_ns(weight_buffer, docs[i], signs[i] * (a[i] - alpha_then[i]));
      alpha_then[i] = a[i];
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    if (!state->active[static_cast<std::size_t>(i)] && docs[i]->vectors) {
      double score = scores_then[i];
      accumulate_document_ns(&score, weight_buffer, docs[i]);
      scores[i] = score;
    }
    scores_then[i] = scores[i];
  }
  for (int32_t i = 0; i < n; ++i) clear_document_ns(weight_buffer, docs[i]);
}

// Non-linear kernel: for each snapshot still held, newest first, the change
// since that snapshot of every variable that moved, over the variables
// removed at it.
void refresh_removed_scores_kernel(const int32_t* signs, const double* a, shrink_state* state, double* scores,
                                   int32_t n, document** docs, kernel_parms* kp, kernel_cache* cache,
                                   double* row_buffer, int32_t* removed) {
  for (int32_t t = state->snapshot_count - 1; t >= 0; --t) {
    if (static_cast<std::size_t>(t) >= state->alpha_snapshots.size() || !state->alpha_snapshots[static_cast<std::size_t>(t)]) break;
    if (verbosity >= 2) {
      trace_printf("%ld..", static_cast<long>(t));
      trace_flush();
    }
    const double* then = state->alpha_snapshots[static_cast<std::size_t>(t)].get();
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
      const auto s = static_cast<std::size_t>(i);
      if (!state->active[s] && state->shrunk_at[s] == t) removed[count++] = i;
    }
    removed[count] = -1;
    if (count == 0) continue;
    for (int32_t i = 0; i < n; ++i) {
      if (!(a[i] != then[i])) continue;  // a value that is not a number counts as changed
      get_kernel_row(cache, docs, i, n, removed, row_buffer, kp);
      const double y = signs[i];
      for (const int32_t* p = removed; *p >= 0; ++p) {
        const double k = row_buffer[*p];
        scores[*p] += y * (a[i] * k - then[i] * k);
      }
    }
  }
}

}  // namespace

void reactivate_inactive_examples(const int32_t* signs, const double* a, shrink_state* state,
                                  double* scores, const double* rhs, int32_t n, learning_parms* lp,
                                  const int32_t* inconsistent, document** docs, kernel_parms* kp,
                                  kernel_cache* cache, const model* m, double* row_buffer,
                                  double* weight_buffer, int32_t* scratch, double* maxdiff) {
  const bool linear = kp->kernel_type == LINEAR;
  if (linear) {
    refresh_removed_scores_linear(signs, a, state, scores, n, docs, weight_buffer);
  } else {
    refresh_removed_scores_kernel(signs, a, state, scores, n, docs, kp, cache, row_buffer, scratch);
  }

  const double eps = lp->alpha_epsilon;
  const double t = lp->tube_width;
  const double shrink = lp->shrink_epsilon;
  double largest = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::size_t>(i);
    state->shrunk_at[s] = state->snapshot_count - 1;
    if (inconsistent[i]) continue;
    const double dist = (scores[i] - m->threshold) * signs[i];
    if (!std::isfinite(dist) || !std::isfinite(a[i]) || !std::isfinite(rhs[i]) || !std::isfinite(lp->upper_bounds[s]))
      non_finite_value("A score, right-hand side, bound or dual value");
    const double target = -(t - signs[i] * rhs[i]);
    const double e = lp->upper_bounds[s] - eps;
    if (a[i] > eps && dist > target) {
      if (dist - target > largest) largest = dist - target;
    } else if (a[i] < e && dist < target) {
      if (target - dist > largest) largest = target - dist;
    }
    if ((a[i] > eps && a[i] < e) || (a[i] <= eps && dist < target + shrink) ||
        (a[i] >= e && dist > target - shrink) || lp->shared_slack) {
      state->active[s] = 1;
    }
  }
  *maxdiff = largest;

  if (!linear && state->snapshot_count > 0) {
    // Only the newest snapshot is kept, and it now equals the current values.
    const auto newest = static_cast<std::size_t>(state->snapshot_count - 1);
    if (state->alpha_snapshots.size() <= newest) state->alpha_snapshots.resize(newest + 1);
    if (!state->alpha_snapshots[newest]) state->alpha_snapshots[newest] = my_malloc<double>(static_cast<std::size_t>(n));
    std::copy(a, a + n, state->alpha_snapshots[newest].get());
    for (int32_t t2 = state->snapshot_count - 2; t2 >= 0 && state->alpha_snapshots[static_cast<std::size_t>(t2)]; --t2)
      state->alpha_snapshots[static_cast<std::size_t>(t2)].reset();
  }
}

}  // namespace korvan
