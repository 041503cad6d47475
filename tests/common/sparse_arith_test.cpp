#include "common/sparse_arith.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvan {
namespace {

using entries = std::vector<std::pair<int, float>>;

svector_list vec(const entries& e, double factor = 1.0, const char* comment = nullptr) {
  std::vector<word> w;
  for (auto [f, v] : e) w.push_back({f, v});
  w.push_back({0, 0});
  return create_svector(w.data(), comment, factor);
}

// Links the given elements into one list, in order.
svector_list list_of(std::vector<svector_list> elements) {
  svector_list head;
  svector_list* tail = &head;
  for (auto& e : elements) {
    *tail = std::move(e);
    tail = &(*tail)->next;
  }
  return head;
}

template <class... E>
svector_list list_of(svector_list first, E... rest) {
  std::vector<svector_list> elements;
  elements.push_back(std::move(first));
  (elements.push_back(std::move(rest)), ...);
  return list_of(std::move(elements));
}

entries words_of(const svector* v) {
  entries e;
  for (const word* w = v->words.get(); w->featnum; ++w) e.emplace_back(w->featnum, w->value);
  return e;
}

void expect_fresh(const svector* v) {
  EXPECT_EQ(v->factor, 1.0);
  EXPECT_EQ(v->norm_sq, -1.0);
  EXPECT_EQ(v->kernel_tag, 0);
  EXPECT_EQ(v->next, nullptr);
  EXPECT_EQ(v->dense, nullptr);
  EXPECT_EQ(v->comment, nullptr);
}

TEST(SparseProduct, MergesWordArraysIgnoringFactors) {
  struct row {
    entries a, b;
    double expected;
  };
  const row rows[] = {
      {{{1, 1}, {2, 2}}, {{2, 3}}, 6.0},
      {{{1, 1}, {3, 2}}, {{2, 5}, {4, 1}}, 0.0},
      {{}, {{1, 1}}, 0.0},
      {{{1, 1}}, {}, 0.0},
      {{{2, 1.5f}, {5, -2}, {9, 4}}, {{1, 7}, {5, 3}, {9, 0.25f}, {12, 8}}, -5.0},
      // The sum runs in double: a float accumulator would lose the +1.
      {{{1, 16777216.0f}, {2, 1}}, {{1, 1}, {2, 1}}, 16777217.0},
  };
  for (const auto& r : rows) {
    auto a = vec(r.a, 3.0);
    auto b = vec(r.b, -2.0);
    EXPECT_EQ(sprod_ss(a.get(), b.get()), r.expected);
    EXPECT_EQ(sprod_ss(b.get(), a.get()), r.expected);
  }
}

TEST(SparseProduct, DenseCopyOnEitherSideStopsAtItsSize) {
  auto a = vec({{1, 1}, {3, 2}, {5, 7}});
  auto b = vec({{1, 2}, {3, 4}});
  EXPECT_EQ(sprod_ss(a.get(), b.get()), 10.0);
  add_dense_vector_to_svector(b.get(), 3);
  // Feature 5 of a lies beyond b's dense copy, which ends the walk.
  EXPECT_EQ(sprod_ss(a.get(), b.get()), 10.0);
  EXPECT_EQ(sprod_ss(b.get(), a.get()), 10.0);
  auto c = vec({{5, 1}});
  add_dense_vector_to_svector(c.get(), 5);
  EXPECT_EQ(sprod_ss(c.get(), a.get()), 7.0);
  EXPECT_EQ(sprod_ss(a.get(), c.get()), 7.0);
}

TEST(SparseProduct, DenseArray) {
  const double w[] = {100, 1, 2, 3, 4};
  auto a = vec({{1, 1}, {3, 2}, {4, -1}}, 5.0);
  EXPECT_EQ(sprod_ns(w, a.get()), 1 + 6 - 4);
  EXPECT_EQ(sprod_ns_boundcheck(w, a.get(), 3), 7.0);
  EXPECT_EQ(sprod_ns_boundcheck(w, a.get(), 0), 0.0);
}

TEST(LinearCombination, MultaddCases) {
  struct row {
    entries a, b;
    double fa, fb, min;
    entries expected;
  };
  const row rows[] = {
      // A cancelled feature goes, the others stay.
      {{{1, 1}, {3, 2}}, {{3, -2}, {5, 4}}, 1, 1, 0, {{1, 1}, {5, 4}}},
      // Values present on one side only are never tested, not even zeros.
      {{{1, 0}}, {{2, 1}}, 1, 1, 0, {{1, 0}, {2, 1}}},
      {{{1, 3}}, {{2, 1}}, 0, 1, 0.5, {{1, 0}, {2, 1}}},
      {{{1, 1e-15f}}, {{2, 1}}, 1, 1, 1e-14, {{1, 1e-15f}, {2, 1}}},
      // Shared features below the threshold go, strictly above it stay.
      {{{1, 1}, {2, 1e-15f}}, {{2, 1e-15f}}, 1, 1, 1e-14, {{1, 1}}},
      {{{2, 1}}, {{2, 1}}, 0.5, 0.5, 1.0, {}},
      // The tail of the longer side is scaled and copied.
      {{{1, 1}, {2, 2}, {3, 3}}, {{1, 1}}, 2, -2, 0, {{2, 4}, {3, 6}}},
      {{{4, 1}}, {{1, 1}, {2, 2}, {7, 3}}, -1, 0.5, 0, {{1, 0.5f}, {2, 1}, {4, -1}, {7, 1.5f}}},
      {{}, {}, 1, 1, 0, {}},
  };
  for (const auto& r : rows) {
    auto a = vec(r.a, 9.0, "a");
    auto b = vec(r.b, 9.0, "b");
    auto s = multadd_ss_r(a.get(), b.get(), r.fa, r.fb, r.min);
    EXPECT_EQ(words_of(s.get()), r.expected);
    expect_fresh(s.get());
  }
}

TEST(LinearCombination, ShorthandsFixFactorsAndThreshold) {
  const float x = 1e-15f, y = 2e-15f;
  auto a = vec({{1, 1}, {2, x}});
  auto b = vec({{2, y}, {3, 2}});
  const auto sum = static_cast<float>(static_cast<double>(x) + y);
  const auto diff = static_cast<float>(static_cast<double>(x) - y);
  EXPECT_EQ(words_of(add_ss(a.get(), b.get()).get()), (entries{{1, 1}, {2, sum}, {3, 2}}));
  EXPECT_EQ(words_of(add_ss_r(a.get(), b.get(), 1e-14).get()), (entries{{1, 1}, {3, 2}}));
  EXPECT_EQ(words_of(sub_ss(a.get(), b.get()).get()), (entries{{1, 1}, {2, diff}, {3, -2}}));
  EXPECT_EQ(words_of(multadd_ss(a.get(), b.get(), 2, 0).get()), (entries{{1, 2}, {2, 2 * x}, {3, 0}}));
  EXPECT_TRUE(words_of(sub_ss_r(b.get(), b.get(), 1e-14).get()).empty());
  EXPECT_TRUE(words_of(sub_ss(a.get(), a.get()).get()).empty());
}

TEST(LinearCombination, ScaleAndShift) {
  auto a = vec({{1, 2}, {2, 0}, {3, 1}}, 4.0, "note");
  auto half = smult_s(a.get(), 0.5);
  EXPECT_EQ(words_of(half.get()), (entries{{1, 1}, {3, 0.5f}}));
  EXPECT_EQ(half->factor, 1.0);
  EXPECT_STREQ(half->comment.get(), "note");
  EXPECT_NE(half->comment.get(), a->comment.get());
  EXPECT_TRUE(words_of(smult_s(a.get(), 0.0).get()).empty());

  auto shifted = shift_s(a.get(), 10);
  EXPECT_EQ(words_of(shifted.get()), (entries{{11, 2}, {12, 0}, {13, 1}}));
  EXPECT_EQ(shifted->factor, 4.0);
  EXPECT_STREQ(shifted->comment.get(), "note");
}

TEST(LinearCombination, FeatvecEqTreatsMissingAsZero) {
  struct row {
    entries a, b;
    int expected;
  };
  const row rows[] = {
      {{{1, 1}}, {}, 0},
      {{{1, 1}, {2, 0}}, {{1, 1}}, 1},
      {{}, {}, 1},
      {{{1, 1}}, {{1, 2}}, 0},
      {{{1, 1}}, {{2, 1}}, 0},
      {{{2, 0}, {3, 1}}, {{1, 0}, {3, 1}, {4, 0}}, 1},
      {{{1, 1}, {5, 2}}, {{1, 1}, {5, 2}, {6, 1}}, 0},
  };
  for (const auto& r : rows) {
    auto a = vec(r.a);
    auto b = vec(r.b);
    EXPECT_EQ(featvec_eq(a.get(), b.get()), r.expected);
    EXPECT_EQ(featvec_eq(b.get(), a.get()), r.expected);
  }
}

TEST(ListSum, SortingSumTestsOnlyFromTheFirstRepeat) {
  struct row {
    std::vector<std::pair<entries, double>> list;
    double min;
    entries expected;
  };
  const row rows[] = {
      {{{{{2, 1e-15f}}, 1.0}}, 1e-14, {}},
      // 1:1e-15 precedes the first repeat and is not the last word: untested.
      {{{{{1, 1e-15f}, {2, 1}}, 1.0}, {{{3, 5}}, 1.0}}, 1e-14, {{1, 1e-15f}, {2, 1}, {3, 5}}},
      {{{{{1, 1}, {2, 1}}, 1.0}, {{{2, -1}, {4, 1e-15f}}, 1.0}}, 1e-14, {{1, 1}}},
      // Before the first repeat even a zero stays; after it, a run of one is tested.
      {{{{{1, 0}, {3, 1}}, 1.0}, {{{3, 1}, {5, 0}}, 1.0}}, 0, {{1, 0}, {3, 2}}},
      // Factors are applied and each scaled word rounded to float before summing.
      {{{{{1, 1}, {4, 3}}, 0.5}, {{{1, 1}}, -2.0}, {{{4, 1}}, 2.0}}, 0, {{1, -1.5f}, {4, 3.5f}}},
  };
  for (const auto& r : rows) {
    std::vector<svector_list> elements;
    for (const auto& [e, f] : r.list) elements.push_back(vec(e, f, "c"));
    auto list = list_of(std::move(elements));
    auto s = add_list_sort_ss_r(list.get(), r.min);
    EXPECT_EQ(words_of(s.get()), r.expected);
    expect_fresh(s.get());
  }
  for (auto* sum : {&add_list_sort_ss, &add_list_ss}) {
    auto s = sum(nullptr);
    EXPECT_TRUE(words_of(s.get()).empty());
  }
}

TEST(ListSum, PairwiseSumOfOneElementScalesAndKeepsComment) {
  auto one = vec({{1, 1e-15f}, {2, 0}, {3, 2}}, 2.0, "keep");
  auto s = add_list_ss_r(one.get(), 1e-14);
  // Only exact zeros go: a single element is scaled, not thresholded.
  EXPECT_EQ(words_of(s.get()), (entries{{1, 2 * 1e-15f}, {3, 4}}));
  EXPECT_STREQ(s->comment.get(), "keep");

  auto two = list_of(vec({{1, 1}}, 2.0, "x"), vec({{1, -2}, {2, 1}}, 1.0, "y"));
  auto t = add_list_ss(two.get());
  EXPECT_EQ(words_of(t.get()), (entries{{2, 1}}));
  expect_fresh(t.get());
}

TEST(ListSum, DenseSumCoversTheHighestFeature) {
  auto list = list_of(vec({{2, 1}, {6, 1e-15f}}, 1.0), vec({{2, 1}, {3, 4}}, -1.0));
  auto s = add_list_ns_r(list.get(), 1e-14);
  EXPECT_EQ(words_of(s.get()), (entries{{3, -4}}));
  EXPECT_EQ(s->dense_size, 6);
  EXPECT_EQ(s->dense, nullptr);
  EXPECT_EQ(words_of(add_list_ns(list.get()).get()), (entries{{3, -4}, {6, 1e-15f}}));
  auto empty = add_list_ns(nullptr);
  EXPECT_TRUE(words_of(empty.get()).empty());
  EXPECT_EQ(empty->dense_size, 0);
}

// Integer values make every order of summation exact, so the three sums must
// agree word for word, and the dual forms must agree with the joined list.
TEST(ListSum, AllSumsAgreeOnARandomList) {
  std::mt19937 rng(7);
  std::vector<svector_list> elements;
  for (int i = 0; i < 60; ++i) {
    entries e;
    for (int f = 1; f <= 40; ++f)
      if (rng() % 4 == 0) e.emplace_back(f, static_cast<float>(static_cast<int>(rng() % 9) - 4 + (rng() % 2 ? 0.5 : 0)));
    std::erase_if(e, [](const auto& p) { return p.second == 0; });
        // Non-zero factors and values: a stored zero would be one more word in
    // the pairwise sum than in the dense one.
    const double factors[] = {-2, -1, 1, 2};
    elements.push_back(vec(e, factors[rng() % 4]));
  }
  auto list = list_of(std::move(elements));
  const entries expected = words_of(add_list_ns(list.get()).get());
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(words_of(add_list_ss(list.get()).get()), expected);
  EXPECT_EQ(words_of(add_list_sort_ss(list.get()).get()), expected);

  // Split behind the 25th element to sum the two halves as a dual list.
  svector* cut = list.get();
  for (int i = 1; i < 25; ++i) cut = cut->next.get();
  svector_list b = std::move(cut->next);
  EXPECT_EQ(words_of(add_dual_list_ss_r(list.get(), b.get(), 0).get()), expected);
  EXPECT_EQ(words_of(add_dual_list_sort_ss_r(list.get(), b.get(), 0).get()), expected);
  EXPECT_EQ(words_of(add_dual_list_ns_r(list.get(), b.get(), 0).get()), expected);
}

TEST(ListSum, DualSumsLeaveBothListsAsTheyWere) {
  auto a = list_of(vec({{1, 1}}, 2.0), vec({{2, 1}}, 1.0));
  auto b = list_of(vec({{2, -1}, {3, 1}}, 1.0), vec({{1, 3}}, -1.0));
  const svector* a_last = a->next.get();
  const svector* b_first = b.get();
  const entries expected{{1, -1}, {3, 1}};
  using dual = svector_list (*)(svector*, svector*, double);
  for (dual sum : {dual{&add_dual_list_ss_r}, dual{&add_dual_list_sort_ss_r}, dual{&add_dual_list_ns_r}}) {
    EXPECT_EQ(words_of(sum(a.get(), b.get(), 0).get()), expected);
    EXPECT_EQ(a_last->next, nullptr);
    EXPECT_EQ(listlength_svector(a.get()), 2);
    EXPECT_EQ(b.get(), b_first);
    EXPECT_EQ(listlength_svector(b.get()), 2);
    EXPECT_EQ(words_of(b.get()), (entries{{2, -1}, {3, 1}}));
    EXPECT_EQ(b->factor, 1.0);
    // An empty second list leaves the sum of the first.
    EXPECT_EQ(words_of(sum(a.get(), nullptr, 0).get()), (entries{{1, 2}, {2, 1}}));
  }
}

// Lists of the 1-slack trainer hold one element per ranking; the sums must
// neither recurse over them nor take quadratic time to walk them.
TEST(ListSum, LongListsAreSummedIteratively) {
  constexpr int n = 300000;
  std::vector<svector_list> elements;
  elements.reserve(n);
  for (int i = 0; i < n; ++i) elements.push_back(vec({{i % 50 + 1, 1}, {51, i % 2 ? 1.0f : -1.0f}}));
  auto list = list_of(std::move(elements));
  entries expected;
  for (int f = 1; f <= 50; ++f) expected.emplace_back(f, static_cast<float>(n / 50));
  EXPECT_EQ(words_of(add_list_sort_ss(list.get()).get()), expected);
  EXPECT_EQ(words_of(add_list_ns(list.get()).get()), expected);
  EXPECT_EQ(words_of(add_list_ss(list.get()).get()), expected);
  auto tail = list_of(vec({{52, 1}}));
  expected.emplace_back(52, 1.0f);
  EXPECT_EQ(words_of(add_dual_list_sort_ss_r(list.get(), tail.get(), 0).get()), expected);
}

TEST(ListSurgery, AppendScaleAndSetFactors) {
  auto a = list_of(vec({{1, 1}}, 2.0), vec({{2, 1}}, 3.0));
  auto b = list_of(vec({{3, 1}}, 5.0));
  const svector* b_first = b.get();
  append_svector_list(a.get(), std::move(b));
  ASSERT_EQ(listlength_svector(a.get()), 3);
  EXPECT_EQ(a->next->next.get(), b_first);

  mult_svector_list(a.get(), -2.0);
  std::vector<double> factors;
  for (const svector* s = a.get(); s; s = s->next.get()) factors.push_back(s->factor);
  EXPECT_EQ(factors, (std::vector<double>{-4, -6, -10}));

  setfactor_svector_list(a.get(), 0.25);
  for (const svector* s = a.get(); s; s = s->next.get()) EXPECT_EQ(s->factor, 0.25);
}

TEST(DenseExchange, AddMultiplyAndExpand) {
  auto a = vec({{1, 2}, {3, -1}}, 100.0);
  auto second = vec({{2, 4}}, 0.5);
  std::vector<double> v{9, 1, 1, 1, 1};

  add_vector_ns(v.data(), a.get(), 3.0);  // the element's factor is not used
  EXPECT_EQ(v, (std::vector<double>{9, 7, 1, -2, 1}));

  mult_vector_ns(v.data(), a.get(), 0.0);  // clears exactly a's positions
  EXPECT_EQ(v, (std::vector<double>{9, 0, 1, 0, 1}));

  a->factor = 2.0;
  a->next = std::move(second);
  add_list_n_ns(v.data(), a.get(), -1.0);
  EXPECT_EQ(v, (std::vector<double>{9, -4, -1, 2, 1}));

  mult_vector_ns(v.data(), a->next.get(), 0.5);
  EXPECT_EQ(v[2], -2.0);

  EXPECT_EQ(create_nvector_svector(a.get(), 4), (nvector{0, 2, 0, -1, 0}));
}

}  // namespace
}  // namespace korvan
