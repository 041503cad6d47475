// Shrinking: variables that have sat at a bound for long leave the active
// problem; before a loop may stop they come back, their scores are brought
// up to date and every variable is checked.
//
// With a non-linear kernel the scores of removed variables are restored from
// snapshots of the dual values taken at each shrinking step; with the linear
// kernel they are recomputed through one dense weight vector from the change
// since the last reactivation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/model.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"
#include "optimizer/kernel_cache.h"

namespace korvan {

struct shrink_state {
  std::vector<int32_t> active;     // 1 = in the active problem
  std::vector<int32_t> shrunk_at;  // snapshot taken when a removed variable left
  int32_t snapshot_count = 0;
  // Snapshot t holds the dual values at the t-th shrinking step, or is null
  // once released. Entries are added as snapshots are taken.
  std::vector<std::unique_ptr<double[]>> alpha_snapshots;
  int32_t snapshot_capacity = 0;
  std::vector<double> alpha_at_reactivation;   // linear kernel
  std::vector<double> scores_at_reactivation;  // linear kernel
};

constexpr int32_t default_snapshot_capacity = 50000;

void init_shrink_state(shrink_state* state, int32_t n, int32_t capacity);
// Releases everything, every snapshot that is still held included.
void shrink_state_cleanup(shrink_state* state);

// Removes the active variables settled for more than iter_to_shrink
// iterations, when there are at least `minimum` of them; returns the new
// number of active variables and rebuilds `active_list`.
int32_t shrink_problem(learning_parms* lp, shrink_state* state, const kernel_parms* kp,
                       int32_t* active_list, const int32_t* last_unsettled, int32_t iteration,
                       int32_t n, int32_t minimum, const double* a, const int32_t* inconsistent);

// Brings the scores of removed variables up to date, sets *maxdiff to the
// largest violation over all variables and makes active again every variable
// that may still move. `scratch` holds n + 11 ints.
void reactivate_inactive_examples(const int32_t* signs, const double* a, shrink_state* state,
                                  double* scores, const double* rhs, int32_t n, learning_parms* lp,
                                  const int32_t* inconsistent, document** docs, kernel_parms* kp,
                                  kernel_cache* cache, const model* m, double* row_buffer,
                                  double* weight_buffer, int32_t* scratch, double* maxdiff);

}  // namespace korvan
