// The trainers' common steps: one ranking's scaled difference, pruning.
#include <gtest/gtest.h>

#include <vector>

#include "api/joint_feature.h"
#include "api/ranking_data.h"
#include "common/globals.h"
#include "common/sparse_vector.h"
#include "struct/constraint_steps.h"
#include "support/test_support.h"

namespace korvan {
namespace {

// No length is passed along, so the appended word with feature number 0 has to mark the end of the
// vector.
svector_list vec(std::vector<word> words) {
  words.push_back({0, 0.0f});
  return create_svector(words.data(), nullptr, 1.0);
}

TEST(RemoveInactiveConstraints, DropsConstraintsInactiveForTheLimitAndRenumbersTheRest) {
  constraint_set cset;
  std::vector<double> alpha;
  std::vector<int> last_active;
  for (int k = 0; k < 4; ++k) append_constraint(&cset, &alpha, &last_active, vec({{1, 1.0f}}), k, 1, 0);
  // Set only after the appends, which write their own last argument into this array. The
  // gram_index values 10 to 13 below let each survivor be traced to its old position.
  last_active = {10, -1, 11, 10};
  alpha = {0.0, 0.5, 0.25, 0.0};
  for (int k = 0; k < 4; ++k) cset.left_sides[static_cast<std::size_t>(k)]->gram_index = 10 + k;

  remove_inactive_constraints(&cset, &alpha, 59, &last_active, 50);
  EXPECT_EQ(cset.count, 4);  // 59 - 10 < 50
  // Constraints 0 and 3 are now idle for 60 - 10 = 50 iterations, which reaches the limit;
  // constraint 2, at 60 - 11 = 49, stays.
  remove_inactive_constraints(&cset, &alpha, 60, &last_active, 50);
  ASSERT_EQ(cset.count, 2);
  EXPECT_EQ(cset.right_sides, (std::vector<double>{1, 2}));
  EXPECT_EQ(alpha[0], 0.5);
  EXPECT_EQ(alpha[1], 0.25);
  EXPECT_EQ(last_active[0], -1);
  EXPECT_EQ(last_active[1], 11);
  // docnum follows the new position, while gram_index moves along unchanged: the old constraint 2
  // still carries 12.
  EXPECT_EQ(cset.left_sides[1]->docnum, 1);
  EXPECT_EQ(cset.left_sides[1]->gram_index, 12);

  remove_inactive_constraints(&cset, &alpha, 1000000, &last_active, 50);
  // The constraint last active at 11 goes although its alpha is 0.25: age decides, not the
  // multiplier.
  ASSERT_EQ(cset.count, 1);  // -1 is never removed
  last_active[0] = 0;
  remove_inactive_constraints(&cset, &alpha, 1000000, &last_active, 50);
  EXPECT_EQ(cset.count, 0);
  // Appending to the emptied set numbers from 0 again, and the last argument becomes the activity
  // stamp.
  append_constraint(&cset, &alpha, &last_active, vec({{2, 1.0f}}), 5, 1, 7);
  EXPECT_EQ(cset.count, 1);
  EXPECT_EQ(cset.left_sides[0]->docnum, 0);
  EXPECT_EQ(last_active[0], 7);
}

TEST(StampActivity, StampsNonZeroAlphasOnly) {
  constraint_set cset;
  std::vector<double> alpha;
  std::vector<int> last_active;
  for (int k = 0; k < 3; ++k) append_constraint(&cset, &alpha, &last_active, vec({{1, 1.0f}}), k, 1, 0);
  alpha = {0.0, 1e-300, 2.0};
  last_active = {0, 0, -1};
  stamp_activity(cset, alpha, &last_active, 4);
  // The test for zero is exact, so even 1e-300 counts as active. The -1 survives a non-zero alpha,
  // which keeps that constraint exempt from pruning.
  EXPECT_EQ(last_active, (std::vector<int>{0, 4, -1}));
}

TEST(FindMostViolatedConstraint, ScalesTheDifferenceAndRightSideByTheRankingCount) {
  test::temp_dir dir;
  // Targets 1, 0, 0 with propensity 2: factors 2, -1, -1 and 2 pairs.
  const std::string file = dir.write("r.dat", "1 qid:1 cost:2 1:1\n0 qid:1 1:2\n0 qid:1 2:1\n");
  struct_learning_parms sparm;
  struct_sample sample = read_struct_examples(file.c_str(), &sparm);
  struct_model sm;
  sm.inner_model = std::make_unique<model>();
  sm.inner_model->highest_feature = 3;
  // With one zero weight for each feature number from 0 to 3, all three documents score alike.
  sm.inner_model->linear_weights.assign(4, 0.0);
  sparm.num_features = 2;

  const struct_example& ex = sample.examples[0];
  // Feature 1 cancels, 2 * 1 - 1 * 2 = 0, and feature 2 gives -1 * 1, so only {2: -1} is left.
  svector_list cached = psi(ex.x, ex.y, &sm, &sparm);
  const int n = 4;  // as if the ranking were one of four
  double argmax_time = 0, psi_time = 0;
  long count = 0;
  // The second round would show a cached vector scaled in place: its factor would already be 1/4
  // and come out as 1/16.
  for (int round = 0; round < 2; ++round) {
    svector_list difference;
    double rhs = 0;
    find_most_violated_constraint(&difference, &rhs, ex, cached.get(), n, &sm, &sparm, &argmax_time, &psi_time,
                                  &count);
    // Under w = 0 every pair is swapped: loss 2 * 2 = 4.
    EXPECT_DOUBLE_EQ(rhs, 4.0 / n);
    ASSERT_NE(difference, nullptr);
    ASSERT_NE(difference->next, nullptr);
    // The difference is a list of two vectors, with the scaling by n and the sign held in their
    // factors: -1/4 and 1/4 here.
    EXPECT_DOUBLE_EQ(difference->factor, -1.0 / n);        // psi(x, ybar) first
    EXPECT_DOUBLE_EQ(difference->next->factor, 1.0 / n);   // then psi(x, y)
    EXPECT_EQ(difference->next->next, nullptr);
  }
  // The counter is added to by each call, not reset.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(argmax_time, 0.0);  // timed only from verbosity 2
  // The cache entry was copied, not consumed: still psi(x, y) = {2: -1}.
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->factor, 1.0);
  EXPECT_EQ(cached->words[0].featnum, 2);
  EXPECT_FLOAT_EQ(cached->words[0].value, -1.0f);
}

}  // namespace
}  // namespace korvan
