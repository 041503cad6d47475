// Shared-slack problems on which the loop once repeated the same j-step
// without progress until the watchdog ended it, far from the optimum: a
// j-step whose solve missed the set's sum by the solver's tolerance, and one
// whose solve left the set's members up to twice the tolerance apart.
#include <gtest/gtest.h>

#include <string>

#include "common/dense.h"
#include "tests/optimizer/optimizer_fixture.h"

namespace korvan::test {
namespace {

class SharedSlackStall : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = verbosity;
    verbosity = 0;
  }
  void TearDown() override { verbosity = saved_; }

 private:
  int saved_ = 0;
};

// Every slack set's sum within the bound.
void expect_feasible(const qp_case& q, const std::vector<double>& a, double cbound) {
  std::vector<double> sum(q.sid.size() + 1, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_GE(a[i], 0.0) << i;
    sum[static_cast<std::size_t>(q.sid[i])] += a[i];
  }
  for (std::size_t s = 0; s < sum.size(); ++s) EXPECT_LE(sum[s], cbound + 1e-9) << s;
}

TEST_F(SharedSlackStall, JStepWhoseSolveMissesTheSetSumStillConverges) {
  // 21 RBF rows in two sets. The inner solver returned some j-steps' results
  // a few 1e-6 above the set's total; cutting that off the first member undid
  // the move and the next j-step made it again, while the sets below their
  // bound were never served: the loop stopped at the watchdog with W -1.2247
  // instead of -1.3052.
  std::mt19937 rng(2532);
  const int n = 6 + static_cast<int>(rng() % 30);
  const int sets = 1 + static_cast<int>(rng() % 4);
  rng();  // the kernel draw: RBF
  const qp_case q = random_case(rng, n, 2 + static_cast<int>(rng() % 8), sets, 0.7);
  ASSERT_EQ(q.c.size(), 21u);
  run_settings s;
  s.kernel_type = RBF;
  s.gamma = 0.5;
  s.shared = true;
  s.kt_epsilon = 1e-6;
  s.cbound = 0.05 + static_cast<double>(rng() % 100) / 20.0;
  s.max_qp_size = 2 + static_cast<int>(rng() % 12);
  s.new_vars = rng() % 3 == 0 ? 0 : 2 + static_cast<int>(rng() % 5);
  ASSERT_EQ(s.max_qp_size, 13);
  ASSERT_EQ(s.new_vars, 2);
  // Far fewer idle iterations than the default: a stall shows quickly.
  s.max_iterations = 2000;
  const run_result r = run_optimizer(q, s);
  const auto k = kernel_matrix(q, RBF, s.gamma);
  const auto ref = reference_solution(k, q, std::vector<double>(q.c.size(), s.cbound), true, s.cbound);
  EXPECT_LE(r.max_diff, s.kt_epsilon);
  EXPECT_NEAR(dual_objective(k, q.c, r.alpha), dual_objective(k, q.c, ref), 1e-6);
  expect_feasible(q, r.alpha, s.cbound);
}

TEST_F(SharedSlackStall, JStepSolvedWithinTheSolverToleranceButNotTheLoopsStillConverges) {
  // A working set of four joint constraints from a 1-slack training run
  // (Gram matrix lookup, one set, C 1, a loose tolerance). The inner solver
  // accepts each member within the tolerance of the set's multiplier, so it
  // called the members' spread of 4.08 optimal, above the loop's 3.89: the
  // same j-step followed for 100,000 iterations.
  const double gram[4][4] = {{97.603186271751767, -4.227533422457582, 10.53538533315116, 30.001226190998146},
                             {-4.227533422457582, 1.0596923436897903, -0.23008664206319931, -1.3610855291825026},
                             {10.53538533315116, -0.23008664206319931, 1.214542334924221, 3.233675249992662},
                             {30.001226190998146, -1.3610855291825026, 3.233675249992662, 9.2471784317620802}};
  qp_case q;
  q.c = {68.273650000000643, 33.979960000000013, 42.367970000000021, 50.58255000000009};
  q.sid = {1, 1, 1, 1};
  q.cost = {1.0, 1.0, 1.0, 1.0};
  std::vector<double> k(16);
  auto g = create_matrix(4, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) (*g)(i, j) = k[static_cast<std::size_t>(i * 4 + j)] = gram[i][j];
  std::vector<std::unique_ptr<document>> owned;
  std::vector<document*> docs;
  for (int i = 0; i < 4; ++i) {
    owned.push_back(make_document({1.0}, i, 1, 1.0));
    owned.back()->gram_index = i;
    docs.push_back(owned.back().get());
  }
  learning_parms lp;
  lp.c_bound = 1.0;
  lp.shared_slack = 1;
  lp.kt_epsilon = 3.8931733787234393;
  lp.max_qp_size = 10;
  lp.new_vars_in_qp = 10;
  lp.iter_to_shrink = 100;
  lp.max_iterations = 2000;
  kernel_parms kp;
  kp.kernel_type = GRAM;
  kp.gram_matrix = g.get();
  std::vector<double> a = {0.38290678454886773, 0.48323778713620341, 0.13385542831492886, 0.0};
  model m;
  verbosity = 1;
  testing::internal::CaptureStdout();
  svm_learn_optimization(docs.data(), q.c.data(), 4, 701, lp, kp, nullptr, &m, a.data());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_LE(m.max_diff, 3.8931733787234393);
  // With one full set, W - W* is at most C times the members' spread, which
  // the returned maxdiff bounds.
  const auto ref = reference_solution(k, q, std::vector<double>(4, 1.0), true, 1.0);
  const double w = dual_objective(k, q.c, a), w_ref = dual_objective(k, q.c, ref);
  EXPECT_GE(w - w_ref, -1e-9);
  EXPECT_LE(w - w_ref, m.max_diff * 1.0) << w << " " << w_ref;
  expect_feasible(q, a, 1.0);
}

TEST_F(SharedSlackStall, JStepOnALinearlyDependentPairMovesOn) {
  // 120 linear rows in three sets from a starting point, shrinking early. The
  // subproblem size falls to the number of features, so a j-step's gradient
  // pick is the most violating pair; here two nearly equal rows, which the
  // solver cannot move apart while their sum is fixed.
  std::mt19937 rng(57);
  const int n = 105 + static_cast<int>(rng() % 40);
  const int sets = 1 + static_cast<int>(rng() % 12);
  rng();  // the kernel draw: linear
  const qp_case q = random_case(rng, n, 3 + static_cast<int>(rng() % 10), sets, 0.6);
  ASSERT_EQ(q.c.size(), 120u);
  run_settings s;
  s.shared = true;
  s.kt_epsilon = 1e-6;
  s.cbound = 0.05 + static_cast<double>(rng() % 100) / 20.0;
  s.iter_to_shrink = 1 + static_cast<int>(rng() % 3);
  s.max_qp_size = 2 + static_cast<int>(rng() % 19);
  s.new_vars = rng() % 3 == 0 ? 0 : 2 + static_cast<int>(rng() % 5);
  ASSERT_NE(rng() % 2, 0u);
  s.start.resize(q.c.size());
  for (double& v : s.start) v = (rng() % 4 == 0) ? static_cast<double>(rng() % 100) / 50.0 : 0.0;
  s.max_iterations = 3000;
  const run_result r = run_optimizer(q, s);
  const auto k = kernel_matrix(q, LINEAR, 1.0);
  const auto ref = reference_solution(k, q, std::vector<double>(q.c.size(), s.cbound), true, s.cbound);
  EXPECT_LE(r.max_diff, s.kt_epsilon);
  EXPECT_NEAR(dual_objective(k, q.c, r.alpha), dual_objective(k, q.c, ref), 1e-6);
  expect_feasible(q, r.alpha, s.cbound);
}

}  // namespace
}  // namespace korvan::test
