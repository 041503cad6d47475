// The decomposition optimizer's entry: one working-set dual QP
//
//   minimise  ½ Σ_i Σ_j a_i a_j y_i y_j K(x_i, x_j) − Σ_i a_i c_i
//   subject to 0 ≤ a_i ≤ U_i = c_bound · cost_ratio · cost_i and, with
//   shared_slack, Σ a over each slack id ≤ c_bound,
//
// solved by working-set decomposition with shrinking and an optional
// kernel-row cache. The model it fills borrows the caller's documents.
#pragma once

#include <cstdint>

#include "common/model.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"
#include "optimizer/kernel_cache.h"
#include "solver/qp_solver_state.h"

namespace korvan {

// What a call adapted, for the caller to carry into its next call if it
// wants: the call works on a copy of the request.
struct optimizer_outcome {
  double c_bound;          // the C it used: its default 1/r² when asked with 0
  double kt_epsilon;       // the tolerance it ended with (relaxed by the solver after failures)
  int32_t max_qp_size;     // as the solver left it (lowered to the feature count, or after not-a-number)
  int32_t new_vars_in_qp;  // as the call bounded it by max_qp_size
};

// Solves the QP over documents[0..n-1] with right-hand sides rhs. `alpha`,
// when not null, is the starting point (clipped to the bounds in place) and
// receives the solution. `cache` (or null) belongs to the caller. The model,
// allocated by the caller, is filled. `request` (C, bounds, tolerances,
// subproblem size, shared slacks, the alpha file) and `kernel` (the kernel
// the call evaluates: type 5 reads the Gram matrix it points to) are only
// read; the call keeps its own working copy of them. `solver` is the inner
// solver's state of the training that makes the call, which adapts over the
// calls of one training; without one the call starts from a fresh state.
optimizer_outcome svm_learn_optimization(document** documents, const double* rhs, int32_t n,
                                         int32_t feature_count, const learning_parms& request,
                                         const kernel_parms& kernel, kernel_cache* cache, model* m, double* alpha,
                                         qp_solver_state* solver = nullptr);

// Mean kernel distance of the documents from the origin (not a number for n = 0).
double estimate_r_delta_average(document** documents, int32_t n, kernel_parms* kp);
// Largest kernel distance of a support vector from the origin.
double estimate_sphere(model* m);

}  // namespace korvan
