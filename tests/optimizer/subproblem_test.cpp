// Subproblem assembly and the model update: the terms of the subproblem,
// the support-vector list, the score update and the plain optimality check.
#include "optimizer/subproblem.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/globals.h"
#include "common/kernel.h"
#include "optimizer_fixture.h"

namespace korvan::test {
namespace {

// Documents x0 = (1, 0), x1 = (1, 1), x2 = (0, 2), x3 = (3, 0); linear kernel.
struct four_documents {
  qp_case q = {{{1, 0}, {1, 1}, {0, 2}, {3, 0}}, {1.0, 2.0, 0.5, 1.5}, {1, 1, 2, 2}, {1, 1, 1, 1}, 2};
  case_documents d{q};
  std::vector<int32_t> signs = {1, 1, 1, 1};
  learning_parms lp;
  kernel_parms kp;
  model m;
  four_documents() {
    lp.use_threshold = 0;
    lp.tube_width = 0.0;
    lp.upper_bounds = {1.0, 1.0, 1.0, 1.0};
    m.support_vectors.resize(6);
    m.alphas.assign(6, 0.0);
    m.doc_index.assign(6, -1);
    m.sv_count = 1;
  }
};

TEST(Subproblem, TermsHoldTheFixedVariablesAndTheEqualityTheOthers) {
  four_documents f;
  const std::vector<double> a = {0.5, 0.25, 0.0, 0.125};
  // Support vectors 0, 1 and 3; the working set is {1, 2}.
  const std::vector<double> prev(4, 0.0);
  const int32_t all[] = {0, 1, 3, -1};
  calculate_svm_model(f.d.docs.data(), f.signs.data(), a.data(), prev.data(), &f.lp, all, &f.m);
  // scores_i = sum_j a_j K(j, i).
  std::vector<double> scores(4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) scores[static_cast<std::size_t>(i)] += a[static_cast<std::size_t>(j)] * kernel(&f.kp, f.d.docs[j], f.d.docs[i]);
  const int32_t ws[] = {1, 2, -1};
  const std::vector<int32_t> chosen = {0, 1, 1, 0};
  const std::vector<int32_t> excluded = {0, 0, 0, 1};
  std::vector<double> h(4), lin(2), init(2), lo(2), up(2), coef(2), eq(1);
  qp_problem qp{0, 0, coef.data(), eq.data(), h.data(), lin.data(), init.data(), lo.data(), up.data()};
  f.lp.use_threshold = 1;
  compute_matrices_for_optimization(f.d.docs.data(), f.signs.data(), excluded.data(), 0.75, chosen.data(), ws,
                                    &f.m, a.data(), scores.data(), f.q.c.data(), 2, &f.lp, &f.kp, &qp);
  EXPECT_EQ(qp.size, 2);
  EXPECT_EQ(qp.eq_count, 1);
  // K(1,1) = 2, K(1,2) = 2, K(2,2) = 4.
  EXPECT_EQ(h, (std::vector<double>{2, 2, 2, 4}));
  // linear_p = scores_p - (K a over the set)_p - c_p: the part of the other variables.
  EXPECT_DOUBLE_EQ(lin[0], (0.5 * 1 + 0.125 * 3) - 2.0);
  EXPECT_DOUBLE_EQ(lin[1], (0.5 * 0 + 0.125 * 0) - 0.5);
  EXPECT_EQ(init, (std::vector<double>{0.25, 0.0}));
  EXPECT_EQ(up, (std::vector<double>{1.0, 1.0}));
  // Only support vector 0 is outside the set and not excluded: -0.75 + 0.5.
  EXPECT_DOUBLE_EQ(eq[0], -0.25);
}

TEST(Subproblem, StoredKernelValuesBuildTheSameSubproblemAndCountTheSame) {
  four_documents f;
  const std::vector<double> a = {0.5, 0.25, 0.0, 0.125};
  const std::vector<double> scores = {1.0, -2.0, 0.5, 3.0};
  const std::vector<int32_t> chosen = {1, 1, 0, 1}, excluded(4, 0);
  const int32_t ws[] = {3, 0, 1, -1};
  struct built {
    std::vector<double> h = std::vector<double>(9), lin = std::vector<double>(3), init = std::vector<double>(3),
                        lo = std::vector<double>(3), up = std::vector<double>(3), coef = std::vector<double>(3),
                        eq = std::vector<double>(1);
    long evaluations = 0;
  };
  const auto build = [&](pair_values* pairs) {
    built b;
    qp_problem qp{0, 0, b.coef.data(), b.eq.data(), b.h.data(), b.lin.data(), b.init.data(), b.lo.data(), b.up.data()};
    const long before = kernel_cache_statistic;
    compute_matrices_for_optimization(f.d.docs.data(), f.signs.data(), excluded.data(), 0.0, chosen.data(), ws, &f.m,
                                      a.data(), scores.data(), f.q.c.data(), 3, &f.lp, &f.kp, &qp, pairs);
    b.evaluations = kernel_cache_statistic - before;
    return b;
  };
  const built plain = build(nullptr);
  pair_values pairs;
  ASSERT_TRUE(pairs.prepare(f.d.docs.data(), 4, &f.kp, &f.lp));
  // The first build fills the table, the second reads it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const built stored = build(&pairs);
    EXPECT_EQ(stored.h, plain.h);
    EXPECT_EQ(stored.lin, plain.lin);
    EXPECT_EQ(stored.evaluations, plain.evaluations);
  }
  // It applies to the linear kernel only, and only while n * n doubles fit
  // in the kernel cache's size.
  kernel_parms rbf = f.kp;
  rbf.kernel_type = RBF;
  EXPECT_FALSE(pairs.prepare(f.d.docs.data(), 4, &rbf, &f.lp));
  EXPECT_FALSE(pairs.in_use());
  learning_parms small = f.lp;
  small.kernel_cache_mb = 0;
  EXPECT_FALSE(pairs.prepare(f.d.docs.data(), 4, &f.kp, &small));
}

TEST(Subproblem, EmptyWorkingSetChangesNothing) {
  four_documents f;
  const std::vector<double> a(4, 0.0);
  std::vector<double> scores(4, 0.0);
  const int32_t ws[] = {-1};
  const int32_t active[] = {0, 1, 2, 3, -1};
  const std::vector<int32_t> zero(4, 0);
  std::vector<double> eq(1);
  qp_problem qp{9, 9, nullptr, eq.data(), nullptr, nullptr, nullptr, nullptr, nullptr};
  compute_matrices_for_optimization(f.d.docs.data(), f.signs.data(), zero.data(), 0.0, zero.data(), ws, &f.m,
                                    a.data(), scores.data(), f.q.c.data(), 0, &f.lp, &f.kp, &qp);
  EXPECT_EQ(qp.size, 0);
  std::vector<double> weights(3, 0.0);
  std::vector<double> row(4);
  update_linear_component(f.d.docs.data(), f.signs.data(), active, a.data(), a.data(), ws, &f.kp, nullptr,
                          scores.data(), row.data(), weights.data());
  EXPECT_EQ(scores, std::vector<double>(4, 0.0));
  EXPECT_EQ(calculate_svm_model(f.d.docs.data(), f.signs.data(), a.data(), a.data(), &f.lp, ws, &f.m), 0);
}

TEST(Subproblem, SupportVectorListKeepsJoinOrderAndFillsGapsFromTheEnd) {
  four_documents f;
  std::vector<double> prev(4, 0.0), a = {0.5, 0.25, 1.0, 0.125};
  const int32_t all[] = {0, 1, 2, 3, -1};
  EXPECT_EQ(calculate_svm_model(f.d.docs.data(), f.signs.data(), a.data(), prev.data(), &f.lp, all, &f.m), 4);
  EXPECT_EQ(f.m.bounded_count, 1);  // x2 at its bound
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(f.m.support_vectors[static_cast<std::size_t>(k)]->docnum, k - 1);
  // 0 leaves: the last one (3) takes its slot; 2 drops from its bound.
  prev = a;
  a = {0.0, 0.5, 0.75, 0.125};
  const int32_t ws[] = {0, 1, 2, -1};
  EXPECT_EQ(calculate_svm_model(f.d.docs.data(), f.signs.data(), a.data(), prev.data(), &f.lp, ws, &f.m), 3);
  EXPECT_EQ(f.m.support_vectors[1]->docnum, 3);
  EXPECT_EQ(f.m.doc_index[3], 1);
  EXPECT_EQ(f.m.doc_index[0], -1);
  EXPECT_EQ(f.m.alphas[2], 0.5);
  EXPECT_EQ(f.m.bounded_count, 0);
  // Removing the last one moves nothing.
  prev = a;
  a[2] = 0.0;
  const int32_t last[] = {2, -1};
  EXPECT_EQ(calculate_svm_model(f.d.docs.data(), f.signs.data(), a.data(), prev.data(), &f.lp, last, &f.m), 2);
  EXPECT_EQ(f.m.doc_index[2], -1);
  EXPECT_EQ(f.m.support_vectors[1]->docnum, 3);
  EXPECT_EQ(f.m.support_vectors[2]->docnum, 1);
}

TEST(Subproblem, UnchangedVariablesCostNoKernelRowAndTheBufferEndsClear) {
  four_documents f;
  const std::vector<double> prev = {0.0, 0.5, 0.0, 0.0}, a = {0.25, 0.5, 0.0, 0.0};
  const int32_t ws[] = {0, 1, -1};
  const int32_t active[] = {0, 1, 2, 3, -1};
  for (int type : {LINEAR, RBF}) {
    f.kp.kernel_type = type;
    std::vector<double> scores(4, 0.0), weights(3, 0.0);
    std::vector<double> row(4);
    kernel_cache_statistic = 0;
    update_linear_component(f.d.docs.data(), f.signs.data(), active, a.data(), prev.data(), ws, &f.kp, nullptr,
                            scores.data(), row.data(), weights.data());
    EXPECT_EQ(kernel_cache_statistic, type == LINEAR ? 0 : 4);  // one row, of x0
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(scores[static_cast<std::size_t>(i)], 0.25 * kernel(&f.kp, f.d.docs[0], f.d.docs[i]), 1e-7);
    EXPECT_EQ(weights, std::vector<double>(3, 0.0));
  }
}

TEST(Subproblem, OptimalityCheckIsStrictAndEmptyListsAreOptimal) {
  four_documents f;
  const std::vector<int32_t> zero(4, 0);
  std::vector<int32_t> last(4, 1);
  double maxdiff = 5.0;
  const int32_t none[] = {-1};
  f.lp.kt_epsilon = 0.001;
  const std::vector<double> a = {0.0, 0.5, 1.0, 0.0};
  // dist = target for 0 and 1; 2 at its bound short of its target (as it
  // may be); 3 at 0 short by 0.5.
  const std::vector<double> scores = {1.0, 2.0, 0.25, 1.0};
  EXPECT_EQ(check_optimality(&f.m, f.signs.data(), a.data(), scores.data(), f.q.c.data(), &f.lp, &maxdiff, 0.001,
                             zero.data(), none, last.data(), 7, &f.kp),
            0);
  EXPECT_EQ(maxdiff, 0.0);
  const int32_t active[] = {0, 1, 2, 3, -1};
  maxdiff = 0.0;
  EXPECT_EQ(check_optimality(&f.m, f.signs.data(), a.data(), scores.data(), f.q.c.data(), &f.lp, &maxdiff, 0.001,
                             zero.data(), active, last.data(), 7, &f.kp),
            1);
  EXPECT_DOUBLE_EQ(maxdiff, 0.5);
  // 1 lies between its bounds and 3 short of its target: unsettled; with the
  // linear kernel's shrink epsilon of 0, 0 (exactly at its target) and 2 are
  // settled.
  EXPECT_EQ(last, (std::vector<int32_t>{1, 7, 1, 7}));
}

}  // namespace
}  // namespace korvan::test
