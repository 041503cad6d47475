#include "solver/active_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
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

}  // namespace
}  // namespace korvan
