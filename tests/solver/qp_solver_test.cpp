#include "solver/qp_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/globals.h"

namespace korvan {
namespace {

// The solver state of the calls these tests make, started afresh where a
// test needs a known history.
qp_solver_state qp_state;

using dense = std::vector<double>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A subproblem that owns its arrays.
struct owned_qp {
  dense H, q, y, x0, l, u;
  double c0 = 0.0;
  int eq_count = 0;
  qp_problem qp{};

  qp_problem* get() {
    qp.size = static_cast<int32_t>(q.size());
    qp.eq_count = eq_count;
    qp.eq_coef = y.data();
    qp.eq_const = &c0;
    qp.hessian = H.data();
    qp.linear = q.data();
    qp.x_init = x0.data();
    qp.lower = l.data();
    qp.upper = u.data();
    return &qp;
  }
};

owned_qp diagonal(dense h, dense q, double upper) {
  owned_qp p;
  const std::size_t n = q.size();
  p.H.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) p.H[i * n + i] = h[i];
  p.q = std::move(q);
  p.y.assign(n, 1.0);
  p.x0.assign(n, 0.0);
  p.l.assign(n, 0.0);
  p.u.assign(n, upper);
  return p;
}

class OptimizeQp : public testing::Test {
 protected:
  void SetUp() override {
    qp_state = qp_solver_state{};
    parms.feature_count = 100;
  }
  void TearDown() override {
    qp_state = qp_solver_state{};
    verbosity = 0;
  }
  dense solve(owned_qp& p) {
    const double* x = optimize_qp(p.get(), &kt_epsilon, parms.max_qp_size, &threshold, &parms, qp_state);
    return dense(x, x + p.q.size());
  }

  learning_parms parms;
  double kt_epsilon = 0.001;
  double threshold = -1.0;
};

TEST_F(OptimizeQp, CleanSolvesSkipTheSmallRoundExceptEveryThirtyFirstCall) {
  owned_qp p = diagonal({1, 1}, {-1, -1}, 10);
  for (int call = 1; call <= 62; ++call) {
    const dense x = solve(p);
    SCOPED_TRACE(call);
    ASSERT_EQ(qp_state.roundnumber, call);
    ASSERT_EQ(qp_state.smallroundcount, call / 31);
    if (call % 31 != 0) {
      ASSERT_NEAR(x[0], 1.0, 1e-9);
      ASSERT_NEAR(x[1], 1.0, 1e-9);
    } else {
      // The small round starts again from x_init and moves one variable of
      // the pair (b1 = 0, b2 = 1), chosen by parity: its result stands.
      ASSERT_EQ(x[call == 31 ? 0 : 1], 0.0);
      ASSERT_NEAR(x[call == 31 ? 1 : 0], 1.0, 1e-9);
    }
  }
  EXPECT_EQ(qp_state.precision_violations, 0);
  EXPECT_EQ(threshold, 0.0);  // no equality
}

TEST_F(OptimizeQp, NoProgressForcesASmallRound) {
  owned_qp p = diagonal({1, 1}, {-1, -1}, 10);
  p.x0 = {1, 1};  // already the optimum
  const dense x = solve(p);
  EXPECT_EQ(qp_state.smallroundcount, 1);
  EXPECT_EQ(x, p.x0);
}

TEST_F(OptimizeQp, ThresholdIsTheEqualityMultiplier) {
  owned_qp p = diagonal({1, 1}, {0, 0}, 10);
  p.u = {0.2, 10};
  p.x0 = {0.1, 0.9};
  p.c0 = -1.0;  // x0 + x1 = 1
  p.eq_count = 1;
  threshold = 7.0;
  const dense x = solve(p);
  EXPECT_EQ(x[0], 0.2);
  EXPECT_NEAR(x[1], 0.8, 1e-5);
  EXPECT_NEAR(threshold, 0.8, 1e-5);

  // Without equality the threshold is 0 whatever the multipliers hold.
  owned_qp none = diagonal({1, 1}, {0, 0}, 10);
  threshold = 7.0;
  solve(none);
  EXPECT_EQ(threshold, 0.0);
}

TEST_F(OptimizeQp, ThresholdBeforeAnyDualSolveIsZero) {
  // One variable on an equality: both rounds end RESULT_SINGLE_VARIABLE and
  // no multiplier has ever been computed.
  owned_qp p = diagonal({1}, {-1}, 10);
  p.x0 = {0.5};
  p.c0 = -0.5;
  p.eq_count = 1;
  threshold = 7.0;
  const dense x = solve(p);
  EXPECT_EQ(x, p.x0);
  EXPECT_EQ(threshold, 0.0);
  EXPECT_EQ(qp_state.smallroundcount, 1);
  EXPECT_EQ(qp_state.precision_violations, 0);
}

TEST_F(OptimizeQp, WorkingSetSizeIsCutToTheNumberOfFeatures) {
  struct row {
    int features, before, after;
  };
  for (const row c : {row{5, 10, 5}, row{1, 10, 2}, row{0, 10, 2}, row{20, 10, 10}}) {
    SCOPED_TRACE(c.features);
    qp_state = qp_solver_state{};
    parms.feature_count = c.features;
    parms.max_qp_size = c.before;
    owned_qp p = diagonal({1, 1}, {-1, -1}, 10);
    solve(p);
    EXPECT_EQ(parms.max_qp_size, c.after);
  }
}

// Variable 2 carries no number, so the full solve fails; the small round
// freezes it (the pair is 0 and 1) and succeeds.
owned_qp nan_outside_the_pair(double scale) {
  return diagonal({scale, scale, scale}, {-scale, -2 * scale, nan}, 10);
}

TEST_F(OptimizeQp, NotANumberLowersTheSizeAndRaisesTheDependenceThreshold) {
  parms.max_qp_size = 10;
  owned_qp p = nan_outside_the_pair(1.0);
  const dense x = solve(p);
  EXPECT_EQ(parms.max_qp_size, 9);
  EXPECT_EQ(qp_state.lindep_sensitivity, 2e-8);
  EXPECT_EQ(qp_state.smallroundcount, 1);
  EXPECT_EQ(qp_state.precision_violations, 1);
  EXPECT_EQ(qp_state.maxiter, 200);
  // Small round 1 (odd) optimizes b2 = 0 and keeps b1 = 1 and variable 2.
  EXPECT_NEAR(x[0], 1.0, 1e-9);
  EXPECT_EQ(x[1], 0.0);
  EXPECT_EQ(x[2], 0.0);
}

TEST_F(OptimizeQp, NotANumberInTheSmallRoundKeepsTheStartingPoint) {
  owned_qp p = diagonal({1, 1}, {nan, nan}, 10);
  p.x0 = {0.5, 0.25};
  const dense x = solve(p);
  EXPECT_EQ(x, p.x0);
  EXPECT_EQ(qp_state.lindep_sensitivity, 4e-8);
  EXPECT_EQ(qp_state.precision_violations, 2);
}

TEST_F(OptimizeQp, SmallRoundOutOfSweepsRaisesTheBudget) {
  // x0 + x1 = 5 cannot be met within [0, 1]²: the dual never settles.
  owned_qp p = diagonal({1, 1}, {0, 0}, 1);
  p.x0 = {0.5, 0.5};
  p.c0 = -5.0;
  p.eq_count = 1;
  qp_state.maxiter = 10;
  const dense x = solve(p);
  EXPECT_EQ(qp_state.maxiter, 110);
  EXPECT_EQ(qp_state.precision_violations, 1);
  for (double v : x) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
}

TEST_F(OptimizeQp, FiftyOneFailuresRelaxTheToleranceOnce) {
  verbosity = 1;
  parms.max_qp_size = 10;
  // The curvature keeps every pivot above the dependence threshold even
  // after fifty-one doublings.
  owned_qp p = nan_outside_the_pair(1e9);
  testing::internal::CaptureStdout();
  for (int call = 1; call <= 50; ++call) solve(p);
  const std::string quiet = testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(qp_state.precision_violations, 50);
  EXPECT_EQ(kt_epsilon, 0.001);

  testing::internal::CaptureStdout();
  solve(p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nWARNING: Relaxing epsilon on KT-Conditions (0.010000).\n");
  EXPECT_DOUBLE_EQ(kt_epsilon, 0.01);
  EXPECT_EQ(qp_state.precision_violations, 0);

  testing::internal::CaptureStdout();
  for (int call = 1; call <= 50; ++call) solve(p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_DOUBLE_EQ(kt_epsilon, 0.01);
  EXPECT_EQ(parms.max_qp_size, 2);
}

TEST_F(OptimizeQp, RelaxingIsSilentBelowVerbosityOne) {
  owned_qp p = nan_outside_the_pair(1e9);
  testing::internal::CaptureStdout();
  for (int call = 1; call <= 51; ++call) solve(p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_DOUBLE_EQ(kt_epsilon, 0.01);
}

TEST_F(OptimizeQp, VerboseDump) {
  // Two identical vectors with equal labels: the analytic step solves it
  // exactly, so every printed digit is known.
  owned_qp p;
  p.H = {1, 1, 1, 1};
  p.q = {-1, -0.5};
  p.y = {1, 1};
  p.x0 = {0.5, 0.5};
  p.l = {0, 0};
  p.u = {1, 1};
  p.c0 = -1;
  p.eq_count = 1;
  verbosity = 4;
  testing::internal::CaptureStdout();
  const dense x = solve(p);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(x, (dense{1, 0}));
  EXPECT_EQ(out,
            "\n\n"
            "-1.000000: 1.000000 1.000000 : a=0.5000000000 < 1.000000: y=1.000000\n"
            "-0.500000: 1.000000 1.000000 : a=0.5000000000 < 1.000000: y=1.000000\n"
            "EQ: 1.000000*x0 + 1.000000*x1 = 1.000000\n\n"
            "real_qp_size(1)..."
            "before(-0.250000000000000000000000000000)..."
            "after(-0.500000000000000000000000000000)...result_sd(1)..."
            "return(1)..."
            "\n\n"
            "-1.000000: 1.000000 1.000000 : a=1.000000000000000000000000000000: nonopti=0: "
            "y=1.000000\n"
            "-0.500000: 1.000000 1.000000 : a=0.000000000000000000000000000000: nonopti=1: "
            "y=1.000000\n"
            "eq-constraint=0.000000000000000000000000000000\n"
            "b=0.000000\n"
            " smallroundcount=0 ");
}

TEST_F(OptimizeQp, BuffersOutliveCallsAndFollowTheFirstSize) {
  owned_qp small = diagonal({1, 1}, {-1, -1}, 10);
  const double* first = optimize_qp(small.get(), &kt_epsilon, 4, &threshold, &parms, qp_state);
  EXPECT_EQ(qp_state.capacity, 4);
  const double* second = optimize_qp(small.get(), &kt_epsilon, 4, &threshold, &parms, qp_state);
  EXPECT_EQ(first, second);
  // A caller breaking its promise gets larger buffers, not an overrun.
  owned_qp large = diagonal({1, 1, 1, 1, 1, 1}, {-1, -1, -1, -1, -1, -1}, 10);
  const double* x = optimize_qp(large.get(), &kt_epsilon, 4, &threshold, &parms, qp_state);
  EXPECT_EQ(qp_state.capacity, 6);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(x[i], 1.0, 1e-9);
}

// Which Hessians stop the caller: only curvature below 0 beyond the
// rounding of single-precision kernel rows.
TEST(NegativeCurvature, OnlyBeyondRounding) {
  const float rounded = 1.0f + 3e-7f;  // a cached kernel value of 1 after rounding
  const struct {
    const char* name;
    dense H;
    bool negative;
  } cases[] = {
      {"positive definite", {2, 1, 1, 2}, false},
      {"singular, identical rows", {1, 1, 1, 1}, false},
      {"singular after single-precision rounding", {1, rounded, rounded, 1}, false},
      {"three identical rows", {4, 4, 4, 4, 4, 4, 4, 4, 4}, false},
      {"all zero", {0, 0, 0, 0}, false},
      {"negative diagonal", {-1.52, 0, 0, 1}, true},
      {"indefinite with a positive diagonal", {1, 2, 2, 1}, true},
      {"indefinite third pivot", {1, 0, 1, 0, 1, 1, 1, 1, 1}, true},
  };
  for (const auto& c : cases) {
    const auto n = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(c.H.size()))));
    owned_qp p = diagonal(dense(n, 1.0), dense(n, -1.0), 1.0);
    p.H = c.H;
    dense scratch(c.H.size());
    EXPECT_EQ(has_negative_curvature(*p.get(), scratch.data()), c.negative) << c.name;
  }
}

// The Gram matrix of the 40 constraints of a 1-slack run at -c 1e9 (a
// click log of 60 features): positive semi-definite, its smallest
// eigenvalue 5.5e-16, but an elimination in order met a pivot of -1% of
// its largest entry there and stopped the run as if the linear kernel
// were indefinite.
TEST(NegativeCurvature, NotInTheGramMatrixOfNearlyDependentConstraints) {
  std::ifstream in(KORVAN_FIXTURES "/solver/near_dependent_hessian_40.txt");
  std::size_t n = 0;
  ASSERT_TRUE(in >> n);
  dense H(n * n);
  for (double& v : H) ASSERT_TRUE(in >> v);
  owned_qp p = diagonal(dense(n, 1.0), dense(n, -1.0), 1.0);
  p.H = H;
  dense scratch(H.size());
  EXPECT_FALSE(has_negative_curvature(*p.get(), scratch.data()));
  // Made indefinite by one entry it still is caught.
  p.H[1] = p.H[n] = 10.0;
  EXPECT_TRUE(has_negative_curvature(*p.get(), scratch.data()));
}

}  // namespace
}  // namespace korvan
