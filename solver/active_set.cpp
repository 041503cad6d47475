#include "solver/active_set.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace korvan {
namespace {

constexpr int free_variable = 0;
constexpr int at_lower = -1;
constexpr int at_upper = 1;

// Solves the k x k system A z = b in place by elimination with row pivoting;
// b receives z. False when a pivot is negligible against the matrix's
// largest entry; null then receives (when given) a vector that A maps to
// (nearly) zero, read from the elimination up to the negligible column.
bool solve_dense(double* A, double* b, long k, double* null = nullptr) {
  double largest = 0.0;
  for (long i = 0; i < k * k; ++i) largest = std::max(largest, std::fabs(A[i]));
  if (!(largest > 0.0) || !std::isfinite(largest)) return k == 0;
  const double negligible = 1e-14 * largest;
  for (long c = 0; c < k; ++c) {
    long pivot = c;
    for (long r = c + 1; r < k; ++r)
      if (std::fabs(A[r * k + c]) > std::fabs(A[pivot * k + c])) pivot = r;
    if (!(std::fabs(A[pivot * k + c]) > negligible)) {
      if (null != nullptr) {
        std::fill(null, null + k, 0.0);
        null[c] = 1.0;
        for (long r = c - 1; r >= 0; --r) {
          double v = 0.0;
          for (long j = r + 1; j <= c; ++j) v -= A[r * k + j] * null[j];
          null[r] = v / A[r * k + r];
        }
      }
      return false;
    }
    if (pivot != c) {
      for (long j = 0; j < k; ++j) std::swap(A[c * k + j], A[pivot * k + j]);
      std::swap(b[c], b[pivot]);
    }
    const double p = A[c * k + c];
    for (long r = c + 1; r < k; ++r) {
      const double f = A[r * k + c] / p;
      if (f == 0.0) continue;
      for (long j = c; j < k; ++j) A[r * k + j] -= f * A[c * k + j];
      b[r] -= f * b[c];
    }
  }
  for (long c = k - 1; c >= 0; --c) {
    double v = b[c];
    for (long j = c + 1; j < k; ++j) v -= A[c * k + j] * b[j];
    b[c] = v / A[c * k + c];
  }
  return true;
}


// The scale of H's entries over the free variables index[0..k), which the
// equalities' rows and columns are brought to, so that the elimination
// judges all pivots on one scale: unscaled, an equality's pivot is about
// 1/|H| and would pass for negligible where H is large.
double equality_scale(const double* H, long n, const double* index, long k) {
  double scale = 0.0;
  for (long r = 0; r < k; ++r) {
    const long i = static_cast<long>(index[r]);
    for (long c = 0; c < k; ++c) scale = std::max(scale, std::fabs(H[i * n + static_cast<long>(index[c])]));
  }
  return scale > 0.0 && std::isfinite(scale) ? std::sqrt(scale) : 1.0;
}

enum class null_step { taken, none, unresolved };

// The free variables index[0..k) are linearly dependent: along the
// direction `null` of no curvature the objective is linear (or flat), so it
// is followed downhill (either way when flat) to the first bound, which
// then holds its variable. A problem whose optimum lies far out along such
// a direction is met in one step, where any solve of the well-conditioned
// part alone gains only its rounding. `none` when no such step exists.
//
// The curvature along `null` is zero only to the rounding of its terms. A
// step so long that this rounding, squared in with the step, could outweigh
// the linear gain cannot tell a flat direction from one that bends back
// well before the bound: where the direction falls by more than the
// tolerance allows, the optimum then lies where double arithmetic no longer
// resolves the problem (a bound of 1e20 over nearly parallel rows), and
// following it lands on values whose gradients are rounding alone.
// `unresolved`, with x untouched. A direction within the tolerance of flat
// is followed as ever: no check could tell its points apart.
null_step follow_null_direction(long n, long k, const double* index, const double* H, const double* q,
                                const double* l, const double* u, const double* null, double tolerance, double* x,
                                double* state) {
  double slope = 0.0, norm = 0.0, bend = 0.0, length = 0.0;
  for (long r = 0; r < k; ++r) {
    const long i = static_cast<long>(index[r]);
    double v = q[i];
    for (long j = 0; j < n; ++j) v += H[i * n + j] * x[j];
    slope += v * null[r];
    norm = std::max(norm, std::fabs(null[r]));
    length += std::fabs(null[r]);
    for (long c = 0; c < k; ++c) bend += std::fabs(null[r] * H[i * n + static_cast<long>(index[c])] * null[c]);
  }
  if (!(norm > 0.0) || !std::isfinite(slope)) return null_step::none;
  const double bend_rounding = DBL_EPSILON * bend;
  for (int attempt = 0; attempt < 2; ++attempt) {
    double sign = slope < 0.0 ? 1.0 : -1.0;
    if (attempt == 1) {
      if (slope != 0.0) break;
      sign = -sign;
    }
    double step = std::numeric_limits<double>::infinity();
    long blocking = -1;
    for (long r = 0; r < k; ++r) {
      const long i = static_cast<long>(index[r]);
      const double p = sign * null[r];
      if (p < 0.0 && (l[i] - x[i]) / p < step) {
        step = (l[i] - x[i]) / p;
        blocking = r;
      } else if (p > 0.0 && (u[i] - x[i]) / p < step) {
        step = (u[i] - x[i]) / p;
        blocking = r;
      }
    }
    if (blocking < 0 || !std::isfinite(step)) continue;
    if (std::fabs(slope) > tolerance * length && 0.5 * step * bend_rounding >= std::fabs(slope))
      return null_step::unresolved;
    for (long r = 0; r < k; ++r) {
      const long i = static_cast<long>(index[r]);
      x[i] = std::clamp(x[i] + step * sign * null[r], l[i], u[i]);
    }
    const long bi = static_cast<long>(index[blocking]);
    const bool lower = sign * null[blocking] < 0.0;
    state[bi] = lower ? at_lower : at_upper;
    x[bi] = lower ? l[bi] : u[bi];
    return null_step::taken;
  }
  return null_step::none;
}

// The length (at most 1) of the step along dir(r) over the free variables
// index[0..k) from x, cut at the first bound it meets; *blocking receives
// the variable that meets it (-1 when none does) and *blocking_state its
// bound.
template <class Direction>
double step_to_first_bound(long k, const double* index, const double* l, const double* u, const double* x,
                           Direction dir, long* blocking, double* blocking_state) {
  double step = 1.0;
  *blocking = -1;
  *blocking_state = free_variable;
  for (long r = 0; r < k; ++r) {
    const long i = static_cast<long>(index[r]);
    const double p = dir(r);
    if (p < 0.0 && l[i] - x[i] > step * p) {
      step = (l[i] - x[i]) / p;
      *blocking = i;
      *blocking_state = at_lower;
    } else if (p > 0.0 && u[i] - x[i] < step * p) {
      step = (u[i] - x[i]) / p;
      *blocking = i;
      *blocking_state = at_upper;
    }
  }
  return step;
}

// The held variable whose multiplier (g[i] + shift(i)) has the wrong sign
// by most, beyond the tolerance; -1 when none has.
template <class Shift>
long worst_held(long n, const double* state, const double* l, const double* u, const double* g, double tolerance,
                Shift shift) {
  long worst = -1;
  double worst_amount = tolerance;
  for (long i = 0; i < n; ++i) {
    if (state[i] == free_variable || l[i] >= u[i]) continue;
    const double v = g[i] + shift(i);
    const double wrong = state[i] == at_lower ? -v : v;
    if (wrong > worst_amount) {
      worst_amount = wrong;
      worst = i;
    }
  }
  return worst;
}

}  // namespace

long active_set_work_size(long n, long m) { return (n + m) * (n + m) + 2 * (n + m) + 3 * n; }

bool finish_active_set(int32_t n_, int32_t m, const double* H, const double* q, const double* y, double e,
                       const double* l, const double* u, double tolerance, double* x, double* mu,
                       double* work, bool* unresolved) {
  const long n = n_;
  const long size = n + (m == 1 ? 1 : 0);
  double* A = work;                 // the system over the free variables
  double* b = A + size * size;      // its right-hand side, then solution
  double* g = b + size;             // gradient Hx + q
  double* state = g + n;            // free_variable, at_lower or at_upper
  double* index = state + n;        // free variables, in order
  double* null = index + n;         // a direction the free block does not bend

  *mu = 0.0;
  for (long i = 0; i < n; ++i) {
    x[i] = std::clamp(x[i], l[i], u[i]);
    state[i] = x[i] <= l[i] ? at_lower : x[i] >= u[i] ? at_upper : free_variable;
  }
  // Every iteration either frees a variable or holds one more; without
  // cycling the method ends well within this.
  const long limit = 20 * n + 20;
  for (long iteration = 0; iteration < limit; ++iteration) {
    long k = 0;
    for (long i = 0; i < n; ++i)
      if (state[i] == free_variable) index[k++] = static_cast<double>(i);
    if (m == 1 && k == 0) {
      // The starting guess need not meet the equality: every held variable
      // that can move towards it is freed, and the next solve meets it.
      double residual = e;
      for (long i = 0; i < n; ++i) residual -= y[i] * x[i];
      if (std::fabs(residual) > 1e-12 * (1.0 + std::fabs(e))) {
        for (long i = 0; i < n; ++i) {
          if (l[i] >= u[i] || y[i] == 0.0) continue;
          const bool rises = (y[i] > 0.0) == (residual > 0.0);
          if ((rises && state[i] == at_lower) || (!rises && state[i] == at_upper)) {
            state[i] = free_variable;
            index[k++] = static_cast<double>(i);
          }
        }
      }
    }
    const long dim = k + (m == 1 && k > 0 ? 1 : 0);
    bool full_step = true;
    if (k > 0) {
      // The equalities' rows and columns on the scale of H's entries (and
      // their multipliers back).
      const double scale = equality_scale(H, n, index, k);
      for (long r = 0; r < k; ++r) {
        const long i = static_cast<long>(index[r]);
        double rhs = -q[i];
        for (long j = 0; j < n; ++j)
          if (state[j] != free_variable) rhs -= H[i * n + j] * x[j];
        b[r] = rhs;
        for (long c = 0; c < k; ++c) A[r * dim + c] = H[i * n + static_cast<long>(index[c])];
        if (dim > k) {
          A[r * dim + k] = scale * y[i];
          A[k * dim + r] = scale * y[i];
        }
      }
      if (dim > k) {
        double rest = e;
        for (long j = 0; j < n; ++j)
          if (state[j] != free_variable) rest -= y[j] * x[j];
        b[k] = scale * rest;
        A[k * dim + k] = 0.0;
      }
      if (!solve_dense(A, b, dim, null)) {
        const null_step taken = follow_null_direction(n, k, index, H, q, l, u, null, tolerance, x, state);
        if (taken == null_step::taken) continue;
        if (taken == null_step::unresolved && unresolved != nullptr) *unresolved = true;
        return false;
      }
      if (dim > k) b[k] *= scale;
      // The step towards the minimiser over the free variables, cut at the
      // first bound it meets.
      long blocking = -1;
      double blocking_state = free_variable;
      const double step = step_to_first_bound(k, index, l, u, x, [&](long r) { return b[r] - x[static_cast<long>(index[r])]; }, &blocking, &blocking_state);
      for (long r = 0; r < k; ++r) {
        const long i = static_cast<long>(index[r]);
        x[i] = std::clamp(x[i] + step * (b[r] - x[i]), l[i], u[i]);
      }
      if (blocking >= 0) {
        full_step = false;
        state[blocking] = blocking_state;
        x[blocking] = blocking_state == at_lower ? l[blocking] : u[blocking];
      } else if (dim > k) {
        *mu = b[k];
      }
    }
    if (!full_step) continue;

    for (long i = 0; i < n; ++i) {
      double v = q[i];
      for (long j = 0; j < n; ++j) v += H[i * n + j] * x[j];
      g[i] = v;
    }
    if (m == 1 && k == 0) {
      // No free variable fixes the multiplier: each held variable bounds it
      // from one side, and it is optimal anywhere between the bounds.
      double lo = -std::numeric_limits<double>::infinity();
      double hi = std::numeric_limits<double>::infinity();
      long ilo = -1, ihi = -1;
      for (long i = 0; i < n; ++i) {
        if (y[i] == 0.0 || l[i] >= u[i]) continue;
        const double v = -g[i] / y[i];
        const bool raises = (state[i] == at_lower) == (y[i] > 0.0);
        if (raises && v > lo) {
          lo = v;
          ilo = i;
        } else if (!raises && v < hi) {
          hi = v;
          ihi = i;
        }
      }
      if (lo > hi + tolerance) {
        state[ilo] = free_variable;
        state[ihi] = free_variable;
        continue;
      }
      *mu = std::isfinite(lo) && std::isfinite(hi) ? 0.5 * (lo + hi) : std::isfinite(lo) ? lo : std::isfinite(hi) ? hi : 0.0;
    }
    // The held variable whose multiplier has the wrong sign by most.
    const long worst = worst_held(n, state, l, u, g, tolerance, [&](long i) { return m == 1 ? *mu * y[i] : 0.0; });
    if (worst < 0) {
      for (long i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
      return std::isfinite(*mu);
    }
    state[worst] = free_variable;
  }
  return false;
}

}  // namespace korvan

namespace korvan {

long active_set_groups_work_size(long n, long groups) {
  const long size = n + groups;
  return size * size + 2 * size + 3 * n + 3 * groups;
}

bool finish_active_set_groups(int32_t n_, int32_t groups_, const int32_t* group, const double* H, const double* q,
                              const double* e, const double* l, const double* u, double tolerance, double* x,
                              double* mu, double* work, bool* unresolved) {
  const long n = n_;
  const long groups = groups_;
  const long size = n + groups;
  double* A = work;                 // the system over the free variables and their groups
  double* b = A + size * size;      // its right-hand side, then solution
  double* null = b + size;          // a direction the free block does not bend
  double* g = null + size;          // gradient Hx + q
  double* state = g + n;            // free_variable, at_lower or at_upper
  double* index = state + n;        // free variables, in order
  double* row = index + n;          // per group: its row in the system, or -1 when none of it is free
  double* lo = row + groups;        // per group without a free variable: the range of its multiplier
  double* hi = lo + groups;

  for (long t = 0; t < groups; ++t) mu[t] = 0.0;
  for (long i = 0; i < n; ++i) {
    x[i] = std::clamp(x[i], l[i], u[i]);
    state[i] = x[i] <= l[i] ? at_lower : x[i] >= u[i] ? at_upper : free_variable;
  }
  const long limit = 20 * n + 20;
  int refinements = 0;
  for (long iteration = 0; iteration < limit; ++iteration) {
    // A group without a free variable whose sum misses its target frees the
    // held members that can move towards it.
    for (long t = 0; t < groups; ++t) row[t] = -1;
    for (long i = 0; i < n; ++i)
      if (state[i] == free_variable) row[group[i]] = 0;
    for (long t = 0; t < groups; ++t) {
      if (row[t] >= 0) continue;
      double residual = e[t];
      for (long i = 0; i < n; ++i)
        if (group[i] == t) residual -= x[i];
      if (!(std::fabs(residual) > 1e-12 * (1.0 + std::fabs(e[t])))) continue;
      for (long i = 0; i < n; ++i) {
        if (group[i] != t || l[i] >= u[i]) continue;
        if ((residual > 0.0 && state[i] == at_lower) || (residual < 0.0 && state[i] == at_upper)) {
          state[i] = free_variable;
          row[t] = 0;
        }
      }
    }
    long k = 0;
    for (long i = 0; i < n; ++i)
      if (state[i] == free_variable) index[k++] = static_cast<double>(i);
    long dim = k;
    for (long t = 0; t < groups; ++t)
      if (row[t] >= 0) row[t] = static_cast<double>(dim++);
    bool full_step = true;
    if (k > 0) {
      // The equalities' rows and columns on the scale of H's entries (and
      // their multipliers back).
      const double scale = equality_scale(H, n, index, k);
      std::fill(A, A + dim * dim, 0.0);
      // Solved for the step from x rather than for the point itself: at a
      // large bound the values dwarf the step, and a point solved for
      // directly carries the rounding of the values into the objective.
      for (long r = 0; r < k; ++r) {
        const long i = static_cast<long>(index[r]);
        double rhs = -q[i];
        for (long j = 0; j < n; ++j) rhs -= H[i * n + j] * x[j];
        b[r] = rhs;
        for (long c = 0; c < k; ++c) A[r * dim + c] = H[i * n + static_cast<long>(index[c])];
        const long gr = static_cast<long>(row[group[i]]);
        A[r * dim + gr] = scale;
        A[gr * dim + r] = scale;
      }
      for (long t = 0; t < groups; ++t) {
        if (row[t] < 0) continue;
        double rest = e[t];
        for (long j = 0; j < n; ++j)
          if (group[j] == t) rest -= x[j];
        b[static_cast<long>(row[t])] = scale * rest;
      }
      if (!solve_dense(A, b, dim, null)) {
        const null_step taken = follow_null_direction(n, k, index, H, q, l, u, null, tolerance, x, state);
        if (taken == null_step::taken) continue;
        if (taken == null_step::unresolved && unresolved != nullptr) *unresolved = true;
        return false;
      }
      long blocking = -1;
      double blocking_state = free_variable;
      const double step = step_to_first_bound(k, index, l, u, x, [&](long r) { return b[r]; }, &blocking, &blocking_state);
      for (long r = 0; r < k; ++r) {
        const long i = static_cast<long>(index[r]);
        x[i] = std::clamp(x[i] + step * b[r], l[i], u[i]);
      }
      if (blocking >= 0) {
        refinements = 0;
        full_step = false;
        state[blocking] = blocking_state;
        x[blocking] = blocking_state == at_lower ? l[blocking] : u[blocking];
      } else {
        for (long t = 0; t < groups; ++t)
          if (row[t] >= 0) mu[t] = b[static_cast<long>(row[t])] * scale;
      }
    }
    if (!full_step) continue;

    for (long i = 0; i < n; ++i) {
      double v = q[i];
      for (long j = 0; j < n; ++j) v += H[i * n + j] * x[j];
      g[i] = v;
    }
    // A group without a free variable: each held member bounds its
    // multiplier from one side, and it is optimal anywhere between.
    bool freed = false;
    for (long t = 0; t < groups; ++t) {
      if (row[t] >= 0) continue;
      lo[t] = -std::numeric_limits<double>::infinity();
      hi[t] = std::numeric_limits<double>::infinity();
      long ilo = -1, ihi = -1;
      for (long i = 0; i < n; ++i) {
        if (group[i] != t || l[i] >= u[i]) continue;
        const double v = -g[i];
        if (state[i] == at_lower && v > lo[t]) {
          lo[t] = v;
          ilo = i;
        } else if (state[i] == at_upper && v < hi[t]) {
          hi[t] = v;
          ihi = i;
        }
      }
      if (lo[t] > hi[t] + tolerance) {
        state[ilo] = free_variable;
        state[ihi] = free_variable;
        freed = true;
        continue;
      }
      mu[t] = std::isfinite(lo[t]) && std::isfinite(hi[t]) ? 0.5 * (lo[t] + hi[t])
              : std::isfinite(lo[t])                       ? lo[t]
              : std::isfinite(hi[t])                       ? hi[t]
                                                           : 0.0;
    }
    if (freed) {
      refinements = 0;
      continue;
    }
    // The step leaves the rounding of its own solve: solved again from
    // where it ended while the free variables' gradient is off by more
    // than the tolerance.
    double off = 0.0;
    for (long i = 0; i < n; ++i)
      if (state[i] == free_variable) off = std::max(off, std::fabs(g[i] + mu[group[i]]));
    if (off > tolerance && refinements < 3) {
      ++refinements;
      continue;
    }
    const long worst = worst_held(n, state, l, u, g, tolerance, [&](long i) { return mu[group[i]]; });
    if (worst < 0) {
      for (long i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
      for (long t = 0; t < groups; ++t)
        if (!std::isfinite(mu[t])) return false;
      return true;
    }
    refinements = 0;
    state[worst] = free_variable;
  }
  return false;
}

}  // namespace korvan
