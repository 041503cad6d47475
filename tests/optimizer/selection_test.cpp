// Working-set selection: the top-n order, the two directions of the
// gradient pick and their limits, and the rotating pick.
#include "optimizer/selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/parameters.h"
#include "optimizer/subproblem.h"

namespace korvan {
namespace {

TEST(SelectTopN, ListsTheLargestInDescendingOrderEarlierFirstAmongEquals) {
  struct top_case {
    std::vector<double> criteria;
    int k;
    std::vector<int32_t> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const top_case cases[] = {
      {{3, 1, 4, 1, 5, 9, 2, 6}, 3, {5, 7, 4}},
      {{2, 7, 7, 1, 7}, 2, {1, 2}},     // a later equal value does not displace
      {{1, 2}, 5, {1, 0}},              // k beyond the range
      {{4, 3}, 0, {}},                  // k 0: nothing
      // Not a number enters only in the first k places, and once k-th it blocks the rest.
      {{1, nan, 3, 2}, 2, {0, 1}},
      {{nan, 1, 3}, 2, {0, 2}},
  };
  for (const top_case& c : cases) {
    std::vector<int32_t> order(c.criteria.size() + 1, -7);
    select_top_n(c.criteria.data(), static_cast<int32_t>(c.criteria.size()), order.data(), c.k);
    const std::vector<int32_t> got(order.begin(), order.begin() + static_cast<long>(c.expected.size()));
    EXPECT_EQ(got, c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(order[0], -7);
    }
  }
}

// Five variables of sign +1; slopes scores - c decide the picks.
struct selection_fixture {
  std::vector<int32_t> signs = {1, 1, 1, 1, 1};
  std::vector<double> a = {0.0, 0.5, 1.0, 0.0, 0.3};
  std::vector<double> scores = {0.0, 0.0, 0.0, 0.0, 0.0};
  std::vector<double> rhs = {1.0, -2.0, 3.0, 0.5, 2.0};
  std::vector<int32_t> inconsistent = std::vector<int32_t>(5, 0);
  std::vector<int32_t> active = {0, 1, 2, 3, 4, -1, -1, -1, -1};
  std::vector<int32_t> working_set = std::vector<int32_t>(16, -1);
  std::vector<double> criteria = std::vector<double>(5);
  std::vector<int32_t> order = std::vector<int32_t>(5);
  std::vector<int32_t> candidates = std::vector<int32_t>(16);
  std::vector<int32_t> chosen = std::vector<int32_t>(5, 0);
  learning_parms lp;
  selection_fixture() {
    lp.tube_width = 0.0;
    lp.upper_bounds = {1.0, 1.0, 1.0, 1.0, 1.0};
  }
  int32_t grad(int32_t qp_size) {
    return select_next_qp_subproblem_grad(signs.data(), a.data(), scores.data(), rhs.data(), 5, qp_size, &lp,
                                          inconsistent.data(), active.data(), working_set.data(), criteria.data(),
                                          order.data(), nullptr, 0, candidates.data(), chosen.data());
  }
  std::vector<int32_t> members() const {
    std::vector<int32_t> out;
    for (int32_t i = 0; working_set[static_cast<std::size_t>(i)] >= 0; ++i) out.push_back(working_set[static_cast<std::size_t>(i)]);
    return out;
  }
};

TEST(SelectGradient, TakesHalfFromEachDirectionAndRespectsTheBounds) {
  selection_fixture f;
  // Lowering is open to 1, 2, 4 (a > 0), raising to 0, 1, 3, 4 (a < U).
  // Slopes scores - c: 0: -1, 1: 2, 2: -3, 3: -0.5, 4: -2.
  EXPECT_EQ(f.grad(4), 4);
  EXPECT_EQ(f.members(), (std::vector<int32_t>{1, 4, 0, 3}));
  for (int32_t j : {0, 1, 3, 4}) EXPECT_EQ(f.chosen[static_cast<std::size_t>(j)], 1);
  // Picks are appended after the members already there.
  f.chosen.assign(5, 0);
  f.working_set = {2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  f.chosen[2] = 1;
  EXPECT_EQ(f.grad(2), 2);
  // Lowered: 1 (slope 2 beats 4's -2); raised: 4 (c - scores 2 beats 0's 1).
  EXPECT_EQ(f.members(), (std::vector<int32_t>{2, 1, 4}));
}

TEST(SelectGradient, SizesBelowTwoAddNothingAndOddSizesLoseOnePlace) {
  for (int32_t size : {0, 1}) {
    selection_fixture f;
    EXPECT_EQ(f.grad(size), 0);
    EXPECT_TRUE(f.members().empty());
  }
  selection_fixture f;
  EXPECT_EQ(f.grad(5), 4);
}

TEST(SelectGradient, FreePlacesOfOneDirectionAreNotTakenByTheOther) {
  selection_fixture f;
  f.a = {0.0, 0.0, 0.0, 0.0, 1.0};  // only 4 can be lowered
  EXPECT_EQ(f.grad(6), 4);        // 1 lowered, 3 raised
  EXPECT_EQ(f.members().front(), 4);
}

TEST(SelectGradient, VariablesAtBothBoundsOrFlaggedAreNeverPicked) {
  selection_fixture f;
  f.lp.upper_bounds = {1.0, 1.0, 1e-10, 1.0, 1.0};
  f.a[2] = 0.5e-10;  // within alpha_epsilon of both bounds
  f.inconsistent[1] = 1;
  f.grad(10);
  for (int32_t j : f.members()) {
    EXPECT_NE(j, 2);
    EXPECT_NE(j, 1);
  }
  selection_fixture empty;
  empty.active = {-1, -1};
  EXPECT_EQ(empty.grad(10), 0);
}

TEST(SelectRotating, DependsOnlyOnTheIterationAndTheActiveSet) {
  auto pick = [](int32_t iteration) {
    selection_fixture f;
    select_next_qp_subproblem_rand(f.signs.data(), f.a.data(), 5, 4, &f.lp, f.inconsistent.data(), f.active.data(),
                                   f.working_set.data(), f.criteria.data(), f.order.data(), nullptr,
                                   f.candidates.data(), f.chosen.data(), iteration);
    return f.members();
  };
  EXPECT_EQ(pick(101), pick(101));
  // Criteria (j + 101) mod 5 = 1, 2, 3, 4, 0: lowering among 1, 2, 4 takes
  // 2 and 1, raising among 0, 3, 4 takes 3 and 0.
  EXPECT_EQ(pick(101), (std::vector<int32_t>{2, 1, 3, 0}));
  EXPECT_NE(pick(101), pick(102));
}

TEST(IndexLists, ComputeClearAndAdd) {
  const std::vector<int32_t> flags = {0, 1, 1, 0, 1};
  std::vector<int32_t> list(16, 7);
  EXPECT_EQ(compute_index(flags.data(), 5, list.data()), 3);
  EXPECT_EQ(std::vector<int32_t>(list.begin(), list.begin() + 7), (std::vector<int32_t>{1, 2, 4, -1, -1, -1, -1}));
  add_to_index(list.data(), 0);
  EXPECT_EQ(index_length(list.data()), 4);
  EXPECT_EQ(list[3], 0);
  clear_index(list.data());
  EXPECT_EQ(index_length(list.data()), 0);
}

}  // namespace
}  // namespace korvan
