#include "solver/hildreth_dual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace korvan {
namespace {

using dense = std::vector<double>;

// One call of solve_dual with its scratch sized for n and m.
struct dual_problem {
  int n = 0;
  int m = 0;
  dense H, Hinv, q, y, l, u;
  double e = 0.0;

  dense x, D, d, lambda, lambda_work, r;

  int solve(double precision, double kt_epsilon, int max_iterations, int goal, int m_arg) {
    const int k = 2 * (n + m);
    x.assign(n, -7.0);
    D.assign(k * k, 0.0);
    d.assign(k, 0.0);
    lambda.assign(k, -7.0);
    lambda_work.assign(k, -7.0);
    r.assign(n, 0.0);
    return solve_dual(n, m_arg, precision, kt_epsilon, max_iterations, H.data(), q.data(), y.data(),
                      &e, l.data(), u.data(), x.data(), D.data(), d.data(), Hinv.data(),
                      lambda.data(), lambda_work.data(), r.data(), goal);
  }
  int solve(double precision, double kt_epsilon, int max_iterations, int goal) {
    return solve(precision, kt_epsilon, max_iterations, goal, m);
  }
};

dual_problem one_variable(double h, double q, double l, double u) {
  dual_problem p;
  p.n = 1;
  p.H = {h};
  p.Hinv = {1.0 / h};
  p.q = {q};
  p.y = {1.0};
  p.l = {l};
  p.u = {u};
  return p;
}

TEST(SolveDual, EmptyProblemIsOptimal) {
  dual_problem p;
  EXPECT_EQ(p.solve(1e-5, 1e-3, 200, 0), RESULT_OPTIMAL);
}

TEST(SolveDual, OneVariableMultipliers) {
  struct row {
    double h, q, l, u;
    double x, upper_multiplier, lower_multiplier;
  };
  const row rows[] = {
      {2, -1, 0, 10, 0.5, 0, 0},  // interior: both multipliers stay 0
      {1, -5, 0, 2, 2, 3, 0},     // pushed against the upper bound
      {1, 5, -1, 2, -1, 0, 4},    // pushed against the lower bound
  };
  for (const row& c : rows) {
    SCOPED_TRACE(testing::Message() << "h=" << c.h << " q=" << c.q);
    dual_problem p = one_variable(c.h, c.q, c.l, c.u);
    EXPECT_EQ(p.solve(1e-5, 1e-3, 200, 0), RESULT_OPTIMAL);
    EXPECT_NEAR(p.x[0], c.x, 1e-12);
    EXPECT_NEAR(p.lambda[0], c.upper_multiplier, 1e-12);
    EXPECT_NEAR(p.lambda[1], c.lower_multiplier, 1e-12);
  }
}

// minimise ½(x0² + x1²) with x0 + x1 = 1, x0 <= 0.2: x = (0.2, 0.8), the
// equality's multiplier is 0.8 and the bound x0 <= 0.2 carries 0.6.
TEST(SolveDual, EqualityMultipliersComeFirst) {
  dual_problem p;
  p.n = 2;
  p.m = 1;
  p.H = {1, 0, 0, 1};
  p.Hinv = {1, 0, 0, 1};
  p.q = {0, 0};
  p.y = {1, 1};
  p.e = 1.0;
  p.l = {0, 0};
  p.u = {0.2, 10};
  // The equality is accepted within 1e-5, which bounds the error of the
  // dual as well.
  ASSERT_EQ(p.solve(1e-5, 1e-6, 200, 0), RESULT_OPTIMAL);
  EXPECT_EQ(p.x[0], 0.2);
  EXPECT_NEAR(p.x[1], 0.8, 1e-5);
  EXPECT_NEAR(p.lambda[1] - p.lambda[0], 0.8, 1e-5);  // threshold b
  EXPECT_NEAR(p.lambda[2], 0.6, 2e-5);                // x0 <= u0
  EXPECT_NEAR(p.lambda[3], 0.0, 1e-12);               // x1 <= u1
  EXPECT_NEAR(p.lambda[4], 0.0, 1e-12);               // -x0 <= -l0
  EXPECT_NEAR(p.lambda[5], 0.0, 1e-12);               // -x1 <= -l1
}

// The inverse of the n x n matrix a, by Gauss-Jordan elimination.
dense inverse(dense a, int n) {
  dense inv(static_cast<std::size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[pivot * n + c])) pivot = r;
    for (int j = 0; j < n; ++j) {
      std::swap(a[c * n + j], a[pivot * n + j]);
      std::swap(inv[c * n + j], inv[pivot * n + j]);
    }
    const double d = a[c * n + c];
    for (int j = 0; j < n; ++j) {
      a[c * n + j] /= d;
      inv[c * n + j] /= d;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r * n + c];
      for (int j = 0; j < n; ++j) {
        a[r * n + j] -= f * a[c * n + j];
        inv[r * n + j] -= f * inv[c * n + j];
      }
    }
  }
  return inv;
}

// A subproblem of a 1-slack QP at C = 1e13 (the first fifty lines of the
// bundled log under -w 4): its equality's terms reach 1.4e12, where a unit
// in the last place of the sum is worth 2.4e-4, and the best point misses
// the sum by that unit. Held to 1e-5 no point passed, so every pass
// tightened the sweeps' precision and the round ran its whole budget;
// within the rounding of the sum's terms it is optimal.
TEST(SolveDual, AnEqualityOfHugeTermsIsMetWithinTheirRounding) {
  dual_problem p;
  p.n = 6;
  p.m = 1;
  p.H = {37.10710137419543,   -11.745791584630247, 16.000827899154991,  30.9243247562219,   12.207567302320088,
         12.666688965724434,  -11.745791584630247, 23.215796082854222,  -16.427606900883617, -14.3489309201252,
         -11.136115589071698, -8.958335506031835,  16.000827899154991,  -16.427606900883617, 21.566634405846269,
         17.184909594965848,  16.316449261124504,  13.877199935117284,  30.9243247562219,   -14.3489309201252,
         17.184909594965848,  34.834941596056602,  12.664548528979774,  20.295355061028602, 12.207567302320088,
         -11.136115589071698, 16.316449261124504,  12.664548528979774,  12.67549730067581,  10.50926169684544,
         12.666688965724434,  -8.958335506031835,  13.877199935117284,  20.295355061028602, 10.50926169684544,
         32.167868065251042};
  p.Hinv = inverse(p.H, 6);
  p.q = {-22858326368174.297, 23468010580281.105, -30809478702059.266,
         -24549871789493.625, -23309213971612.555, -19824571960278.793};
  p.y = dense(6, 1.0);
  p.e = 1428571478478.9912;
  p.l = dense(6, 0.0);
  p.u = dense(6, 1e13);
  EXPECT_EQ(p.solve(1e-5, 0.2, 200, 1), RESULT_OPTIMAL);
  double sum = 0.0;
  for (double v : p.x) sum += v;
  EXPECT_NEAR(sum, p.e, 1e-14 * p.e);
}

TEST(SolveDual, UnusableEqualityCountIsReportedAndTreatedAsOne) {
  dual_problem p;
  p.n = 2;
  p.m = 2;  // scratch sized for the larger count
  p.H = {1, 0, 0, 1};
  p.Hinv = {1, 0, 0, 1};
  p.q = {0, 0};
  p.y = {1, 1};
  p.e = 1.0;
  p.l = {0, 0};
  p.u = {10, 10};
  testing::internal::CaptureStderr();
  const int result = p.solve(1e-5, 1e-6, 200, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("SOLVE DUAL: inappropriate number of eq-constrains!: ", 0), 0u) << err;
  EXPECT_EQ(result, RESULT_OPTIMAL);
  EXPECT_NEAR(p.x[0] + p.x[1], 1.0, 1e-5);
  EXPECT_NEAR(p.x[0], 0.5, 1e-6);
}

// Projected Gauss-Seidel sweeps from zero on the dual of a problem without
// equality, built here from Hinv (the solver may reuse its own D as scratch).
dense sweeps_from_zero(const dual_problem& p, int sweeps) {
  const int n = p.n;
  const int k = 2 * n;
  dense D(static_cast<std::size_t>(k * k)), d(static_cast<std::size_t>(k));
  for (int i = 0; i < n; ++i) {
    double v = 0.0;
    for (int j = 0; j < n; ++j) {
      const double h = p.Hinv[static_cast<std::size_t>(i * n + j)];
      D[static_cast<std::size_t>(i * k + j)] = h;
      D[static_cast<std::size_t>(i * k + n + j)] = -h;
      D[static_cast<std::size_t>((n + i) * k + j)] = -h;
      D[static_cast<std::size_t>((n + i) * k + n + j)] = h;
      v += h * p.q[static_cast<std::size_t>(j)];
    }
    d[static_cast<std::size_t>(i)] = p.u[static_cast<std::size_t>(i)] + v;
    d[static_cast<std::size_t>(n + i)] = -p.l[static_cast<std::size_t>(i)] - v;
  }
  dense lw(static_cast<std::size_t>(k), 0.0);
  for (int t = 0; t < sweeps; ++t) {
    for (int i = 0; i < k; ++i) {
      double s = d[static_cast<std::size_t>(i)];
      for (int j = 0; j < k; ++j) s += D[static_cast<std::size_t>(i * k + j)] * lw[static_cast<std::size_t>(j)];
      const double dii = D[static_cast<std::size_t>(i * k + i)];
      double v = -(s - lw[static_cast<std::size_t>(i)] * dii) / dii;
      if (v < 0.0) v = 0.0;
      lw[static_cast<std::size_t>(i)] = v;
    }
  }
  return lw;
}

// Two correlated variables both pushed onto their upper bounds: the closer
// c is to 1, the slower the dual converges. A negative tolerance makes every
// check fail, so only the budget ends the iteration.
dual_problem correlated_pair(double c) {
  const double det = 1 - c * c;
  dual_problem p;
  p.n = 2;
  p.H = {1, c, c, 1};
  p.Hinv = {1 / det, -c / det, -c / det, 1 / det};
  p.q = {-10, -10};
  p.y = {1, 1};
  p.l = {0, 0};
  p.u = {1, 1};
  return p;
}

TEST(SolveDual, FailingCheckWithoutGoalStopsAtTheBudget) {
  struct row {
    int max_iterations;
    int sweeps;  // fifth - 1 sweeps in each of the five passes
  };
  for (const row c : {row{10, 5}, row{200, 195}}) {
    SCOPED_TRACE(c.max_iterations);
    dual_problem p = correlated_pair(0.99);
    EXPECT_EQ(p.solve(0.0, -100.0, c.max_iterations, 0), RESULT_ITERATION_LIMIT);
    const dense expected = sweeps_from_zero(p, c.sweeps);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(p.lambda[i], expected[i]);
    const dense one_more = sweeps_from_zero(p, c.sweeps + 1);
    EXPECT_NE(p.lambda[0], one_more[0]);
    for (int i = 0; i < 2; ++i) {
      EXPECT_GE(p.x[i], 0.0);
      EXPECT_LE(p.x[i], 1.0);
    }
  }
}

// With goal the budget keeps growing only while each pass reaches the
// precision asked of it; a dual that converges too slowly for that stops
// where it would without goal.
TEST(SolveDual, GoalExtendsTheBudgetOnlyWhileThePassesConverge) {
  dual_problem fast = correlated_pair(0.5);
  EXPECT_EQ(fast.solve(1e-5, -100.0, 25, 0), RESULT_ITERATION_LIMIT);
  EXPECT_EQ(fast.solve(1e-5, -100.0, 25, 1), RESULT_DUAL_CONVERGED);
  // Both bounds carry 10 - 1.5.
  EXPECT_NEAR(fast.lambda[0], 8.5, 1e-9);
  EXPECT_NEAR(fast.lambda[1], 8.5, 1e-9);

  dual_problem slow = correlated_pair(0.99);
  EXPECT_EQ(slow.solve(0.0, -100.0, 10, 1), RESULT_ITERATION_LIMIT);
  const dense expected = sweeps_from_zero(slow, 5);
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(slow.lambda[i], expected[i]);
}

TEST(SolveDual, FailingCheckOnAStillDualIsDualConverged) {
  dual_problem p = one_variable(2, -1, 0, 10);
  EXPECT_EQ(p.solve(1e-5, -0.5, 200, 0), RESULT_DUAL_CONVERGED);
  EXPECT_DOUBLE_EQ(p.x[0], 0.5);
}

TEST(SolveDual, BudgetBelowFiveMakesNoSweepButStillRecoversThePoint) {
  dual_problem p = one_variable(1, -5, 0, 2);
  EXPECT_EQ(p.solve(1e-5, 1e-3, 4, 0), RESULT_ITERATION_LIMIT);
  EXPECT_EQ(p.x[0], 2.0);  // -Hinv q = 5, cut to the bound
  EXPECT_EQ(p.lambda[0], 0.0);
  EXPECT_EQ(p.lambda[1], 0.0);
}

TEST(SolveDual, NotANumberInTheProblemIsReported) {
  dual_problem p = one_variable(1, std::numeric_limits<double>::quiet_NaN(), 0, 2);
  EXPECT_EQ(p.solve(1e-5, 1e-3, 200, 0), RESULT_NAN);

  // A zero diagonal of the dual runs into infinities.
  dual_problem q = one_variable(1, -1, 0, 2);
  q.Hinv = {0.0};
  const int result = q.solve(1e-5, 1e-3, 200, 0);
  EXPECT_TRUE(result == RESULT_NAN || result == RESULT_ITERATION_LIMIT ||
              result == RESULT_DUAL_CONVERGED)
      << result;
}

}  // namespace
}  // namespace korvan
