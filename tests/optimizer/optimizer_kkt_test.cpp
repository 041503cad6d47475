// A problem of a few thousand variables with the RBF kernel, shrinking and
// a kernel cache too small for all rows: the returned solution must meet the
// Kuhn-Tucker conditions on every variable, the removed ones included.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/kernel.h"
#include "optimizer_fixture.h"

namespace korvan::test {
namespace {

struct kkt_report {
  double worst = 0.0;      // largest violation of the optimality conditions
  double infeasible = 0.0;  // largest violation of the constraints
};

// Scores are recomputed here from the solution, in double precision.
kkt_report check_kkt(const qp_case& q, const std::vector<double>& a, double gamma, double cbound, bool shared) {
  const std::size_t n = q.c.size();
  kernel_parms kp;
  kp.kernel_type = RBF;
  kp.rbf_gamma = gamma;
  case_documents d(q);
  std::vector<std::size_t> support;
  for (std::size_t j = 0; j < n; ++j)
    if (a[j] > 0) support.push_back(j);
  std::vector<double> g(n);  // gradient of W: scores - c
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j : support) s += a[j] * kernel(&kp, d.docs[j], d.docs[i]);
    g[i] = s - q.c[i];
  }
  const double eps = 1e-10;
  kkt_report r;
  if (!shared) {
    for (std::size_t i = 0; i < n; ++i) {
      const double u = cbound * q.cost[i];
      r.infeasible = std::max({r.infeasible, -a[i], a[i] - u});
      if (a[i] > eps) r.worst = std::max(r.worst, g[i]);    // could still decrease
      if (a[i] < u - eps) r.worst = std::max(r.worst, -g[i]);  // could still increase
    }
    return r;
  }
  // Per slack set: a multiplier mu >= 0 of the sum bound with g_i + mu = 0
  // for a_i > 0 and g_i + mu >= 0 otherwise; mu > 0 only for a full set.
  int32_t max_sid = 0;
  for (int32_t s : q.sid) max_sid = std::max(max_sid, s);
  for (int32_t set = 1; set <= max_sid; ++set) {
    double sum = 0.0, lowest = 1e300, highest_support = -1e300;
    for (std::size_t i = 0; i < n; ++i) {
      if (q.sid[i] != set) continue;
      sum += a[i];
      r.infeasible = std::max(r.infeasible, -a[i]);
      lowest = std::min(lowest, g[i]);
      if (a[i] > eps) highest_support = std::max(highest_support, g[i]);
    }
    r.infeasible = std::max(r.infeasible, sum - cbound);
    const bool full = sum >= cbound - 1e-9;
    const double mu = full ? std::max(0.0, -lowest) : 0.0;
    r.worst = std::max(r.worst, -(lowest + mu));                   // a zero variable that should grow
    if (highest_support > -1e300) r.worst = std::max(r.worst, highest_support + mu);  // a support vector too high
  }
  return r;
}

TEST(OptimizerKkt, LargeRbfProblemWithShrinkingAndCacheIsOptimalOnEveryVariable) {
  std::mt19937 rng(2024);
  const int n = 2500;
  for (bool shared : {false, true}) {
    qp_case q = random_case(rng, n, 10, shared ? 400 : 0, 0.5);
    run_settings s;
    s.kernel_type = RBF;
    s.gamma = 2.0;
    s.cbound = 1.0;
    s.shared = shared;
    s.kt_epsilon = 1e-3;
    s.iter_to_shrink = 5;  // shrinking from early on
    s.cache_mb = 4;        // 419 rows of 2500: evictions and dropped columns
    verbosity = 2;
    testing::internal::CaptureStdout();
    const run_result r = run_optimizer(q, s);
    const std::string out = testing::internal::GetCapturedStdout();
    verbosity = 0;
    EXPECT_NE(out.find(" Shrinking...done.\n"), std::string::npos) << (shared ? "shared" : "plain");
    EXPECT_NE(out.find(" Checking optimality of inactive variables..."), std::string::npos);
    EXPECT_EQ(out.find("WARNING"), std::string::npos);
    const kkt_report k = check_kkt(q, r.alpha, s.gamma, s.cbound, shared);
    // The loop's tolerance, plus the single precision of cached kernel rows.
    EXPECT_LE(k.worst, 1e-3 + 2e-4) << (shared ? "shared" : "plain");
    EXPECT_LE(k.infeasible, 1e-9);
    EXPECT_GT(r.sv_count, 50);
  }
}

}  // namespace
}  // namespace korvan::test
