// Shrinking and reactivation: the minimum number of candidates, the
// snapshots, exact scores after reactivation, and which variables come back.
#include "optimizer/shrinking.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/kernel.h"
#include "optimizer/subproblem.h"
#include "optimizer_fixture.h"

namespace korvan::test {
namespace {

struct shrink_fixture {
  int32_t n;
  shrink_state state;
  learning_parms lp;
  kernel_parms kp;
  std::vector<int32_t> active_list;
  std::vector<int32_t> last_unsettled;
  std::vector<int32_t> inconsistent;
  std::vector<double> a;
  explicit shrink_fixture(int32_t size, int kernel_type = RBF)
      : n(size), active_list(static_cast<std::size_t>(size) + 11), last_unsettled(static_cast<std::size_t>(size), 50),
        inconsistent(static_cast<std::size_t>(size), 0), a(static_cast<std::size_t>(size), 0.0) {
    init_shrink_state(&state, n, default_snapshot_capacity);
    compute_index(state.active.data(), n, active_list.data());
    lp.iter_to_shrink = 100;
    kp.kernel_type = kernel_type;
  }
  int32_t shrink(int32_t minimum) {
    return shrink_problem(&lp, &state, &kp, active_list.data(), last_unsettled.data(), 200, n, minimum, a.data(),
                          inconsistent.data());
  }
};

TEST(ShrinkProblem, NeedsTheMinimumNumberOfSettledVariables) {
  shrink_fixture f(300);
  // Settled: unsettled last at iteration 50, more than 100 before 200.
  std::fill(f.last_unsettled.begin() + 99, f.last_unsettled.end(), 150);
  EXPECT_EQ(f.shrink(100), 300);
  EXPECT_EQ(f.state.snapshot_count, 0);
  EXPECT_TRUE(f.state.alpha_snapshots.empty());
  f.last_unsettled[99] = 99;  // exactly 101 iterations ago: settled
  f.inconsistent[200] = 1;    // flagged ones count too
  EXPECT_EQ(f.shrink(100), 199);
  EXPECT_EQ(f.state.snapshot_count, 1);
  EXPECT_EQ(f.state.active[99], 0);
  EXPECT_EQ(f.state.active[200], 0);
  EXPECT_EQ(f.state.active[100], 1);
  EXPECT_EQ(f.active_list[0], 100);
  EXPECT_EQ(index_length(f.active_list.data()), 199);
}

TEST(ShrinkProblem, LinearKernelTakesNoSnapshots) {
  shrink_fixture f(300, LINEAR);
  EXPECT_EQ(f.shrink(100), 0);
  EXPECT_EQ(f.state.snapshot_count, 0);
  EXPECT_TRUE(f.state.alpha_snapshots.empty());
}

// Scores of a random problem, and of the variables removed, made exact
// again by reactivation after the active ones kept moving.
void check_reactivated_scores(int kernel_type) {
  std::mt19937 rng(11);
  const int32_t n = 240;
  qp_case q = random_case(rng, n, 6, 0);
  case_documents d(q);
  shrink_fixture f(n, kernel_type);
  f.kp.rbf_gamma = 0.5;
  f.lp.c_bound = 1.0;
  f.lp.upper_bounds.assign(static_cast<std::size_t>(n), 1.0);
  f.lp.shrink_epsilon = 0.0;
  std::vector<int32_t> signs(static_cast<std::size_t>(n), 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (double& v : f.a) v = unit(rng) < 0.5 ? 0.0 : unit(rng);
  auto exact_scores = [&](const std::vector<double>& a) {
    std::vector<double> s(static_cast<std::size_t>(n), 0.0);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < n; ++j) s[static_cast<std::size_t>(i)] += a[static_cast<std::size_t>(j)] * kernel(&f.kp, d.docs[j], d.docs[i]);
    return s;
  };
  std::vector<double> scores = exact_scores(f.a);
  if (kernel_type == LINEAR) {
    // The linear bookkeeping starts from the last reactivation.
    f.state.alpha_at_reactivation = f.a;
    f.state.scores_at_reactivation = scores;
  }
  // The first 110 have been settled long enough.
  f.last_unsettled.assign(f.last_unsettled.size(), 150);
  std::fill(f.last_unsettled.begin(), f.last_unsettled.begin() + 110, 10);
  ASSERT_EQ(f.shrink(100), n - 110);
  // The active variables move; only their scores are kept up to date.
  std::vector<double> moved = f.a;
  for (int32_t i = 110; i < n; ++i) moved[static_cast<std::size_t>(i)] = unit(rng);
  const std::vector<double> now = exact_scores(moved);
  for (int32_t i = 110; i < n; ++i) scores[static_cast<std::size_t>(i)] = now[static_cast<std::size_t>(i)];
  model m;
  std::vector<double> row(static_cast<std::size_t>(n));
  std::vector<double> weights(8, 0.0);
  std::vector<int32_t> scratch(static_cast<std::size_t>(n) + 11);
  double maxdiff = -1.0;
  reactivate_inactive_examples(signs.data(), moved.data(), &f.state, scores.data(), q.c.data(), n, &f.lp,
                               f.inconsistent.data(), d.docs.data(), &f.kp, nullptr, &m, row.data(),
                               weights.data(), scratch.data(), &maxdiff);
  for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(scores[static_cast<std::size_t>(i)], now[static_cast<std::size_t>(i)], 1e-5) << i;
  for (double w : weights) EXPECT_EQ(w, 0.0);  // the buffer is left clear
  EXPECT_GE(maxdiff, 0.0);
  if (kernel_type != LINEAR) {
    // Only the newest snapshot is kept, and it holds the current values.
    ASSERT_EQ(f.state.snapshot_count, 1);
    EXPECT_EQ(std::vector<double>(f.state.alpha_snapshots[0].get(), f.state.alpha_snapshots[0].get() + n), moved);
  }
}

TEST(Reactivation, RestoresExactScoresWithTheLinearKernel) { check_reactivated_scores(LINEAR); }
TEST(Reactivation, RestoresExactScoresFromSnapshots) { check_reactivated_scores(RBF); }

TEST(Reactivation, BringsBackWhatMayMoveAndEverythingWithSharedSlacks) {
  // Three removed variables at the lower bound; target 1 (c = 1), shrink_epsilon 0.25.
  for (bool shared : {false, true}) {
    const qp_case q = {{{0.0}, {0.0}, {0.0}}, {1.0, 1.0, 1.0}, {1, 1, 1}, {1, 1, 1}, 1};
    case_documents d(q);
    shrink_fixture f(3, LINEAR);
    f.lp.upper_bounds = {1.0, 1.0, 1.0};
    f.lp.shrink_epsilon = 0.25;
    f.lp.shared_slack = shared ? 1 : 0;
    f.state.active = {0, 0, 0};
    // dist = target + shrink_epsilon exactly stays removed; below it comes back.
    std::vector<double> scores = {1.25, 1.2, 3.0};
    f.state.scores_at_reactivation = scores;
    std::vector<int32_t> signs = {1, 1, 1};
    model m;
    std::vector<double> row(3);
    std::vector<double> weights(2, 0.0);
    std::vector<int32_t> scratch(14);
    double maxdiff = 0.0;
    reactivate_inactive_examples(signs.data(), f.a.data(), &f.state, scores.data(), q.c.data(), 3, &f.lp,
                                 f.inconsistent.data(), d.docs.data(), &f.kp, nullptr, &m, row.data(),
                                 weights.data(), scratch.data(), &maxdiff);
    if (shared) {
      EXPECT_EQ(f.state.active, (std::vector<int32_t>{1, 1, 1}));
    } else {
      EXPECT_EQ(f.state.active, (std::vector<int32_t>{0, 1, 0}));
    }
    EXPECT_EQ(maxdiff, 0.0);  // nothing at the lower bound lies short of its target
  }
}

}  // namespace
}  // namespace korvan::test
