// The per-ranking constraint cache: insertion by gain, eviction of the last
// entry, move-to-front of the most violated, and the selection of fronts.
#include <gtest/gtest.h>

#include <vector>

#include "common/model.h"
#include "common/sparse_vector.h"
#include "struct/constraint_cache.h"

namespace korvan {
namespace {

svector_list vec(std::vector<word> words) {
  words.push_back({0, 0.0f});
  return create_svector(words.data(), nullptr, 1.0);
}

// Two rankings and a linear model with w = (1, 0.5) on features 1, 2; the
// violation of a constraint {1: a} with right side r is r - a.
struct fixture {
  struct_sample sample;
  struct_learning_parms sparm;
  struct_model sm;
  model m;
  std::unique_ptr<constraint_cache> cache;
  double sum_time = 0;

  fixture() {
    sample.count = 2;
    sample.examples.resize(2);
    for (auto& ex : sample.examples) {
      ex.y.loss = 0.0;
      ex.y.values = {1, 0};
      ex.y.doc_count = 2;
    }
    sm.size_psi = 2;
    m.kernel.kernel_type = LINEAR;
    m.highest_feature = 2;
    m.linear_weights = {0.0, 1.0, 0.5};
    cache = create_constraint_cache(sample, &sparm, &sm);
  }
  // Offers {1: a} with right side r to ranking i, at most `max` entries kept.
  double offer(int i, float a, double r, int max = 5, double min_gain = 0.0) {
    return add_constraint_to_constraint_cache(cache.get(), &m, i, vec({{1, a}}), r, min_gain, max, &sum_time);
  }
  std::vector<double> right_sides(int i) const {
    std::vector<double> r;
    for (const constraint_cache_entry* e = cache->lists[static_cast<std::size_t>(i)].get(); e; e = e->next.get())
      r.push_back(e->right_side);
    return r;
  }
};

TEST(ConstraintCache, AFreshCacheHoldsOneSatisfiedEmptyEntryPerRanking) {
  fixture f;
  EXPECT_EQ(constraint_cache_entries(f.cache.get()), 2);
  EXPECT_EQ(compute_violation_of_constraint_in_cache(f.cache.get(), 0), 0.0);
  svector_list joint;
  double r = -1;
  EXPECT_EQ(find_most_violated_joint_constraint_in_cache(f.cache.get(), 0, nullptr, &joint, &r), 0.0);
  EXPECT_EQ(joint, nullptr);
  EXPECT_EQ(r, 0.0);
}

TEST(ConstraintCache, StoresAnOfferOnlyWhenItGainsMoreThanTheThreshold) {
  fixture f;
  // Violation 2 - 1 = 1 against a front at 0: gain 1 is not more than 1.
  EXPECT_DOUBLE_EQ(f.offer(0, 1, 2, 5, 1.0), 1.0);
  EXPECT_EQ(f.right_sides(0).size(), 1u);
  EXPECT_DOUBLE_EQ(f.offer(0, 1, 2.5, 5, 1.0), 1.5);
  EXPECT_EQ(f.right_sides(0), (std::vector<double>{2.5, 0.0}));
  // Measured against max(0, front): a weaker offer still reports its gain over 1.5.
  EXPECT_DOUBLE_EQ(f.offer(0, 1, 2, 5, 1.0), -0.5);
  EXPECT_EQ(f.right_sides(0).size(), 2u);
}

TEST(ConstraintCache, EvictsTheLastEntryOnceTheListIsFull) {
  fixture f;
  for (int k = 1; k <= 5; ++k) f.offer(1, 0, k);  // each more violated than the front
  EXPECT_EQ(f.right_sides(1), (std::vector<double>{5, 4, 3, 2, 1}));
  f.offer(1, 0, 6);
  EXPECT_EQ(f.right_sides(1), (std::vector<double>{6, 5, 4, 3, 2}));

  fixture one;
  one.offer(0, 0, 1, 1);
  EXPECT_EQ(one.right_sides(0), (std::vector<double>{1}));
  one.offer(0, 0, 2, 1);
  EXPECT_EQ(one.right_sides(0), (std::vector<double>{2}));
}

TEST(ConstraintCache, AnUpdateMovesTheMostViolatedEntryToTheFrontFirstOfEqualsKept) {
  fixture f;
  f.offer(0, 0, 1);
  f.offer(0, 0, 2);
  f.offer(0, 0, 3);  // list 3, 2, 1, 0
  // Under w1 = -10 every entry {1: 0} keeps its right side as violation; make
  // the entry with right side 1 the most violated by giving it a vector.
  constraint_cache_entry* e = f.cache->lists[0]->next->next.get();
  ASSERT_EQ(e->right_side, 1);
  e->difference = vec({{1, 1.0f}});
  f.m.linear_weights = {0.0, -10.0, 0.0};
  update_constraint_cache_for_model(f.cache.get(), &f.m);
  EXPECT_EQ(f.right_sides(0), (std::vector<double>{1, 3, 2, 0}));
  EXPECT_DOUBLE_EQ(f.cache->lists[0]->violation, 11);

  fixture tie;
  tie.offer(0, 0, 1);
  tie.offer(0, 1, 2, 5, -1);  // as violated (2 - 1), in front of it
  update_constraint_cache_for_model(tie.cache.get(), &tie.m);
  EXPECT_EQ(tie.right_sides(0), (std::vector<double>{2, 1, 0}));
}

TEST(ConstraintCache, SumAndJointConstraintSelectTheSameFronts) {
  fixture f;
  f.offer(0, 1, 1.5);                // violation 0.5
  f.offer(1, 0, 0.2);                // violation 0.2
  f.cache->lists[1]->violation = -3;  // as after an update under another model
  for (double threshold : {0.0, 0.5, -1.0, -10.0}) {
    SCOPED_TRACE(threshold);
    svector_list joint;
    double r = 0;
    const double v = find_most_violated_joint_constraint_in_cache(f.cache.get(), threshold, nullptr, &joint, &r);
    EXPECT_DOUBLE_EQ(v, compute_violation_of_constraint_in_cache(f.cache.get(), threshold));
  }
  svector_list joint;
  double r = 0;
  // n*h > 0.5 holds for ranking 0 (2 * 0.5 = 1) only.
  EXPECT_DOUBLE_EQ(find_most_violated_joint_constraint_in_cache(f.cache.get(), 0.5, nullptr, &joint, &r), 0.5);
  EXPECT_DOUBLE_EQ(r, 1.5);
  EXPECT_EQ(count_selected_in_cache(f.cache.get(), 0.5), 1);
  // A negative threshold takes every front, the negative one too; the dense
  // form sums them into one vector in ranking order.
  joint_sum dense(std::vector<fixed_scale>(3, scale_for_terms(1.0)));
  EXPECT_DOUBLE_EQ(find_most_violated_joint_constraint_in_cache(f.cache.get(), -1, &dense, &joint, &r), -2.5);
  EXPECT_DOUBLE_EQ(r, 1.7);
  ASSERT_NE(joint, nullptr);
  EXPECT_EQ(joint->next, nullptr);
  EXPECT_EQ(joint->words[0].featnum, 1);
  EXPECT_FLOAT_EQ(joint->words[0].value, 1.0f);
  EXPECT_EQ(joint->words[1].featnum, 0);
}

}  // namespace
}  // namespace korvan
