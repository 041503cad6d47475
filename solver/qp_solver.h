// The inner QP solver as the decomposition optimizer sees it: one dense
// working-set subproblem in, the new values of its variables out.
#pragma once

#include <cstdint>

#include "common/parameters.h"
#include "solver/qp_result.h"
#include "solver/qp_solver_state.h"

namespace korvan {

// minimise ½ x'Hx + q'x subject to lower <= x <= upper and, when eq_count is
// 1, eq_coef'x + eq_const[0] = 0. The arrays belong to the caller.
struct qp_problem {
  int32_t size;       // number of variables n
  int32_t eq_count;   // 0 or 1
  double* eq_coef;    // n labels of the working set (read even without equality)
  double* eq_const;   // one value: the contribution of the variables outside
  double* hessian;    // n x n, row-major
  double* linear;     // n
  double* x_init;     // n current values of the working-set variables
  double* lower;      // n
  double* upper;      // n
};

// Solves the subproblem and adapts the solver's settings in `state` (which
// belongs to the training that makes the calls) from the outcome. Returns the solver's solution buffer holding the n new values
// in the order of the subproblem; copy them before the next call.
//
// kt_epsilon is the caller's Kuhn-Tucker tolerance; after many failed
// solves it is multiplied by 10. nx is the largest subproblem the caller
// will ever pass (its max_qp_size); the buffers are sized for it at the
// first call with a fresh state. threshold receives the equality's multiplier (0.0 without
// equality). parms->alpha_epsilon is read; parms->max_qp_size may be lowered
// (to the number of features, and by one after a not-a-number).
double* optimize_qp(qp_problem* qp, double* kt_epsilon, int32_t nx, double* threshold,
                    learning_parms* parms, qp_solver_state& state);

}  // namespace korvan
