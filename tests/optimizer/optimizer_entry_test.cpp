// The optimizer's entry end to end: exact small problems, the progress and
// statistics lines, the starting point, the default C, the Gram lookup, the
// alpha file and the ways the entry refuses a problem.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "common/dense.h"
#include "common/kernel.h"
#include "optimizer/loops.h"
#include "optimizer_fixture.h"
#include "support/test_support.h"

namespace korvan::test {
namespace {

class OptimizerEntry : public testing::Test {
 protected:
  void SetUp() override { verbosity = 0; }
  void TearDown() override { verbosity = 0; }
};

// One row per document.
qp_case rows_case(std::vector<std::vector<double>> x, std::vector<double> c, std::vector<int32_t> sid = {}) {
  qp_case q;
  q.x = std::move(x);
  q.c = std::move(c);
  q.sid = sid.empty() ? std::vector<int32_t>(q.c.size(), 0) : std::move(sid);
  q.cost.assign(q.c.size(), 1.0);
  for (const auto& row : q.x) q.features = std::max<int32_t>(q.features, static_cast<int32_t>(row.size()));
  return q;
}

// The run-time figures depend on the machine.
std::string without_times(const std::string& out) {
  return std::regex_replace(out, std::regex("Runtime in cpu-seconds: [^\n]*"), "Runtime in cpu-seconds: T");
}

std::string captured_raw(const qp_case& q, const run_settings& s, run_result* r = nullptr,
                         optimizer_outcome* outcome = nullptr) {
  testing::internal::CaptureStdout();
  run_result result = run_optimizer(q, s, outcome);
  if (r != nullptr) *r = result;
  return testing::internal::GetCapturedStdout();
}

std::string captured(const qp_case& q, const run_settings& s, run_result* r = nullptr,
                     optimizer_outcome* outcome = nullptr) {
  return without_times(captured_raw(q, s, r, outcome));
}

TEST_F(OptimizerEntry, EmptyProblemRunsOneIterationAndReportsZeros) {
  verbosity = 1;
  for (bool shared : {false, true}) {
    run_settings s;
    s.shared = shared;
    run_result r;
    const std::string out = captured(rows_case({}, {}), s, &r);
    const std::string counts = shared ? "Number of SV: 0\nNumber of non-zero slack variables: 0 (0 slacks have non-zero alpha)\n"
                                      : "Number of SV: 0 (including 0 at upper bound)\n";
    EXPECT_EQ(out, "Optimizing.done. (2 iterations)\nOptimization finished (maxdiff=0.00000).\n"
                   "Runtime in cpu-seconds: T\nDual objective value: dval=0.00000\nNorm of weight vector: |w|=0.00000\n" +
                       counts +
                       "L1 loss: loss=0.00000\nNorm of longest example vector: |x|=0.00000\n"
                       "Number of kernel evaluations: 0\n")
        << shared;
    EXPECT_EQ(r.sv_count, 0);
    EXPECT_EQ(r.bounded_count, 0);
  }
}

TEST_F(OptimizerEntry, OneVariableSolvedExactlyWithEveryLineInPlace) {
  // W(a) = a²/2 - a/2 is least at a = 1/2, inside the bound 1.
  verbosity = 1;
  run_result r;
  const std::string out = captured(rows_case({{1.0}}, {0.5}), run_settings{}, &r);
  EXPECT_EQ(out,
            "Optimizing.done. (2 iterations)\nOptimization finished (maxdiff=0.00000).\n"
            "Runtime in cpu-seconds: T\nDual objective value: dval=0.12500\nNorm of weight vector: |w|=0.50000\n"
            "Number of SV: 1 (including 0 at upper bound)\nL1 loss: loss=0.00000\n"
            "Norm of longest example vector: |x|=1.00000\n"
            // 3 for the mean distance, 1 for the subproblem, 3 for the sphere, 1 for the longest vector.
            "Number of kernel evaluations: 8\n");
  EXPECT_DOUBLE_EQ(r.alpha[0], 0.5);
  EXPECT_EQ(r.threshold, 0.0);
}

TEST_F(OptimizerEntry, VariablesAtTheirBoundAreCountedAndLossIsTheShortfall) {
  // Orthogonal documents with a bound of 1: a_i = min(c_i / |x_i|², 1).
  verbosity = 1;
  run_settings s;
  run_result r;
  const std::string out = captured(rows_case({{1, 0, 0}, {0, 1, 0}, {0, 0, 2}}, {3.0, 0.5, 1.0}), s, &r);
  EXPECT_NEAR(r.alpha[0], 1.0, 1e-12);
  EXPECT_NEAR(r.alpha[1], 0.5, 1e-9);
  EXPECT_NEAR(r.alpha[2], 0.25, 1e-9);
  EXPECT_NE(out.find("Number of SV: 3 (including 1 at upper bound)\n"), std::string::npos) << out;
  // Document 0 reaches a score of 1 where 3 is asked for.
  EXPECT_NE(out.find("L1 loss: loss=2.00000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Norm of longest example vector: |x|=2.00000\n"), std::string::npos) << out;
}

TEST_F(OptimizerEntry, ProblemOptimalAtTheStartStopsAfterOneIteration) {
  verbosity = 1;
  for (bool shared : {false, true}) {
    run_settings s;
    s.shared = shared;
    run_result r;
    const std::string out =
        captured(rows_case({{1, 2}, {0, 1}, {3, 0}}, {-1.0, 0.0, -0.5}, {1, 1, 2}), s, &r);
    EXPECT_EQ(out.rfind("Optimizing.done. (2 iterations)\n", 0), 0u) << out;
    EXPECT_EQ(r.sv_count, 0);
    for (double a : r.alpha) EXPECT_EQ(a, 0.0);
  }
}

TEST_F(OptimizerEntry, CZeroBecomesOneOverTheSquaredMeanDistance) {
  verbosity = 1;
  run_settings s;
  s.cbound = 0.0;
  optimizer_outcome outcome{};
  // Both documents lie at distance 2 from the origin: C = 1/4, returned (the
  // request keeps its 0).
  const std::string out = captured(rows_case({{2, 0}, {0, 2}}, {5.0, 5.0}), s, nullptr, &outcome);
  EXPECT_EQ(out.rfind("Setting default regularization parameter C=0.2500\n", 0), 0u) << out;
  EXPECT_DOUBLE_EQ(outcome.c_bound, 0.25);
}

TEST_F(OptimizerEntry, CZeroWithoutAUsableMeanStaysZero) {
  // No documents (0/0) or only empty ones (1/0): no default can be formed,
  // and every bound stays 0 instead of becoming not a number.
  verbosity = 1;
  for (const qp_case& q : {rows_case({}, {}), rows_case({{0.0}, {0.0}}, {1.0, 1.0})}) {
    run_settings s;
    s.cbound = 0.0;
    optimizer_outcome outcome{};
    run_result r;
    const std::string out = captured(q, s, &r, &outcome);
    EXPECT_EQ(out.find("Setting default"), std::string::npos) << out;
    EXPECT_EQ(outcome.c_bound, 0.0);
    for (double a : r.alpha) EXPECT_EQ(a, 0.0);
  }
}

TEST_F(OptimizerEntry, StartingPointIsClippedToItsBoundsAndReplacedBySolution) {
  // Orthogonal documents: the optimum is a = (1, 0.5, 0.25) under the bound 1.
  const qp_case q = rows_case({{1, 0, 0}, {0, 1, 0}, {0, 0, 2}}, {3.0, 0.5, 1.0});
  for (std::vector<double> start : {std::vector<double>{-5.0, -0.5, 9.0}, std::vector<double>{1.0, 0.5, 0.25},
                                    std::vector<double>{0.0, 0.0, 0.0}}) {
    run_settings s;
    s.start = start;
    const run_result r = run_optimizer(q, s);
    EXPECT_NEAR(r.alpha[0], 1.0, 1e-12);
    EXPECT_NEAR(r.alpha[1], 0.5, 1e-9);
    EXPECT_NEAR(r.alpha[2], 0.25, 1e-9);
  }
  // A start at the optimum needs no step.
  verbosity = 1;
  run_settings s;
  s.start = {1.0, 0.5, 0.25};
  const std::string out = captured(q, s);
  EXPECT_EQ(out.rfind("Computing starting state...done.\nOptimizing.done. (2 iterations)\n", 0), 0u) << out;
}

TEST_F(OptimizerEntry, SingleSaturatedSlackSetSharesTheBound) {
  // Three documents of one slack set that each want more than C alone.
  run_settings s;
  s.shared = true;
  s.cbound = 0.5;
  const qp_case q = rows_case({{1, 0}, {0, 1}, {1, 1}}, {2.0, 2.0, 2.0}, {1, 1, 1});
  const run_result r = run_optimizer(q, s);
  double sum = 0.0;
  for (double a : r.alpha) sum += a;
  EXPECT_NEAR(sum, 0.5, 1e-9);
  EXPECT_EQ(r.bounded_count, 1);
  // The set's margin is met by the support vector furthest from the origin.
  const std::vector<double> k = kernel_matrix(q, LINEAR, 1.0);
  const std::vector<double> ref = reference_solution(k, q, {0.5, 0.5, 0.5}, true, 0.5);
  EXPECT_NEAR(dual_objective(k, q.c, r.alpha), dual_objective(k, q.c, ref), 1e-5);
}

TEST_F(OptimizerEntry, JStepGoesToTheSetWithTheLargestExcess) {
  // Two saturated sets, started with all of each set's C on its first
  // document (K = I, so scores = a). Set slacks: max(3 - 1, 0.5) = 2 and
  // max(1.5 - 1, 3) = 3; the support vectors lie beyond their targets by
  // 1 + 2 - 3 = 0 and 1 + 3 - 1.5 = 2.5, at least the linear kernel's first
  // tolerance of 2.
  verbosity = 2;
  run_settings s;
  s.shared = true;
  s.cbound = 1.0;
  s.start = {1.0, 0.0, 1.0, 0.0};
  const qp_case q = rows_case({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, {3.0, 0.5, 1.5, 3.0},
                              {1, 1, 2, 2});
  const std::string out = captured(q, s);
  EXPECT_NE(out.find("Iteration 1: (j-step on 2) "), std::string::npos) << out;
}

TEST_F(OptimizerEntry, ProgressLinesAtVerbosityTwoNeverShowNotANumber) {
  verbosity = 2;
  std::mt19937 rng(3);
  for (bool shared : {false, true}) {
    run_settings s;
    s.shared = shared;
    const std::string out = captured_raw(random_case(rng, 12, 4, shared ? 2 : 0), s);
    EXPECT_NE(out.find("Iteration 1: "), std::string::npos) << out;
    EXPECT_NE(out.find(" vectors chosen\n => ("), std::string::npos) << out;
    EXPECT_EQ(out.find("nan"), std::string::npos) << out;
    EXPECT_EQ(out.find("inf"), std::string::npos) << out;
    EXPECT_NE(out.find("% for select)\n"), std::string::npos) << out;
  }
}

TEST_F(OptimizerEntry, VerbosityThreeShowsEveryStepOfAnIteration) {
  verbosity = 3;
  run_settings s;
  s.shared = true;
  const std::string out = captured(rows_case({{1, 0}, {0, 1}}, {1.0, 1.0}, {1, 1}), s);
  for (const char* text :
       {"Iteration 1: \nSelecting working set... (i-step) 2 vectors chosen\n",
        "Computing qp-matrices (type 0 kernel [degree 3, rbf_gamma 1.000000, coef_lin 1.000000, coef_const "
        "1.000000])...0..done\n",
        "Running optimizer...", "Calculating model...done\n", "Objective function (over active variables): ",
        " => (", "max violation="}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
}

TEST_F(OptimizerEntry, CheckOfInactiveVariablesIsShownAtVerbosityOneOnlyForKernels) {
  verbosity = 1;
  for (int type : {RBF, LINEAR}) {
    std::mt19937 rng(8);
    run_settings s;
    s.kernel_type = type;
    s.iter_to_shrink = 2;
    const std::string out = captured(random_case(rng, 200, 6, 0), s);
    const std::regex check(R"(\.\n Checking optimality of inactive variables\.\.\.(\d+\.\.)*done\.\n Number of inactive variables = \d+\n)");
    EXPECT_EQ(std::regex_search(out, check), type == RBF) << out;
    if (type == LINEAR) {
      EXPECT_EQ(out.find("Checking"), std::string::npos) << out;
    }
  }
}

TEST_F(OptimizerEntry, VerbosityZeroPrintsNothing) {
  std::mt19937 rng(4);
  run_settings s;
  s.shared = true;
  EXPECT_EQ(captured(random_case(rng, 20, 5, 3), s), "");
}

TEST_F(OptimizerEntry, GramLookupSolvesTheSameProblemAsTheLinearKernel) {
  // The 1-slack trainers hand over the constraint Gram matrix (kernel type 5).
  std::mt19937 rng(5);
  const qp_case q = random_case(rng, 25, 6, 1);
  run_settings s;
  s.shared = true;
  s.cbound = 3.0;
  const run_result linear = run_optimizer(q, s);

  case_documents d(q);
  const auto n = static_cast<int32_t>(q.c.size());
  kernel_parms lin;
  auto gram = create_matrix(n, n);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) (*gram)(i, j) = kernel(&lin, d.docs[i], d.docs[j]);
  learning_parms lp;
  lp.c_bound = 3.0;
  lp.shared_slack = 1;
  lp.kt_epsilon = 1e-5;
  lp.iter_to_shrink = 100;
  kernel_parms kp;
  kp.kernel_type = GRAM;
  kp.gram_matrix = gram.get();
  model m;
  std::vector<double> alpha(q.c.size(), 0.0);
  svm_learn_optimization(d.docs.data(), q.c.data(), n, q.features, lp, kp, nullptr, &m, alpha.data());
  EXPECT_EQ(m.kernel.kernel_type, GRAM);
  const std::vector<double> k = kernel_matrix(q, LINEAR, 1.0);
  EXPECT_NEAR(dual_objective(k, q.c, alpha), dual_objective(k, q.c, linear.alpha), 1e-4);
  // The model's support vectors are the caller's documents themselves.
  for (long j = 1; j < m.sv_count; ++j)
    EXPECT_EQ(m.support_vectors[static_cast<std::size_t>(j)].get(),
              d.docs[static_cast<std::size_t>(m.support_vectors[static_cast<std::size_t>(j)]->docnum)]);
}

TEST_F(OptimizerEntry, GoalToleranceOfZeroStillEnds) {
  // A tolerance of 0 can never be met; the floor keeps the run short.
  std::mt19937 rng(6);
  for (bool shared : {false, true}) {
    run_settings s;
    s.shared = shared;
    s.kt_epsilon = 0.0;
    optimizer_outcome outcome{};
    testing::internal::CaptureStdout();
    verbosity = 1;
    run_optimizer(random_case(rng, 30, 6, shared ? 1 : 0), s, &outcome);
    const std::string out = testing::internal::GetCapturedStdout();
    verbosity = 0;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("done. \\((\\d+) iterations\\)"))) << out;
    EXPECT_LT(std::stol(m[1]), 5000) << out;
    EXPECT_EQ(out.find("WARNING: Relaxing KT"), std::string::npos) << out;
    EXPECT_GE(outcome.kt_epsilon, kt_epsilon_floor);
  }
}

TEST_F(OptimizerEntry, WatchdogGivesUpWhenTheViolationStopsFalling) {
  // This problem's largest violation falls at the second iteration (a j-step
  // that keeps its set full) and rises at the third; with no iterations
  // allowed without progress the loop stops there.
  std::mt19937 rng(7);
  const qp_case q = random_case(rng, 8, 8, 1);
  run_settings s;
  s.shared = true;
  s.cbound = 2.0;
  s.kt_epsilon = 1e-3;
  s.max_iterations = 0;
  verbosity = 1;
  const std::string out = captured(q, s);
  EXPECT_NE(out.find("...\nWARNING: Relaxing KT-Conditions due to slow progress! Terminating!\ndone. (4 iterations)\n"),
            std::string::npos)
      << out;
}

TEST_F(OptimizerEntry, WatchdogLimitIsComparedWithoutOverflow) {
  std::mt19937 rng(7);
  const qp_case q = random_case(rng, 30, 6, 1);
  verbosity = 1;
  run_settings s;
  s.shared = true;
  learning_parms lp;
  testing::internal::CaptureStdout();
  {
    case_documents d(q);
    learning_parms p;
    p.c_bound = 1.0;
    p.shared_slack = 1;
    p.iter_to_shrink = 100;
    p.max_iterations = INT_MAX;
    kernel_parms kp;
    model m;
    svm_learn_optimization(d.docs.data(), q.c.data(), static_cast<int32_t>(q.c.size()), q.features, p, kp,
                           nullptr, &m, nullptr);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("WARNING: Relaxing KT-Conditions due to slow progress"), std::string::npos) << out;
  EXPECT_EQ(out.find("done. (2 iterations)"), std::string::npos) << out;
}

TEST_F(OptimizerEntry, AlphaFileHoldsOneValuePerConstraint) {
  temp_dir dir;
  const qp_case q = rows_case({{1, 0, 0}, {0, 1, 0}, {0, 0, 2}}, {3.0, 0.5, 1.0});
  case_documents d(q);
  learning_parms lp;
  lp.iter_to_shrink = 100;
  lp.c_bound = 1.0;
  lp.alpha_file = dir.file("alphas");
  kernel_parms kp;
  model m;
  verbosity = 1;
  testing::internal::CaptureStdout();
  svm_learn_optimization(d.docs.data(), q.c.data(), 3, q.features, lp, kp, nullptr, &m, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Writing alpha file...done\n"), std::string::npos) << out;
  const std::string text = read_file(dir.file("alphas"));
  double a0 = 0, a1 = 0, a2 = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%lf\n%lf\n%lf\n", &a0, &a1, &a2), 3) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(a0, 1.0);
  EXPECT_NEAR(a1, 0.5, 1e-9);
  EXPECT_NEAR(a2, 0.25, 1e-9);
}

using OptimizerEntryDeath = OptimizerEntry;

TEST_F(OptimizerEntryDeath, AlphaFileThatCannotBeWrittenEndsWithItsName) {
  const qp_case q = rows_case({{1.0}}, {1.0});
  EXPECT_EXIT(
      test::as_program([&] {
        case_documents d(q);
        learning_parms lp;
        lp.iter_to_shrink = 100;
        lp.alpha_file = "/nonexistent-dir/alphas";
        kernel_parms kp;
        model m;
        svm_learn_optimization(d.docs.data(), q.c.data(), 1, 1, lp, kp, nullptr, &m, nullptr);
      }),
      testing::ExitedWithCode(1), "/nonexistent-dir/alphas");
}

TEST_F(OptimizerEntryDeath, SharedSlackWithoutSlackIdIsRefused) {
  const qp_case q = rows_case({{1.0}, {2.0}}, {1.0, 1.0}, {1, 0});
  run_settings s;
  s.shared = true;
  EXPECT_EXIT(test::as_program([&] { run_optimizer(q, s); }), testing::ExitedWithCode(1),
              "Error: Missing shared slacks definitions in some of the examples.");
}

TEST_F(OptimizerEntryDeath, OverflowingKernelIsAnErrorNotAnOptimum) {
  // (x.y + 1)^400 is infinite for these documents.
  const qp_case q = rows_case({{3.0, 1.0}, {1.0, 4.0}, {2.0, 2.0}}, {1.0, 1.0, 1.0}, {1, 1, 1});
  for (bool shared : {false, true}) {
    EXPECT_EXIT(
        test::as_program([&] {
          case_documents d(q);
          learning_parms lp;
          lp.iter_to_shrink = 100;
          lp.shared_slack = shared ? 1 : 0;
          kernel_parms kp;
          kp.kernel_type = POLY;
          kp.degree = 400;
          model m;
          svm_learn_optimization(d.docs.data(), q.c.data(), 3, 2, lp, kp, nullptr, &m, nullptr);
        }),
        testing::ExitedWithCode(1), "")
        << shared;
  }
}

}  // namespace
}  // namespace korvan::test
