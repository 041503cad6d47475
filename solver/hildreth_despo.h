// The pair-preparing solver for one working-set subproblem
//
//   minimise ½ x'Hx + q'x  subject to  l <= x <= u  and (m = 1)  y'x + *c0 = 0.
//
// It picks the most violating pair of variables, may move that pair
// analytically when the two are (anti-)identical, conditions a nearly
// singular pair, freezes linearly dependent variables at their working
// values, solves what is left with the dual iteration and expands the result
// back to all n variables. In a small round only the pair (without equality
// only one of the two, alternating with the parity of the solver state's
// smallroundcount) is optimized.
#pragma once

#include <cstdint>

#include "solver/qp_result.h"

namespace korvan {

// n x n H is row-major and symmetric; q, y, l, u, x0 and x hold n values; m
// is 0 or 1; c0 is read only when m = 1. lambda receives the multipliers of
// the dual iteration (2(n+m) values, see solve_dual), frozen the flags of the
// variables held at their working values (n values), progress the decrease
// f(x0) - f(x). work holds hildreth_despo_work_size(n, m) doubles.
//
// Returns the dual iteration's code, RESULT_OPTIMAL when an analytic pair
// step left nothing to solve, or RESULT_SINGLE_VARIABLE (x = x0, lambda and
// progress untouched) when the equality leaves fewer than two free variables.
// Doubles of work needed for n variables and m equalities.
long hildreth_despo_work_size(long n, long m);

int optimize_hildreth_despo(int32_t n, int32_t m, double precision, double kt_epsilon,
                            double alpha_epsilon, int32_t max_iterations, int goal, int smallround,
                            int32_t smallround_count, double lindep, const double* H, const double* q, const double* y,
                            const double* c0, const double* l, const double* u, double* x,
                            const double* x0, double* lambda, int32_t* frozen, double* work,
                            double* progress);

}  // namespace korvan
