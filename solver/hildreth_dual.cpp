#include "solver/hildreth_dual.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "common/fatal.h"
#include "solver/active_set.h"

namespace korvan {
namespace {

// Interior points this close to a bound count as lying on it.
constexpr double bound_slack = 1e-15;
// Largest violation of the equality a solution may keep.
constexpr double equality_tolerance = 1e-5;
// Growth limits of the sweep budget (multiples of max_iterations / 5).
constexpr long goal_budget_steps = 50000;
constexpr long plain_budget_steps = 5;

// The multiplier rows of the equality, when there is one, sit after the
// 2n bound rows.
struct dual_shape {
  long n;
  long m;
  long k;  // number of dual variables
};

void fill_dual_problem(const dual_shape& s, const double* q, const double* y, double e,
                       const double* l, const double* u, const double* Hinv, double* D,
                       double* d) {
  const long n = s.n;
  const long k = s.k;
  for (long i = 0; i < n; ++i) {
    const double* hrow = Hinv + i * n;
    double* upper_row = D + i * k;
    double* lower_row = D + (n + i) * k;
    for (long j = 0; j < n; ++j) {
      const double h = hrow[j];
      upper_row[j] = h;
      upper_row[n + j] = -h;
      lower_row[j] = -h;
      lower_row[n + j] = h;
    }
  }
  if (s.m == 1) {
    const long eq = 2 * n;
    double t = 0.0;
    for (long i = 0; i < n; ++i) {
      const double* hrow = Hinv + i * n;
      double si = 0.0;
      for (long j = 0; j < n; ++j) {
        si += y[j] * hrow[j];
        t += y[i] * y[j] * hrow[j];
      }
      D[i * k + eq] = si;
      D[eq * k + i] = si;
      D[i * k + eq + 1] = -si;
      D[(eq + 1) * k + i] = -si;
      D[(n + i) * k + eq] = -si;
      D[eq * k + n + i] = -si;
      D[(n + i) * k + eq + 1] = si;
      D[(eq + 1) * k + n + i] = si;
    }
    D[eq * k + eq] = t;
    D[(eq + 1) * k + eq + 1] = t;
    D[eq * k + eq + 1] = -t;
    D[(eq + 1) * k + eq] = -t;
  }

  double w = 0.0;
  for (long i = 0; i < n; ++i) {
    const double* hrow = Hinv + i * n;
    double v = 0.0;
    for (long j = 0; j < n; ++j) v += hrow[j] * q[j];
    d[i] = u[i] + v;
    d[n + i] = -l[i] - v;
    if (s.m == 1) w += y[i] * v;
  }
  if (s.m == 1) {
    d[2 * n] = e + w;
    d[2 * n + 1] = -e - w;
  }
}

// One Gauss-Seidel sweep with projection onto lambda >= 0; returns the
// largest change of a multiplier.
double sweep(long k, const double* D, const double* d, double* lambda, double* lambda_work) {
  double delta = 0.0;
  for (long i = 0; i < k; ++i) {
    const double* row = D + i * k;
    double s = d[i];
    for (long j = 0; j < k; ++j) s += row[j] * lambda_work[j];
    const double dii = row[i];
    double updated = -(s - lambda_work[i] * dii) / dii;
    // Not-a-number stays as it is, so that the trouble reaches the result.
    if (updated < 0.0) updated = 0.0;
    lambda[i] = updated;
    const double change = std::fabs(updated - lambda_work[i]);
    if (change > delta) delta = change;
    lambda_work[i] = updated;
  }
  return delta;
}

// Primal point of the current dual, before any rounding: r is the gradient
// of the Lagrangian without the quadratic term, x = -Hinv r.
void recover_primal(const dual_shape& s, const double* q, const double* y, const double* lambda,
                    const double* Hinv, double* r, double* x) {
  const long n = s.n;
  if (s.m == 1) {
    const double eq = lambda[2 * n] - lambda[2 * n + 1];
    for (long i = 0; i < n; ++i) r[i] = q[i] + lambda[i] - lambda[n + i] + eq * y[i];
  } else {
    for (long i = 0; i < n; ++i) r[i] = q[i] + lambda[i] - lambda[n + i];
  }
  for (long i = 0; i < n; ++i) {
    const double* hrow = Hinv + i * n;
    double v = 0.0;
    for (long j = 0; j < n; ++j) v += hrow[j] * r[j];
    x[i] = -v;
  }
}

// 1 + the i-th component of the Lagrangian's gradient at x for threshold b.
double margin(long n, long i, const double* H, const double* q, double by, const double* x) {
  const double* hrow = H + i * n;
  double dist = 1.0 + q[i] - by;
  for (long j = 0; j < n; ++j) dist += hrow[j] * x[j];
  return dist;
}

// Rounds x onto its bounds where the dual is too coarse to tell, then checks
// the Kuhn-Tucker conditions on the rounded point.
bool round_and_check(const dual_shape& s, double kt_epsilon, const double* H, const double* q,
                     const double* y, double e, const double* l, const double* u,
                     const double* lambda, double* x) {
  const long n = s.n;
  const double b = s.m == 1 ? lambda[2 * n + 1] - lambda[2 * n] : 0.0;
  auto by = [&](long i) { return s.m == 1 ? b * y[i] : 0.0; };

  // A variable that wants to move but sits within the dual's error of a
  // bound widens the rounding tolerance to twice its distance.
  double eps = 1e-20;
  for (long i = 0; i < n; ++i) {
    const double dist = margin(n, i, H, q, by(i), x);
    if (x[i] < u[i] - eps && dist < 1.0 - kt_epsilon) {
      eps = 2.0 * (u[i] - x[i]);
    } else if (x[i] > l[i] + eps && dist > 1.0 + kt_epsilon) {
      eps = 2.0 * (x[i] - l[i]);
    }
  }
  for (long i = 0; i < n; ++i) {
    if (x[i] <= l[i] + eps) {
      x[i] = l[i];
    } else if (x[i] >= u[i] - eps) {
      x[i] = u[i];
    }
  }

  for (long i = 0; i < n; ++i) {
    const double dist = margin(n, i, H, q, by(i), x);
    if ((x[i] < u[i] - bound_slack && dist < 1.0 - kt_epsilon) ||
        (x[i] > l[i] + bound_slack && dist > 1.0 + kt_epsilon)) {
      return false;
    }
  }
  if (s.m == 1) {
    // Within 1e-5, or within the rounding of the sum where its terms are
    // so large (dual values near a C of 1e13) that no point meets 1e-5:
    // each pass would tighten the sweeps' precision for nothing.
    double lhs = 0.0, magnitude = std::fabs(e);
    for (long i = 0; i < n; ++i) {
      lhs += y[i] * x[i];
      magnitude += std::fabs(y[i] * x[i]);
    }
    if (std::fabs(lhs - e) > std::max(equality_tolerance, 16.0 * DBL_EPSILON * magnitude)) return false;
  }
  return true;
}

// The dual iteration stopped short of the check: the active-set finisher
// starts from its point and, when its result passes the same check, that
// result and its multipliers (in the dual's row order) replace the
// iteration's. D and the primal scratch serve as its work area.
bool finish_exactly(const dual_shape& s, double kt_epsilon, const double* H, const double* q, const double* y,
                    double e, const double* l, const double* u, double* x, double* D, double* lambda,
                    double* lambda_work, double* start) {
  const long n = s.n;
  double* work = D;
  if (active_set_work_size(n, s.m) > s.k * s.k) return false;
  std::copy(x, x + n, start);
  double mu = 0.0;
  if (!finish_active_set(static_cast<int32_t>(n), static_cast<int32_t>(s.m), H, q, y, e, l, u, 0.01 * kt_epsilon,
                         start, &mu, work)) {
    return false;
  }
  std::fill(lambda_work, lambda_work + s.k, 0.0);
  for (long i = 0; i < n; ++i) {
    double v = q[i] + (s.m == 1 ? mu * y[i] : 0.0);
    const double* hrow = H + i * n;
    for (long j = 0; j < n; ++j) v += hrow[j] * start[j];
    if (start[i] >= u[i] && v < 0.0) lambda_work[i] = -v;
    if (start[i] <= l[i] && v > 0.0) lambda_work[n + i] = v;
  }
  if (s.m == 1) {
    lambda_work[2 * n] = std::max(mu, 0.0);
    lambda_work[2 * n + 1] = std::max(-mu, 0.0);
  }
  if (!round_and_check(s, kt_epsilon, H, q, y, e, l, u, lambda_work, start)) return false;
  std::copy(start, start + n, x);
  std::copy(lambda_work, lambda_work + s.k, lambda);
  return true;
}

}  // namespace

int solve_dual(int32_t n, int32_t m, double precision, double kt_epsilon, int32_t max_iterations,
               const double* H, const double* q, const double* y, const double* e, const double* l,
               const double* u, double* x, double* D, double* d, const double* Hinv, double* lambda,
               double* lambda_work, double* r, int goal) {
  if (static_cast<uint32_t>(m) > 1) {
    print_perror("SOLVE DUAL: inappropriate number of eq-constrains!", 0);
    // The arguments can describe at most one equality (y has n entries, e
    // one), so go on with the nearer meaningful count.
    m = m < 0 ? 0 : 1;
  }
  const dual_shape s{n, m, 2 * (static_cast<long>(n) + m)};
  const double rhs = m == 1 ? *e : 0.0;

  std::fill(lambda, lambda + s.k, 0.0);
  std::fill(lambda_work, lambda_work + s.k, 0.0);
  fill_dual_problem(s, q, y, rhs, l, u, Hinv, D, d);

  // Budget in counts; a failed check tightens the precision and may extend
  // the budget by another fifth of max_iterations (far more often with goal).
  // Kept in 64 bits: with goal the budget reaches 50000 times a fifth of a
  // maxiter that itself grows for the whole run.
  const long fifth = max_iterations / 5;
  long steps = 1;
  long count = 0;
  double p = precision;
  double delta = 999999.0;
  bool optimal = false;

  if (fifth > 0) {
    for (;;) {
      ++count;
      while (delta > p && count < fifth * steps) {
        ++count;
        delta = sweep(s.k, D, d, lambda, lambda_work);
      }
      recover_primal(s, q, y, lambda, Hinv, r, x);
      for (long i = 0; i < n; ++i) {
        if (x[i] <= l[i]) {
          x[i] = l[i];
        } else if (x[i] >= u[i]) {
          x[i] = u[i];
        }
      }
      if (round_and_check(s, kt_epsilon, H, q, y, rhs, l, u, lambda, x)) {
        optimal = true;
        break;
      }
      // With goal the budget grows only while the sweeps still reach the
      // precision asked of them: a pass that ran out of sweeps first has
      // stopped converging at a useful rate (the dual of a nearly singular H
      // converges in proportion to its conditioning), and the finisher below
      // is exact at the cost of a few eliminations.
      const bool converging = delta <= p;
      p /= 10.0;
      if ((steps < goal_budget_steps && goal == 1 && converging) || steps < plain_budget_steps) ++steps;
      if (delta <= 0.0 || fifth * steps <= count) break;
    }
  }

  if (!optimal && n > 0) {
    optimal = finish_exactly(s, kt_epsilon, H, q, y, rhs, l, u, x, D, lambda, lambda_work, r);
  } else if (optimal && m == 1 && n > 0) {
    // The check accepts the equality within 1e-5. The callers keep a slack
    // set's sum fixed by it, and where the set's members have large
    // gradients that residual is worth more than the step gained: the
    // caller's repair of the sum then loses ground. The finisher meets the
    // equality exactly, at the cost of a few eliminations.
    finish_exactly(s, kt_epsilon, H, q, y, rhs, l, u, x, D, lambda, lambda_work, r);
  }

  if (!optimal) {
    // The rounding above may have pushed variables onto bounds on a wrong
    // guess; hand back the dual's own point, rounded only at the last digit.
    recover_primal(s, q, y, lambda, Hinv, r, x);
    for (long i = 0; i < n; ++i) {
      if (x[i] <= l[i] + bound_slack) {
        x[i] = l[i];
      } else if (x[i] >= u[i] - bound_slack) {
        x[i] = u[i];
      }
    }
  }

  double sum = 0.0;
  for (long i = 0; i < n; ++i) sum += x[i];
  if (m == 1) {
    const double above = lambda[2 * s.n];
    const double below = lambda[2 * s.n + 1];
    std::copy_backward(lambda, lambda + 2 * s.n, lambda + 2 * s.n + 2);
    lambda[0] = above;
    lambda[1] = below;
    sum += lambda[0] + lambda[1];
  }
  if (std::isnan(sum)) return RESULT_NAN;
  if (optimal) return RESULT_OPTIMAL;
  if (delta != 0.0) return RESULT_ITERATION_LIMIT;
  return RESULT_DUAL_CONVERGED;
}

}  // namespace korvan
