#include "solver/active_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "solver/hildreth_dual.h"

namespace korvan {
namespace {

using dense = std::vector<double>;

struct box_qp {
  const char* name;
  int n;
  int m;
  dense H, q, y;
  double e;
  dense l, u, start;
};

// Largest violation of the Kuhn-Tucker conditions at x with the equality's
// multiplier mu, and of feasibility.
double kkt_violation(const box_qp& p, const dense& x, double mu) {
  double worst = 0.0;
  double lhs = 0.0;
  for (int i = 0; i < p.n; ++i) {
    double g = p.q[i] + (p.m == 1 ? mu * p.y[i] : 0.0);
    for (int j = 0; j < p.n; ++j) g += p.H[i * p.n + j] * x[j];
    if (x[i] < p.l[i] || x[i] > p.u[i]) worst = std::max(worst, 1.0);
    if (x[i] < p.u[i]) worst = std::max(worst, -g);
    if (x[i] > p.l[i]) worst = std::max(worst, g);
    lhs += p.y[i] * x[i];
  }
  if (p.m == 1) worst = std::max(worst, std::fabs(lhs - p.e));
  return worst;
}

// Near-duplicate rows make H nearly singular, which is where the dual
// iteration crawls; the finisher must not care.
std::vector<box_qp> cases() {
  std::vector<box_qp> all;
  // A row of almost no length beside a long one, with the equality, from a
  // start that misses it (as the dual iteration leaves it).
  all.push_back({"tiny row with equality", 2, 1, {4.3247720055520773, 9.5119089044240143e-05, 9.5119089044240143e-05,
                 1.4083634555114243e-08}, {-3.9750001143834233, -1.3250000000003577}, {1, 1}, 0.999999999961667,
                 {0, 0}, {1, 1}, {0, 0}});
  // Two documents 1e-4 apart, no equality: the pair's curvature across
  // them is 1e-8 of that along them.
  const double c = 1 - 1e-8;
  all.push_back({"near-duplicate pair", 2, 0, {1, c, c, 1}, {-1, -0.999}, {1, 1}, 0.0, {0, 0}, {10, 10}, {0, 0}});
  // Opposite labels and a point outside the box.
  all.push_back({"opposite labels", 3, 1, {2, 1, 0, 1, 2, 1, 0, 1, 2}, {-1, -2, 0.5}, {1, -1, 1}, 0.3, {0, 0, 0},
                 {1, 1, 1}, {2, -1, 0.5}});
  // Random near-duplicate Gram matrices of 8 variables.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int t = 0; t < 6; ++t) {
    const int n = 8, f = 8;
    std::vector<dense> v(n, dense(f));
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < f; ++k) v[i][k] = (i % 2 == 1 && t % 2 == 0) ? v[i - 1][k] + (unit(rng) < 0.5 ? 1e-4 : -1e-4) : unit(rng);
    box_qp p{"random near-duplicates", n, t % 3 == 0 ? 0 : 1, dense(n * n), dense(n), dense(n), 0.5, dense(n, 0.0),
             dense(n, 1.0), dense(n, 0.0)};
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        double s = 0.0;
        for (int k = 0; k < f; ++k) s += v[i][k] * v[j][k];
        p.H[i * n + j] = s;
      }
      p.q[i] = -unit(rng) * 2;
      p.y[i] = t % 2 == 0 ? 1.0 : (i % 3 == 0 ? -1.0 : 1.0);
    }
    all.push_back(p);
  }
  return all;
}

TEST(ActiveSet, MeetsTheKuhnTuckerConditionsWhateverTheConditioning) {
  for (const box_qp& p : cases()) {
    SCOPED_TRACE(p.name);
    dense x = p.start;
    dense work(static_cast<std::size_t>(active_set_work_size(p.n, p.m)));
    double mu = 0.0;
    EXPECT_TRUE(finish_active_set(p.n, p.m, p.H.data(), p.q.data(), p.y.data(), p.e, p.l.data(), p.u.data(), 1e-12,
                                  x.data(), &mu, work.data()));
    EXPECT_LE(kkt_violation(p, x, mu), 1e-9);
  }
}

// The dual iteration cannot finish a near-duplicate pair within its budget
// (it would need about 1e8 sweeps); the finisher takes over and the result
// is reported optimal.
TEST(ActiveSet, FinishesWhatTheDualIterationCannot) {
  const std::vector<box_qp> all = cases();
  const box_qp& p = all[1];
  const double det = p.H[0] * p.H[3] - p.H[1] * p.H[2];
  const dense Hinv = {p.H[3] / det, -p.H[1] / det, -p.H[2] / det, p.H[0] / det};
  for (const int goal : {0, 1}) {
    SCOPED_TRACE(goal);
    const int k = 2 * p.n;
    dense x(2), D(static_cast<std::size_t>(k * k)), d(k), lambda(k), lambda_work(k), r(2);
    EXPECT_EQ(solve_dual(p.n, p.m, 1e-5, 1e-3, 200, p.H.data(), p.q.data(), p.y.data(), &p.e, p.l.data(), p.u.data(),
                         x.data(), D.data(), d.data(), Hinv.data(), lambda.data(), lambda_work.data(), r.data(), goal),
              RESULT_OPTIMAL);
    EXPECT_LE(kkt_violation(p, x, 0.0), 1e-3);
  }
}

// Two rows whose difference is all the objective sees: along their sum it
// falls linearly, to the bound. At 1e6 that bound is the optimum; at 1e20
// the step there is so long that the rounding of the direction's curvature
// (zero only to its last places) could outweigh its whole gain, so the
// optimum is beyond what the arithmetic resolves: said, not followed.
TEST(ActiveSet, AFlatDirectionBeyondResolutionIsReportedNotFollowed) {
  const dense H = {1, -1, -1, 1}, q = {-1, 0};
  for (const double bound : {1e6, 1e20}) {
    SCOPED_TRACE(bound);
    const bool resolvable = bound < 1e10;
    const box_qp p{"flat", 2, 0, H, q, {1, 1}, 0.0, {0, 0}, {bound, bound}, {0, 0}};
    dense x = p.start, work(static_cast<std::size_t>(active_set_work_size(2, 0)));
    double mu = 0.0;
    bool unresolved = false;
    EXPECT_EQ(finish_active_set(2, 0, H.data(), q.data(), p.y.data(), 0.0, p.l.data(), p.u.data(), 1e-9, x.data(), &mu,
                                work.data(), &unresolved),
              resolvable);
    EXPECT_EQ(unresolved, !resolvable);
    if (resolvable) {
      EXPECT_LE(kkt_violation(p, x, mu), 1e-9);
    }
    // The same rows as a slack set whose sum (with its slack variable) is
    // the bound: the optimum puts their difference at 1/2 and their sum at it.
    const dense Hg = {1, -1, 0, -1, 1, 0, 0, 0, 0}, qg = {-1, 0, 0}, lg = {0, 0, 0}, ug = {bound, bound, HUGE_VAL},
                 e = {bound};
    const std::vector<int32_t> group = {0, 0, 0};
    dense xg = {0, 0, bound}, mug = {0}, workg(static_cast<std::size_t>(active_set_groups_work_size(3, 1)));
    unresolved = false;
    EXPECT_EQ(finish_active_set_groups(3, 1, group.data(), Hg.data(), qg.data(), e.data(), lg.data(), ug.data(), 1e-9,
                                       xg.data(), mug.data(), workg.data(), &unresolved),
              resolvable);
    EXPECT_EQ(unresolved, !resolvable);
    if (resolvable) {
      EXPECT_NEAR(xg[0] - xg[1], 0.5, 1e-6);
      EXPECT_NEAR(xg[0] + xg[1], bound, 1e-9 * bound);
    }
  }
  // A direction that falls by less than the tolerance is flat as far as any
  // check can tell: followed to the bound as ever, however far.
  const dense q_flat = {-1e-12, 0}, y = {1, 1}, l = {0, 0}, u = {1e20, 1e20};
  dense x = {0, 0}, work(static_cast<std::size_t>(active_set_work_size(2, 0)));
  double mu = 0.0;
  bool unresolved = false;
  EXPECT_TRUE(finish_active_set(2, 0, H.data(), q_flat.data(), y.data(), 0.0, l.data(), u.data(), 1e-9, x.data(), &mu,
                                work.data(), &unresolved));
  EXPECT_FALSE(unresolved);
}

// The finisher for groups on the problems of a shared-slack step: the
// members of each slack set and one slack variable of the set (no
// curvature, no cost, no upper bound) sum to C. Rows of three features
// for up to twelve variables, near copies among them, and C from 1 to 1e9,
// where the optimum lies far along directions of no curvature.
TEST(ActiveSetGroups, MeetsTheKuhnTuckerConditionsOfEverySet) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int t = 0; t < 12; ++t) {
    const int members = 4 + t % 9;
    const int groups = 1 + t % 3;
    const int n = members + groups;
    const double c = std::pow(10.0, t % 4 * 3);
    SCOPED_TRACE("case " + std::to_string(t) + ", C " + std::to_string(c));
    std::vector<dense> v(static_cast<std::size_t>(members), dense(3));
    for (int i = 0; i < members; ++i)
      for (int k = 0; k < 3; ++k)
        v[i][k] = i % 3 == 1 ? v[i - 1][k] + (unit(rng) < 0.5 ? 1e-4 : -1e-4) : unit(rng);
    dense H(static_cast<std::size_t>(n * n), 0.0), q(n, 0.0), l(n, 0.0), u(n, HUGE_VAL), x(n, 0.0), e(groups, c),
        mu(groups, 0.0);
    std::vector<int32_t> group(n);
    for (int i = 0; i < members; ++i) {
      for (int j = 0; j < members; ++j) H[i * n + j] = v[i][0] * v[j][0] + v[i][1] * v[j][1] + v[i][2] * v[j][2];
      q[i] = -1 - unit(rng) * 60;
      u[i] = c;
      group[i] = i % groups;
    }
    for (int g = 0; g < groups; ++g) {
      group[members + g] = g;
      x[members + g] = c;  // every set starts empty
    }
    dense work(static_cast<std::size_t>(active_set_groups_work_size(n, groups)));
    ASSERT_TRUE(finish_active_set_groups(n, groups, group.data(), H.data(), q.data(), e.data(), l.data(), u.data(),
                                         1e-9, x.data(), mu.data(), work.data()));
    // Rounding of gradients built from values up to C.
    const double slack = 1e-9 * (1.0 + c);
    dense sum(groups, 0.0);
    for (int i = 0; i < n; ++i) {
      double g = q[i] + mu[group[i]];
      for (int j = 0; j < n; ++j) g += H[i * n + j] * x[j];
      EXPECT_GE(x[i], l[i]);
      EXPECT_LE(x[i], u[i]);
      if (x[i] < u[i]) {
        EXPECT_GE(g, -slack) << i;
      }
      if (x[i] > l[i]) {
        EXPECT_LE(g, slack) << i;
      }
      sum[group[i]] += x[i];
    }
    for (int g = 0; g < groups; ++g) EXPECT_NEAR(sum[g], c, 1e-12 * c) << g;
  }
}

}  // namespace
}  // namespace korvan
