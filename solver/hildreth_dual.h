// Hildreth's method for a small dense strictly convex QP
//
//   minimise ½ x'Hx + q'x  subject to  l <= x <= u  and (m = 1)  y'x = *e
//
// given the inverse of H. Coordinate descent runs on the dual (one
// non-negative multiplier per inequality row: x <= u, -x <= -l and, with the
// equality, y'x <= e and -y'x <= -e), the primal point is recovered from it,
// and a Kuhn-Tucker check decides whether to go on with a tighter dual
// precision.
#pragma once

#include <cstdint>

#include "solver/qp_result.h"

namespace korvan {

// n may be 0; m must be 0 or 1 (anything else is reported and treated as the
// nearer of the two). H, Hinv are n x n row-major; y, l, u, q, x and r hold n
// values; D holds (2(n+m))^2, d, lambda and lambda_work 2(n+m). y and e are
// read only when m = 1.
//
// On return x holds the primal point. With m = 1, lambda[0] and lambda[1] are
// the multipliers of y'x <= e and -y'x <= -e and lambda[2 ..] those of the
// bound rows; with m = 0 lambda holds the bound multipliers only.
//
// goal = 1 lets the sweep budget grow far beyond max_iterations while the
// check fails. Returns RESULT_OPTIMAL, RESULT_DUAL_CONVERGED,
// RESULT_ITERATION_LIMIT or RESULT_NAN. Allocates nothing.
int solve_dual(int32_t n, int32_t m, double precision, double kt_epsilon, int32_t max_iterations,
               const double* H, const double* q, const double* y, const double* e, const double* l,
               const double* u, double* x, double* D, double* d, const double* Hinv, double* lambda,
               double* lambda_work, double* r, int goal);

}  // namespace korvan
