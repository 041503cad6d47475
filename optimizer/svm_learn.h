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

// Solves the QP over documents[0..n-1] with right-hand sides rhs. `alpha`,
// when not null, is the starting point (clipped to the bounds in place) and
// receives the solution. `cache` (or null) belongs to the caller. The model,
// allocated by the caller, is filled; learning_parms is partly rewritten
// (c_bound's default, use_threshold, tube_width, kt_epsilon, shrink_epsilon,
// feature_count; upper_bounds is released at the end). `solver` is the inner
// solver's state of the training that makes the call, which adapts over the
// calls of one training; without one the call starts from a fresh state.
void svm_learn_optimization(document** documents, const double* rhs, int32_t n, int32_t feature_count,
                            learning_parms* lp, kernel_parms* kp, kernel_cache* cache, model* m,
                            double* alpha, qp_solver_state* solver = nullptr);

// Mean kernel distance of the documents from the origin (not a number for n = 0).
double estimate_r_delta_average(document** documents, int32_t n, kernel_parms* kp);
// Largest kernel distance of a support vector from the origin.
double estimate_sphere(model* m);

}  // namespace korvan
