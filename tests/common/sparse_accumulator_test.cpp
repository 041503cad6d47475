#include "common/sparse_accumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "common/sparse_arith.h"

namespace korvan {
namespace {

using entries = std::vector<std::pair<int, float>>;

std::vector<word> words_of(const entries& e) {
  std::vector<word> w;
  for (auto [f, v] : e) w.push_back({f, v});
  w.push_back({0, 0});
  return w;
}

entries entries_of(const word* w) {
  entries out;
  for (; w->featnum; ++w) out.emplace_back(w->featnum, w->value);
  return out;
}

bool all_zero(const sparse_accumulator& a) {
  for (long f = 0; f <= a.size(); ++f)
    if (a.dense()[f] != 0.0) return false;
  return true;
}

// Against the dense sum and dense-to-sparse conversion it replaces: the same
// words, bit for bit, whether few or most of the features are touched (the
// two ways of ordering them), and a clean buffer after clear().
TEST(SparseAccumulator, MatchesTheDenseSumBitForBit) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const long n = 1 + static_cast<long>(rng() % 300);
    const int vectors = 1 + static_cast<int>(rng() % 12);
    const int density = 1 + static_cast<int>(rng() % 40);  // one feature in `density`
    std::vector<std::vector<word>> input;
    std::vector<double> factors;
    for (int k = 0; k < vectors; ++k) {
      entries e;
      for (long f = 1; f <= n; ++f)
        if (rng() % static_cast<unsigned>(density) == 0)
          e.emplace_back(static_cast<int>(f), static_cast<float>(static_cast<int>(rng() % 9) - 4) / 4);
      input.push_back(words_of(e));
      factors.push_back(static_cast<double>(static_cast<int>(rng() % 7) - 3) / 3);
    }
    std::vector<double> dense(static_cast<std::size_t>(n) + 1, 0.0);
    sparse_accumulator acc(n);
    for (int k = 0; k < vectors; ++k) {
      // The same additions in the same order as add_vector_ns.
      for (const word* w = input[k].data(); w->featnum; ++w) dense[w->featnum] += factors[k] * w->value;
      acc.add(input[k].data(), factors[k]);
    }
    for (long f = 1; f <= n; ++f) ASSERT_EQ(acc.value(f), dense[f]);
    svector_list want = create_svector_n(dense.data(), n, nullptr, 1.0);
    handle<word[]> got = acc.sorted_words();
    ASSERT_EQ(entries_of(got.get()), entries_of(want->words.get())) << "round " << round;
    acc.clear();
    ASSERT_EQ(acc.touched_count(), 0u);
    ASSERT_TRUE(all_zero(acc)) << "round " << round;
    ASSERT_EQ(entries_of(acc.sorted_words().get()), entries{});
  }
}

TEST(SparseAccumulator, DropsZerosAndNaNOrValuesWithinTheThreshold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  sparse_accumulator acc(10);
  const auto a = words_of({{1, 1.f}, {3, 0.25f}, {5, 2.f}, {7, 1.f}});
  const auto b = words_of({{1, -1.f}, {5, 0.5f}});
  acc.add(a.data(), 1.0);
  acc.add(b.data(), 1.0);
  const auto c = words_of({{7, 1.f}});
  acc.add(c.data(), nan);
  // Feature 1 cancels to an exact 0 and feature 7 is NaN: both are dropped.
  EXPECT_EQ(entries_of(acc.sorted_words().get()), (entries{{3, 0.25f}, {5, 2.5f}}));
  EXPECT_EQ(entries_of(acc.sorted_words(0.25).get()), (entries{{5, 2.5f}}));
  EXPECT_EQ(acc.touched_count(), 4u);
  // A value too small for a float is kept (its double is not 0), as a 0.0f.
  acc.clear();
  acc.add(words_of({{2, 1.f}}).data(), 1e-60);
  EXPECT_EQ(entries_of(acc.sorted_words().get()), (entries{{2, 0.f}}));
}

TEST(SparseAccumulator, LeavesOutFeaturesBeyondItsSizeAndResizes) {
  sparse_accumulator acc(4);
  const auto v = words_of({{2, 1.f}, {4, 2.f}, {5, 3.f}, {9, 4.f}});
  svector_list list = create_svector(v.data(), nullptr, 2.0);
  acc.add_list(list.get(), 0.5);
  EXPECT_EQ(entries_of(acc.sorted_words().get()), (entries{{2, 1.f}, {4, 2.f}}));
  EXPECT_EQ(acc.value(5), 0.0);
  EXPECT_EQ(acc.value(0), 0.0);

  acc.resize(9);  // values inside keep, new room starts at 0
  acc.add(v.data(), 1.0);
  EXPECT_EQ(entries_of(acc.sorted_words().get()), (entries{{2, 2.f}, {4, 4.f}, {5, 3.f}, {9, 4.f}}));
  acc.resize(3);  // features beyond the smaller size are gone for good
  EXPECT_EQ(acc.touched_count(), 1u);
  acc.resize(9);
  EXPECT_EQ(entries_of(acc.sorted_words().get()), (entries{{2, 2.f}}));
  acc.clear();
  EXPECT_TRUE(all_zero(acc));

  sparse_accumulator empty;
  EXPECT_EQ(empty.size(), 0);
  empty.add(v.data(), 1.0);
  EXPECT_EQ(entries_of(empty.sorted_words().get()), entries{});
}

}  // namespace
}  // namespace korvan
