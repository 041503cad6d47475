// Random dual problems solved by the optimizer and by an independent
// reference in the test: the objectives must agree within the tolerance and
// the solutions must be feasible, whatever the kernel, the slack sets, the
// starting point, the shrinking and the cache.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "optimizer_fixture.h"

namespace korvan::test {
namespace {

struct property_case {
  const char* name;
  int kernel_type;
  int sets;          // 0: independent slacks (plain loop)
  bool with_start;
  int n_max;
  int n_min = 1;
  int iter_to_shrink = 100;  // 2 shrinks from early on (shrinking needs 100 candidates)
  int trials = 12;
};

class OptimizerProperty : public testing::TestWithParam<property_case> {
 protected:
  void SetUp() override { verbosity = 0; }
};

// Largest violation of the constraints of the dual.
double infeasibility(const qp_case& q, const std::vector<double>& a, const std::vector<double>& u, bool shared,
                     double cbound) {
  double worst = 0.0;
  std::vector<double> sum(q.c.size() + 64, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    worst = std::max(worst, -a[i]);
    worst = std::max(worst, a[i] - u[i]);
    if (shared) sum[static_cast<std::size_t>(q.sid[i])] += a[i];
  }
  if (shared)
    for (double s : sum) worst = std::max(worst, s - cbound);
  return worst;
}

void check_against_reference(const qp_case& q, const run_settings& s, const std::string& what) {
  const std::vector<double> k = kernel_matrix(q, s.kernel_type, s.gamma);
  std::vector<double> u(q.c.size());
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = s.cbound * q.cost[i];
  const std::vector<double> ref = reference_solution(k, q, u, s.shared, s.cbound);
  const double w_ref = dual_objective(k, q.c, ref);

  const run_result r = run_optimizer(q, s);
  const double w = dual_objective(k, q.c, r.alpha);
  // A violation of at most kt_epsilon on every variable costs at most
  // kt_epsilon per unit of dual mass; kernel rows in single precision add a
  // relative error.
  double mass = 0.0;
  if (s.shared) {
    std::vector<bool> seen(q.c.size() + 64, false);
    for (int32_t sid : q.sid)
      if (!seen[static_cast<std::size_t>(sid)]) {
        seen[static_cast<std::size_t>(sid)] = true;
        mass += s.cbound;
      }
  } else {
    for (double b : u) mass += b;
  }
  const double tolerance = 2.0 * s.kt_epsilon * mass + 1e-6 * (1.0 + std::fabs(w_ref));
  EXPECT_NEAR(w, w_ref, tolerance) << what;
  EXPECT_GE(w, w_ref - 1e-9 * (1.0 + std::fabs(w_ref))) << what << ": better than the optimum?";
  EXPECT_LE(infeasibility(q, r.alpha, u, s.shared, s.cbound), 1e-9) << what;
}

TEST_P(OptimizerProperty, MatchesReferenceObjective) {
  const property_case& pc = GetParam();
  std::mt19937 rng(12345u + static_cast<unsigned>(pc.kernel_type * 100 + pc.sets * 10 + pc.with_start));
  for (int trial = 0; trial < pc.trials; ++trial) {
    const int n = pc.n_min + static_cast<int>(rng() % static_cast<unsigned>(pc.n_max - pc.n_min + 1));
    const int features = 2 + static_cast<int>(rng() % 12u);
    qp_case q = random_case(rng, n, features, pc.sets);
    run_settings s;
    s.kernel_type = pc.kernel_type;
    s.gamma = 0.3;
    s.shared = pc.sets > 0;
    s.cbound = 0.5 + (rng() % 20) / 4.0;
    s.iter_to_shrink = pc.iter_to_shrink;
    if (!s.shared) {
      std::uniform_real_distribution<double> cost(0.2, 1.5);
      for (double& c : q.cost) c = cost(rng);
    }
    if (pc.with_start) {
      // Negative values and values beyond the bounds are clipped first.
      std::uniform_real_distribution<double> start(-1.0, 2.0);
      for (std::size_t i = 0; i < q.c.size(); ++i) s.start.push_back(start(rng) * s.cbound / static_cast<double>(n));
    }
    const std::string what = std::string(pc.name) + " trial " + std::to_string(trial) + " n=" + std::to_string(n);
    check_against_reference(q, s, what);
    // The same problem with the kernel cache: no room at all, and plenty.
    if (pc.kernel_type != LINEAR) {
      run_settings small = s;
      small.cache_mb = 1;
      check_against_reference(q, small, what + " cache 1MB");
      run_settings large = s;
      large.cache_mb = 40;
      check_against_reference(q, large, what + " cache 40MB");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizerProperty,
    testing::Values(property_case{"linear_plain", LINEAR, 0, false, 60},
                    property_case{"linear_plain_start", LINEAR, 0, true, 60},
                    property_case{"linear_one_set", LINEAR, 1, false, 60},
                    property_case{"linear_one_set_start", LINEAR, 1, true, 60},
                    property_case{"linear_many_sets", LINEAR, 7, false, 60},
                    property_case{"linear_many_sets_start", LINEAR, 7, true, 60},
                    property_case{"rbf_plain", RBF, 0, false, 60},
                    property_case{"rbf_plain_start", RBF, 0, true, 60},
                    property_case{"rbf_one_set", RBF, 1, false, 60},
                    property_case{"rbf_many_sets", RBF, 5, true, 60},
                    // Large enough for shrinking, which removes at least 100 at a time.
                    property_case{"linear_plain_shrinking", LINEAR, 0, false, 260, 150, 2, 3},
                    property_case{"linear_sets_shrinking", LINEAR, 12, true, 260, 150, 2, 3},
                    property_case{"rbf_plain_shrinking", RBF, 0, true, 260, 150, 2, 3},
                    property_case{"rbf_sets_shrinking", RBF, 12, false, 260, 150, 2, 3}),
    [](const testing::TestParamInfo<property_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvan::test
