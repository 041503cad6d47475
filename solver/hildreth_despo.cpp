#include "solver/hildreth_despo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/globals.h"
#include "common/run_context.h"
#include "solver/hildreth_dual.h"
#include "solver/qp_solver_state.h"
#include "solver/small_matrix.h"

namespace korvan {
namespace {

// Ridge a·y y' (with a·c0·y in the linear term) added when the pair is
// nearly singular: it adds ½a(y'x + c0)², which vanishes on the equality,
// so the solution stays the same while the matrix gains curvature across it.
constexpr double flat_pair_ridge = 0.093274;
constexpr double collinear_pair_ridge = 0.078274;

struct pair {
  long b1 = -1;  // steepest descent along the gradient
  long b2 = -1;  // steepest ascent
  bool found() const { return b1 >= 0; }
};

// The two variables that violate optimality most in opposite directions,
// among those that can still move that way.
pair select_pair(long n, const double* H, const double* q, const double* y, const double* l,
                 const double* u, const double* x0, double alpha_epsilon) {
  pair p;
  double lowest = 0.0;
  double highest = 0.0;
  for (long i = 0; i < n; ++i) {
    const double* hrow = H + i * n;
    double g = q[i];
    for (long j = 0; j < n; ++j) g += hrow[j] * x0[j];
    g *= y[i];
    const bool above_lower = x0[i] > l[i] + alpha_epsilon;
    const bool below_upper = x0[i] < u[i] - alpha_epsilon;
    if ((above_lower || y[i] >= 0) && (below_upper || y[i] <= 0)) {
      if (p.b1 < 0 || g < lowest) {
        p.b1 = i;
        lowest = g;
      }
    }
    if ((above_lower || y[i] <= 0) && (below_upper || y[i] >= 0)) {
      if (p.b2 < 0 || g >= highest) {
        p.b2 = i;
        highest = g;
      }
    }
  }
  if (p.b1 < 0 || p.b2 < 0) p.b1 = p.b2 = std::max(p.b1, p.b2);
  return p;
}

// When the pair's two vectors are identical or opposite, the subproblem is
// flat along the equality in their plane and the inversion would drop one of
// them anyway; moving weight between them first keeps the step. Returns
// whether w was moved.
bool analytic_pair_step(long n, const pair& p, const double* H, const double* q, const double* y,
                        const double* l, const double* u, const double* x0, double* w) {
  const long b1 = p.b1;
  const long b2 = p.b2;
  const double y1 = y[b1];
  const double y2 = y[b2];
  const double H11 = H[b1 * n + b1];
  const double H12 = H[b1 * n + b2];
  const double H22 = H[b2 * n + b2];
  // Partial gradients with every variable outside the pair held at its
  // starting value.
  double p1 = q[b1];
  double p2 = q[b2];
  for (long j = 0; j < n; ++j) {
    if (j == b1 || j == b2) continue;
    p1 += x0[j] * H[j * n + b1];
    p2 += x0[j] * H[j * n + b2];
  }
  const double x1 = x0[b1];
  const double x2 = x0[b2];
  const double l1 = l[b1], u1 = u[b1], l2 = l[b2], u2 = u[b2];
  // The step keeps y1 x1 + y2 x2 as it is, so it runs along the line through
  // the starting point; its target must be the minimiser on that same line.
  // Aiming at the equality's own line instead (they differ when the start is
  // slightly off the equality) would shift the target by the offset.
  const double rest = -(y1 * x1 + y2 * x2);
  // Minimiser of x2 on the line y1 x1 + y2 x2 + rest = 0, i.e.
  // x1 = -(rest + y2 x2) / y1.
  auto line_optimum = [&] {
    const double ratio = y2 / y1;
    return (ratio * p1 - p2 - (H11 * ratio - H12) * rest / y1) /
           (ratio * ratio * H11 + H22 - 2 * H12 * ratio);
  };

  bool moved = false;
  if (H12 == H11 && H12 == H22) {
    if (y1 == y2) {
      if (p2 < p1) {
        const double step = std::min(u2 - x2, x1 - l1);
        w[b1] = x1 - step;
        w[b2] = x2 + step;
      } else {
        const double step = std::min(u1 - x1, x2 - l2);
        w[b1] = x1 + step;
        w[b2] = x2 - step;
      }
      moved = true;
    } else if (H11 > 0 || H22 > 0) {
      double step = line_optimum() - x2;
      step = std::min(step, u2 - x2);
      step = std::max(step, -(x2 - l2));
      step = std::min(step, u1 - x1);
      step = std::max(step, -(x1 - l1));
      w[b1] = x1 + step;
      w[b2] = x2 + step;
      moved = true;
    }
  }
  if (-H12 == H11 && -H12 == H22) {
    if (y1 == y2) {
      if (H11 > 0 || H22 > 0) {
        double step = line_optimum() - x2;
        step = std::min(step, u2 - x2);
        step = std::max(step, -(x2 - l2));
        step = std::max(step, -(u1 - x1));
        step = std::min(step, x1 - l1);
        w[b1] = x1 - step;
        w[b2] = x2 + step;
        moved = true;
      }
    } else {
      if (p1 + p2 < 0) {
        const double step = std::min(u1 - x1, u2 - x2);
        w[b1] = x1 + step;
        w[b2] = x2 + step;
      } else {
        const double step = std::min(x1 - l1, x2 - l2);
        w[b1] = x1 - step;
        w[b2] = x2 - step;
      }
      moved = true;
    }
  }
  if (moved) {
    // x0 - (x0 - l) need not round to l: keep the pair inside its boxes,
    // which the callers rely on.
    w[b1] = std::max(l1, std::min(w[b1], u1));
    w[b2] = std::max(l2, std::min(w[b2], u2));
  }
  return moved;
}

double pair_ridge(long n, const pair& p, const double* H, double lindep) {
  const double H11 = H[p.b1 * n + p.b1];
  const double H12 = H[p.b1 * n + p.b2];
  const double H22 = H[p.b2 * n + p.b2];
  if (std::fabs(H11) < lindep || std::fabs(H22) < lindep) return flat_pair_ridge;
  if (H12 != 0 && H22 != 0 && std::fabs(H11 / H12 - H12 / H22) < lindep) {
    return collinear_pair_ridge;
  }
  return 0.0;
}

// Without equality a variable with no curvature goes straight to the bound
// its gradient points at; the inversion then holds it there.
void push_flat_variable(long n, long b, const double* H, const double* q, const double* l,
                        const double* u, double lindep, double* w) {
  if (std::fabs(H[b * n + b]) >= lindep) return;
  double g = q[b];
  for (long j = 0; j < n; ++j) {
    if (j != b) g += w[j] * H[j * n + b];
  }
  w[b] = g < 0 ? u[b] : l[b];
}

// Removes the rows and columns of frozen variables, keeping the order.
void compact_matrix(double* M, long n, long k, const int32_t* frozen) {
  long row = 0;
  for (long i = 0; i < n; ++i) {
    if (frozen[i] != 0) continue;
    long col = 0;
    for (long j = 0; j < n; ++j) {
      if (frozen[j] != 0) continue;
      M[row * k + col] = M[i * n + j];
      ++col;
    }
    ++row;
  }
}

}  // namespace

long hildreth_despo_work_size(long n, long m) {
  const long nm = n + m;
  return 4 * nm * nm + 2 * n * n + 4 * nm + 6 * n + m;
}

int optimize_hildreth_despo(int32_t n_, int32_t m_, double precision, double kt_epsilon,
                            double alpha_epsilon, int32_t max_iterations, int goal, int smallround,
                            int32_t smallround_count, double lindep, const double* H, const double* q, const double* y,
                            const double* c0, const double* l, const double* u, double* x,
                            const double* x0, double* lambda, int32_t* frozen, double* work,
                            double* progress) {
  const long n = n_;
  const long m = m_;
  const long nm = n + m;
  double* qn = work;              // reduced linear term
  double* Hc = qn + n;            // matrix to invert, then the dual Hessian
  double* d = Hc + 4 * nm * nm;   // dual linear term
  double* yn = d + 2 * nm;        // reduced labels
  double* en = yn + n;            // reduced equality constant (m values)
  double* Hinv = en + m;          // inverse of the conditioned Hessian
  double* lambda_work = Hinv + n * n;
  double* ln = lambda_work + 2 * nm;
  double* un = ln + n;
  double* w = un + n;             // working point
  double* Hn = w + n;             // conditioned Hessian
  double* r = Hn + n * n;         // primal scratch of the dual iteration

  const pair p = select_pair(n, H, q, y, l, u, x0, alpha_epsilon);

  std::copy(x0, x0 + n, w);
  bool moved = false;
  if (m == 1 && p.b1 != p.b2) moved = analytic_pair_step(n, p, H, q, y, l, u, x0, w);

  // Steps that need the pair are skipped when no variable can move at all.
  const double ridge = (m >= 1 && p.found()) ? pair_ridge(n, p, H, lindep) : 0.0;
  const bool conditioned = m == 1 && ridge > 0;
  if (m == 0 && p.found()) {
    push_flat_variable(n, p.b1, H, q, l, u, lindep, w);
    push_flat_variable(n, p.b2, H, q, l, u, lindep, w);
  }

  for (long i = 0; i < n; ++i) {
    for (long j = 0; j < n; ++j) {
      Hn[i * n + j] = conditioned ? H[i * n + j] + ridge * y[i] * y[j] : H[i * n + j];
    }
  }
  lcopy_matrix(Hn, n_, Hc);

  // The pair goes first, so that the dependence test keeps it and drops
  // the variables that depend on it.
  const bool reorder = n >= 3 && p.found();
  const auto first = static_cast<int32_t>(p.b1);
  // The variable that stood at 0 has just been moved to b1.
  const auto second = static_cast<int32_t>(p.b2 == 0 ? p.b1 : p.b2);
  if (reorder) {
    lswitchrk_matrix(Hc, n_, first, 0);
    lswitchrk_matrix(Hc, n_, second, 1);
  }

  if (smallround == 1) {
    if (!p.found()) {
      // Nothing can move: a small round over no pair optimizes nothing.
      std::fill(frozen, frozen + n, 1);
    } else {
      for (long i = 2; i < n; ++i) frozen[i] = 1;
      const int32_t parity = smallround_count % 2 != 0 ? 1 : 0;
      if (n >= 1) frozen[0] = m == 0 ? parity : 0;
      if (n >= 2) frozen[1] = m == 0 ? 1 - parity : 0;
    }
  } else {
    std::fill(frozen, frozen + n, 0);
  }

  linvert_matrix(Hc, n_, Hinv, lindep, frozen);
  if (reorder) {
    lswitchrk_matrix(Hinv, n_, second, 1);
    std::swap(frozen[second], frozen[1]);
    lswitchrk_matrix(Hinv, n_, first, 0);
    std::swap(frozen[first], frozen[0]);
  }

  // Fold the frozen variables into the linear term and the equality.
  for (long i = 0; i < n; ++i) qn[i] = conditioned ? q[i] + ridge * (*c0) * y[i] : q[i];
  if (m >= 1) en[0] = -*c0;
  for (long i = 0; i < n; ++i) {
    if (frozen[i] == 0) continue;
    const double* hrow = Hn + i * n;
    for (long j = 0; j < n; ++j) {
      if (frozen[j] == 0) qn[j] += w[i] * hrow[j];
    }
    if (m >= 1) en[0] -= w[i] * y[i];
  }
  long k = 0;
  for (long i = 0; i < n; ++i) {
    if (frozen[i] != 0) continue;
    qn[k] = qn[i];
    yn[k] = y[i];
    ln[k] = l[i];
    un[k] = u[i];
    x[k] = w[i];
    ++k;
  }
  compact_matrix(Hinv, n, k, frozen);
  compact_matrix(Hn, n, k, frozen);

  if (verbosity >= 3) {
    trace_printf("real_qp_size(%ld)...", k);
    trace_flush();
  }

  if (m == 0 || k >= 2 || moved) {
    int result = RESULT_OPTIMAL;
    if (!(k <= 1 && moved)) {
      result = solve_dual(static_cast<int32_t>(k), m_, precision, kt_epsilon, max_iterations, Hn,
                          qn, yn, en, ln, un, x, Hc, d, Hinv, lambda, lambda_work, r, goal);
    }
    long next = k;
    for (long i = n - 1; i >= 0; --i) x[i] = frozen[i] != 0 ? w[i] : x[--next];

    const double before = calculate_qp_objective(n_, H, q, x0);
    const double after = calculate_qp_objective(n_, H, q, x);
    *progress = before - after;
    if (verbosity >= 3) {
      trace_printf("before(%.30f)...after(%.30f)...result_sd(%d)...", before, after, result);
      trace_flush();
    }
    return result;
  }

  std::copy(x0, x0 + n, x);
  return RESULT_SINGLE_VARIABLE;
}

}  // namespace korvan
