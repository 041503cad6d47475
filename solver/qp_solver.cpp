#include "solver/qp_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/globals.h"
#include "common/run_context.h"
#include "solver/active_set.h"
#include "solver/hildreth_despo.h"
#include "solver/small_matrix.h"

namespace korvan {
namespace {

// Every this many calls a small round runs even after a clean solve.
constexpr int32_t forced_small_round_period = 31;
// Failures tolerated before the caller's tolerance is relaxed.
constexpr int32_t violations_before_relaxing = 50;

void print_row(const qp_problem& qp, long i) {
  const long n = qp.size;
  trace_printf("%f: ", qp.linear[i]);
  for (long j = 0; j < n; ++j) trace_printf("%f ", qp.hessian[i * n + j]);
}

void print_problem(const qp_problem& qp) {
  const long n = qp.size;
  trace_printf("\n\n");
  for (long i = 0; i < n; ++i) {
    print_row(qp, i);
    trace_printf(": a=%.10f < %f", qp.x_init[i], qp.upper[i]);
    trace_printf(": y=%f\n", qp.eq_coef[i]);
  }
  if (qp.eq_count != 0 && n > 0) {
    trace_printf("EQ: %f*x0", qp.eq_coef[0]);
    for (long i = 1; i < n; ++i) trace_printf(" + %f*x%ld", qp.eq_coef[i], i);
    trace_printf(" = %f\n\n", -qp.eq_const[0]);
  }
}

void print_solution(const qp_problem& qp, const qp_solver_state& s, double threshold) {
  const long n = qp.size;
  trace_printf("\n\n");
  double eq = qp.eq_const != nullptr ? qp.eq_const[0] : 0.0;
  for (long i = 0; i < n; ++i) {
    eq += s.primal[i] * qp.eq_coef[i];
    print_row(qp, i);
    trace_printf(": a=%.30f", s.primal[i]);
    trace_printf(": nonopti=%ld", static_cast<long>(s.nonoptimal[i]));
    trace_printf(": y=%f\n", qp.eq_coef[i]);
  }
  trace_printf("eq-constraint=%.30f\n", eq);
  trace_printf("b=%f\n", threshold);
  trace_printf(" smallroundcount=%ld ", static_cast<long>(s.smallroundcount));
}

// The dependence test holds a variable whose row the others reproduce, and
// the reduced problem is solved without it. Where the objective falls along
// such a dependent direction (nearly dependent rows under a large bound,
// as at a large C), each solve gains only what the reduced problem's
// rounding lets through, and the caller takes a step per rounding on the
// way to the optimum. The active-set finisher follows such directions to
// their bounds, so it is run over the whole subproblem from the solver's
// point, which it replaces when it ends lower.
void finish_whole_problem(const qp_problem& qp, double kt_epsilon, qp_solver_state& s) {
  const int32_t n = qp.size;
  const int32_t m = qp.eq_count > 0 ? 1 : 0;
  bool held = false;
  for (int32_t i = 0; i < n; ++i) held = held || s.nonoptimal[static_cast<std::size_t>(i)] != 0;
  if (!held) return;
  const long work = active_set_work_size(n, m);
  if (static_cast<long>(s.buffer.size()) < work + n) return;
  double* start = s.buffer.data() + work;
  std::copy(s.primal.data(), s.primal.data() + n, start);
  const double e = m == 1 ? -qp.eq_const[0] : 0.0;
  double mu = 0.0;
  if (!finish_active_set(n, m, qp.hessian, qp.linear, qp.eq_coef, e, qp.lower, qp.upper, 0.01 * kt_epsilon, start,
                         &mu, s.buffer.data(), &s.unresolved)) {
    return;
  }
  if (!(calculate_qp_objective(n, qp.hessian, qp.linear, start) <
        calculate_qp_objective(n, qp.hessian, qp.linear, s.primal.data()))) {
    return;
  }
  std::copy(start, start + n, s.primal.data());
  if (m == 1) {
    s.dual[0] = std::max(mu, 0.0);
    s.dual[1] = std::max(-mu, 0.0);
  }
}

}  // namespace

double* optimize_qp(qp_problem* qp, double* kt_epsilon, int32_t nx, double* threshold,
                    learning_parms* parms, qp_solver_state& s) {
  ++s.roundnumber;

  if (!s.allocated()) {
    s.reserve(std::max(nx, qp->size));
    *threshold = 0.0;
  } else if (qp->size > s.capacity) {
    // Callers only ever shrink their subproblems; should one grow anyway,
    // enlarge the buffers rather than run past them.
    s.reserve(qp->size);
  }

  if (verbosity >= 4) print_problem(*qp);

  const int32_t n = qp->size;
  const int32_t m = qp->eq_count;
  double* primal = s.primal.data();
  double progress = 0.0;

  auto solve = [&](int goal, int smallround) {
    return optimize_hildreth_despo(n, m, s.opt_precision, *kt_epsilon, parms->alpha_epsilon,
                                   s.maxiter, goal, smallround, s.smallroundcount, s.lindep_sensitivity, qp->hessian,
                                   qp->linear, qp->eq_coef, qp->eq_const, qp->lower, qp->upper,
                                   primal, qp->x_init, s.dual.data(), s.nonoptimal.data(),
                                   s.buffer.data(), &progress);
  };

  int result = solve(0, 0);
  if (verbosity >= 3) {
    trace_printf("return(%d)...", result);
    trace_flush();
  }

  // A working set larger than the number of features is linearly dependent.
  if (parms->feature_count < parms->max_qp_size) {
    parms->max_qp_size = std::max(parms->feature_count, 2);
  }

  if (result == RESULT_NAN) {
    s.lindep_sensitivity *= 2;
    if (parms->max_qp_size > 2) --parms->max_qp_size;
    ++s.precision_violations;
  }

  // A progress that is not a number does not force a small round.
  if (result != RESULT_OPTIMAL || s.roundnumber % forced_small_round_period == 0 ||
      progress <= 0) {
    ++s.smallroundcount;
    result = solve(1, 1);
    if (verbosity >= 3) {
      trace_printf("return_srd(%d)...", result);
      trace_flush();
    }
    if (result != RESULT_OPTIMAL && result != RESULT_SINGLE_VARIABLE) {
      ++s.precision_violations;
      if (result == RESULT_ITERATION_LIMIT) s.maxiter += 100;
      if (result == RESULT_NAN) {
        s.lindep_sensitivity *= 2;
        // Nothing usable came out: the variables keep their values.
        std::copy(qp->x_init, qp->x_init + n, primal);
      }
    }
  }

  if (s.finish_dependent && result != RESULT_NAN) finish_whole_problem(*qp, *kt_epsilon, s);

  if (s.precision_violations > violations_before_relaxing) {
    s.precision_violations = 0;
    *kt_epsilon *= 10;
    if (verbosity >= 1) {
      trace_printf("\nWARNING: Relaxing epsilon on KT-Conditions (%f).\n", *kt_epsilon);
    }
  }

  const double multiplier = s.dual[1] - s.dual[0];
  *threshold = (m > 0 && result != RESULT_NAN && !std::isnan(multiplier)) ? multiplier : 0.0;

  if (verbosity >= 4) print_solution(*qp, s, *threshold);
  return primal;
}

bool has_negative_curvature(const qp_problem& qp, double* scratch) {
  const long n = qp.size;
  if (n <= 0) return false;
  const double* H = qp.hessian;
  double largest = 0.0;
  for (long i = 0; i < n; ++i) largest = std::max(largest, std::fabs(H[i * n + i]));
  if (!(largest > 0.0) || !std::isfinite(largest)) return false;
  // A positive semi-definite matrix may show pivots a few roundings of its
  // entries below 0.
  const double tolerance = 1e-5 * largest;
  // Eliminated with the largest remaining diagonal entry as the pivot.
  // Taken in order instead, a pivot that rounding leaves just above the
  // tolerance where it should be 0 (nearly dependent rows, as the
  // constraints at a large C are) spreads its error into every later
  // pivot: a positive semi-definite Hessian of 40 such rows showed one of
  // -1% of its largest entry.
  double* s = scratch;  // the remaining Schur complement, row-major, whole
  std::copy(H, H + n * n, s);
  for (long k = 0; k < n; ++k) {
    long p = k;
    for (long i = k + 1; i < n; ++i)
      if (s[i * n + i] > s[p * n + p]) p = i;
    if (p != k) {
      for (long j = 0; j < n; ++j) std::swap(s[k * n + j], s[p * n + j]);
      for (long i = 0; i < n; ++i) std::swap(s[i * n + k], s[i * n + p]);
    }
    const double d = s[k * n + k];
    if (!(d > tolerance)) {
      // The rest has no pivot above the tolerance. Were it positive
      // semi-definite, no entry of it would lie below -tolerance on the
      // diagonal or beyond the tolerance off it (|s_ij| <= sqrt(s_ii s_jj)).
      for (long i = k; i < n; ++i)
        for (long j = k; j <= i; ++j)
          if (i == j ? s[i * n + i] < -tolerance : std::fabs(s[i * n + j]) > tolerance) return true;
      return false;
    }
    for (long i = k + 1; i < n; ++i) {
      const double l = s[i * n + k] / d;
      if (l == 0.0) continue;
      for (long j = k + 1; j < n; ++j) s[i * n + j] -= l * s[k * n + j];
    }
  }
  return false;
}

}  // namespace korvan
