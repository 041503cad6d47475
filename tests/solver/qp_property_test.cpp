// Random subproblems solved through optimize_qp and compared with an exact
// reference: small strictly convex ones, and the singular ones the
// decomposition optimizer hands over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/globals.h"
#include "solver/qp_solver.h"
#include "solver/small_matrix.h"

namespace korvan {
namespace {

// The solver state of the calls these tests make, started afresh where a
// test needs a known history.
qp_solver_state qp_state;

using dense = std::vector<double>;

struct random_qp {
  int n = 0;
  int eq_count = 0;
  dense H, q, y, x0, l, u;
  double c0 = 0.0;
};

random_qp draw(std::mt19937& rng, int n, int eq_count) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  random_qp p;
  p.n = n;
  p.eq_count = eq_count;
  dense A(n * n);
  for (double& a : A) a = unit(rng);
  p.H.assign(n * n, 0.0);  // A A' + I/2
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) p.H[i * n + j] += A[i * n + k] * A[j * n + k];
      if (i == j) p.H[i * n + j] += 0.5;
    }
  for (int i = 0; i < n; ++i) {
    p.q.push_back(3.0 * unit(rng));
    p.y.push_back(unit(rng) < 0 ? -1.0 : 1.0);
    const double low = -1.0 + unit(rng);
    p.l.push_back(low);
    p.u.push_back(low + 1.6 + 1.5 * unit(rng));
    // The start lies in the box, and the equality passes through it, so
    // the problem is feasible.
    p.x0.push_back(low + (p.u.back() - low) * (0.5 + 0.5 * unit(rng)));
  }
  if (eq_count == 1) {
    for (int i = 0; i < n; ++i) p.c0 -= p.y[i] * p.x0[i];
  }
  return p;
}

// Solves the k x k system M z = b in place (partial pivoting); false when
// singular.
bool solve_linear(int k, double* M, double* b) {
  for (int c = 0; c < k; ++c) {
    int best = c;
    for (int r = c + 1; r < k; ++r)
      if (std::fabs(M[r * k + c]) > std::fabs(M[best * k + c])) best = r;
    if (std::fabs(M[best * k + c]) < 1e-14) return false;
    if (best != c) {
      for (int s = 0; s < k; ++s) std::swap(M[c * k + s], M[best * k + s]);
      std::swap(b[c], b[best]);
    }
    for (int r = c + 1; r < k; ++r) {
      const double f = M[r * k + c] / M[c * k + c];
      for (int s = c; s < k; ++s) M[r * k + s] -= f * M[c * k + s];
      b[r] -= f * b[c];
    }
  }
  for (int c = k - 1; c >= 0; --c) {
    for (int s = c + 1; s < k; ++s) b[c] -= M[c * k + s] * b[s];
    b[c] /= M[c * k + c];
  }
  return true;
}

double objective(const random_qp& p, const dense& x) {
  double f = 0.0;
  for (int i = 0; i < p.n; ++i) {
    f += p.q[i] * x[i];
    for (int j = 0; j < p.n; ++j) f += 0.5 * x[i] * p.H[i * p.n + j] * x[j];
  }
  return f;
}

// Minimum over all faces of the box: every variable at its lower bound, at
// its upper bound or free; the free ones solve the stationarity conditions
// (with the equality y'x = e when there is one). The optimum is the best
// candidate that stays inside the box.
//
// Variables flagged in `held` are not optimized: they keep their value in
// `at`, as the solver holds the variables it froze.
double reference_minimum(const random_qp& p, double e, const std::vector<int32_t>& held = {},
                         const dense& at = {}) {
  const int n = p.n;
  std::vector<int> state(n, 0);  // 0 lower, 1 upper, 2 free, 3 held
  dense x(n), M, b;
  for (int i = 0; i < n; ++i) {
    if (!held.empty() && held[i] != 0) {
      state[i] = 3;
      x[i] = at[i];
    }
  }
  std::vector<int> free_vars;
  double best = std::numeric_limits<double>::infinity();
  for (;;) {
    free_vars.clear();
    for (int i = 0; i < n; ++i) {
      if (state[i] == 2) {
        free_vars.push_back(i);
      } else if (state[i] != 3) {
        x[i] = state[i] == 0 ? p.l[i] : p.u[i];
      }
    }
    const int f = static_cast<int>(free_vars.size());
    const int k = f + p.eq_count;
    bool candidate = true;
    if (f == 0 && p.eq_count == 1) {
      double lhs = 0.0;
      for (int i = 0; i < n; ++i) lhs += p.y[i] * x[i];
      candidate = std::fabs(lhs - e) < 1e-12;
    } else if (f > 0) {
      M.assign(k * k, 0.0);
      b.assign(k, 0.0);
      for (int a = 0; a < f; ++a) {
        const int i = free_vars[a];
        b[a] = -p.q[i];
        for (int j = 0; j < n; ++j)
          if (state[j] != 2) b[a] -= p.H[i * n + j] * x[j];
        for (int c = 0; c < f; ++c) M[a * k + c] = p.H[i * n + free_vars[c]];
        if (p.eq_count == 1) {
          M[a * k + f] = p.y[i];
          M[f * k + a] = p.y[i];
        }
      }
      if (p.eq_count == 1) {
        b[f] = e;
        for (int j = 0; j < n; ++j)
          if (state[j] != 2) b[f] -= p.y[j] * x[j];
      }
      candidate = solve_linear(k, M.data(), b.data());
      for (int a = 0; candidate && a < f; ++a) {
        const int i = free_vars[a];
        x[i] = b[a];
        candidate = x[i] >= p.l[i] - 1e-12 && x[i] <= p.u[i] + 1e-12;
      }
    }
    if (candidate) best = std::min(best, objective(p, x));

    int i = 0;
    while (i < n && state[i] >= 2) {
      if (state[i] == 2) state[i] = 0;
      ++i;
    }
    if (i == n) break;
    ++state[i];
  }
  return best;
}

// The solver's own Kuhn-Tucker test: dist_i = 1 + q_i - b y_i + (Hx)_i must
// not ask a variable to move away from a bound it is not on.
void expect_kuhn_tucker(const random_qp& p, const dense& x, double b, double kt_epsilon) {
  const double slack = 1e-12;  // recomputing dist in another order
  for (int i = 0; i < p.n; ++i) {
    double dist = 1.0 + p.q[i] - (p.eq_count == 1 ? b * p.y[i] : 0.0);
    for (int j = 0; j < p.n; ++j) dist += p.H[i * p.n + j] * x[j];
    if (x[i] < p.u[i] - 1e-15) {
      EXPECT_GE(dist, 1.0 - kt_epsilon - slack) << "variable " << i;
    }
    if (x[i] > p.l[i] + 1e-15) {
      EXPECT_LE(dist, 1.0 + kt_epsilon + slack) << "variable " << i;
    }
  }
}

TEST(OptimizeQpProperty, RandomStrictlyConvexSubproblems) {
  std::mt19937 rng(20240611);
  const double kt_goal = 1e-8;
  int solved = 0;
  int cases = 0;  // those that have something to solve
  for (int n = 1; n <= 10; ++n) {
    for (int eq_count = 0; eq_count <= 1; ++eq_count) {
      for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " eq=" << eq_count << " trial=" << trial);
        random_qp p = draw(rng, n, eq_count);
        // A fresh solver each time: no forced small round, no history.
        qp_state = qp_solver_state{};
        learning_parms parms;
        parms.feature_count = 1000;
        double kt_epsilon = kt_goal;
        double threshold = 0.0;
        qp_problem qp{n,        eq_count,    p.y.data(), &p.c0, p.H.data(), p.q.data(),
                      p.x0.data(), p.l.data(), p.u.data()};
        const double* out = optimize_qp(&qp, &kt_epsilon, n, &threshold, &parms, qp_state);
        const dense x(out, out + n);

        // Always: inside the box and on the equality.
        double lhs = 0.0;
        for (int i = 0; i < n; ++i) {
          EXPECT_GE(x[i], p.l[i]);
          EXPECT_LE(x[i], p.u[i]);
          lhs += p.y[i] * x[i];
        }
        if (eq_count == 1) {
          EXPECT_LE(std::fabs(lhs + p.c0), 1e-5);
        } else {
          EXPECT_EQ(threshold, 0.0);
        }
        EXPECT_EQ(kt_epsilon, kt_goal);

        if (n == 1 && eq_count == 1) {
          // One variable on an equality: RESULT_SINGLE_VARIABLE, and the
          // start is the only feasible point.
          EXPECT_EQ(x, p.x0);
          continue;
        }
        // A small round means the full solve did not end RESULT_OPTIMAL
        // (RESULT_ITERATION_LIMIT or RESULT_DUAL_CONVERGED on a hard case,
        // or no progress); the point is then the pair step's from x_init,
        // feasible (checked above) but not the optimum. Otherwise it must
        // be the optimum.
        ++cases;
        if (qp_state.smallroundcount != 0) continue;
        ++solved;
        expect_kuhn_tucker(p, x, threshold, kt_epsilon);
        // The equality holds within 1e-5 only, so the point is compared
        // with the optimum for the right-hand side it actually meets.
        const double reference = reference_minimum(p, eq_count == 1 ? lhs : 0.0);
        const double f = objective(p, x);
        EXPECT_NEAR(f, reference, 1e-6 * std::max(1.0, std::fabs(reference)));
      }
    }
  }
  // Well-conditioned problems are solved in the full solve nearly always.
  EXPECT_GE(solved, cases * 95 / 100) << solved << " of " << cases;
}

// The subproblems of the decomposition optimizer: all labels +1, boxes
// [0, C], one equality, up to 30 variables, and the Hessian a Gram matrix of
// a few short vectors among which some are duplicated, negated, zero or
// combinations of others. It is singular, so the dependence test freezes
// variables, flat and collinear pairs get the ridge, and identical or
// opposite pairs take the analytic step. Starts are mostly at the bounds,
// as the optimizer's are.
random_qp draw_gram(std::mt19937& rng, int n) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const int dim = 1 + static_cast<int>(rng() % 5);
  std::vector<dense> v(n, dense(dim, 0.0));
  for (int i = 0; i < n; ++i) {
    const int kind = i == 0 ? 0 : static_cast<int>(rng() % 6);
    const int j = i == 0 ? 0 : static_cast<int>(rng() % i);
    const int k = i == 0 ? 0 : static_cast<int>(rng() % i);
    const double a = unit(rng), c = unit(rng);
    for (int d = 0; d < dim; ++d) {
      switch (kind) {
        case 0: case 1: v[i][d] = 2 * unit(rng); break;  // a vector of its own
        case 2: v[i][d] = v[j][d]; break;                // duplicate
        case 3: v[i][d] = -v[j][d]; break;               // opposite
        case 4: v[i][d] = 0.0; break;                    // zero
        default: v[i][d] = a * v[j][d] + c * v[k][d];    // in the span of others
      }
    }
  }
  static const double bounds[] = {0.3, 1.0, 7.3};  // some sums round past them
  const double C = bounds[rng() % 3];
  random_qp p;
  p.n = n;
  p.eq_count = 1;
  p.H.assign(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int d = 0; d < dim; ++d) p.H[i * n + j] += v[i][d] * v[j][d];
  for (int i = 0; i < n; ++i) {
    p.q.push_back(-0.5 + 1.5 * unit(rng));
    p.y.push_back(1.0);
    p.l.push_back(0.0);
    p.u.push_back(C);
    const unsigned where = rng() % 5;
    p.x0.push_back(where < 2 ? 0.0 : where == 2 ? C : C * (0.5 + 0.5 * unit(rng)));
    p.c0 -= p.x0.back();
  }
  // Sums computed in another order leave the start a rounding error off
  // the equality.
  if (rng() % 4 == 0) p.c0 *= 1 + 1e-15 * unit(rng);
  return p;
}

// The result codes of a call: "return(r)" and, after a small round,
// "return_srd(r)"; the point comes from the last of them.
int last_result(const std::string& trace) {
  int result = -1;
  for (const char* tag : {"return(", "return_srd("}) {
    const std::size_t at = trace.find(tag);
    if (at != std::string::npos) std::sscanf(trace.c_str() + at + std::strlen(tag), "%d", &result);
  }
  return result;
}

// One solver carried through a long run of calls, as the optimizer uses it:
// its adaptive state is never reset, each problem is re-solved from the
// point the previous call returned, and the sizes vary below the first
// call's. Every point is inside the boxes and on the equality; a point the
// solver calls optimal is the optimum over the variables it left free, the
// frozen ones held where it put them.
TEST(OptimizeQpProperty, SingularGramSubproblemsOfTheOptimizer) {
  std::mt19937 rng(61127);
  qp_state = qp_solver_state{};
  learning_parms parms;
  parms.feature_count = 1000;
  parms.max_qp_size = 30;
  double kt_epsilon = 1e-6;
  int compared = 0, calls = 0, held_in_full_solves = 0;
  for (int problem = 0; problem < 400; ++problem) {
    const int n = problem == 0 ? 30 : 2 + static_cast<int>(rng() % 29);
    random_qp p = draw_gram(rng, n);
    for (int again = 0; again < 3; ++again) {
      SCOPED_TRACE(testing::Message() << "problem " << problem << " n=" << n << " call " << again);
      ++calls;
      double threshold = 0.0;
      qp_problem qp{n,           1,           p.y.data(), &p.c0, p.H.data(), p.q.data(),
                    p.x0.data(), p.l.data(), p.u.data()};
      verbosity = 3;
      testing::internal::CaptureStdout();
      const double* out = optimize_qp(&qp, &kt_epsilon, 30, &threshold, &parms, qp_state);
      const std::string trace = testing::internal::GetCapturedStdout();
      verbosity = 0;
      const dense x(out, out + n);
      const std::vector<int32_t> frozen(qp_state.nonoptimal.begin(),
                                        qp_state.nonoptimal.begin() + n);

      double lhs = 0.0;
      for (int i = 0; i < n; ++i) {
        ASSERT_GE(x[i], p.l[i]) << i;
        ASSERT_LE(x[i], p.u[i]) << i;
        lhs += x[i];
      }
      // A solve that ran out of sweeps (or whose dual stood still) may leave
      // the point off the equality; the optimizer checks such points itself.
      const int result = last_result(trace);
      if (result == RESULT_OPTIMAL || result == RESULT_SINGLE_VARIABLE || result == RESULT_NAN) {
        EXPECT_LE(std::fabs(lhs + p.c0), 1e-5 * std::max(1.0, std::fabs(p.c0)))
            << "result " << result << " trace " << trace;
      }
      if (result == RESULT_OPTIMAL || result == RESULT_SINGLE_VARIABLE) {
        int free_count = 0;
        for (int32_t f : frozen) free_count += f == 0;
        if (free_count <= 10) {
          ++compared;
          if (trace.find("return_srd(") == std::string::npos && free_count < n)
            ++held_in_full_solves;
          const double reference = reference_minimum(p, lhs, frozen, x);
          const double f = objective(p, x);
          EXPECT_NEAR(f, reference, 1e-5 * std::max(1.0, std::fabs(reference)))
              << "free " << free_count << " result " << result << " trace " << trace;
        }
      }
      p.x0 = x;
    }
  }
  // Most calls end with a point the solver calls optimal, and the dependence
  // test freezes variables in many full solves.
  EXPECT_GE(compared, calls * 8 / 10) << compared << " of " << calls;
  EXPECT_GE(held_in_full_solves, calls / 4) << held_in_full_solves << " of " << calls;
  qp_state = qp_solver_state{};
}

}  // namespace
}  // namespace korvan
