#include "common/sparse_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace korvan {
namespace {

std::vector<word> words_of(std::initializer_list<std::pair<int, float>> entries) {
  std::vector<word> w;
  for (auto [f, v] : entries) w.push_back({f, v});
  w.push_back({0, 0});
  return w;
}

using entries = std::vector<std::pair<int, float>>;

entries entries_of(const svector* v) {
  entries e;
  for (const word* w = v->words.get(); w->featnum; ++w) e.emplace_back(w->featnum, w->value);
  return e;
}

TEST(SparseVector, DenseConversionKeepsValuesStrictlyBeyondTheThreshold) {
  const double vec[] = {99.0, 0.0, 2e-15, -3.0, 1e-14};
  struct row {
    double min;
    entries expected;
  };
  const row rows[] = {
      {1e-14, {{3, -3.0f}}},
      {0.0, {{2, static_cast<float>(2e-15)}, {3, -3.0f}, {4, static_cast<float>(1e-14)}}},
      {3.0, {}},
  };
  for (const auto& r : rows) {
    svector_list v = create_svector_n_r(vec, 4, "c", 2.0, r.min);
    EXPECT_EQ(entries_of(v.get()), r.expected) << "min " << r.min;
    EXPECT_EQ(v->dense_size, 4);
    EXPECT_EQ(v->dense, nullptr);
    EXPECT_EQ(v->factor, 2.0);
    EXPECT_STREQ(v->comment.get(), "c");
  }
  svector_list d = create_svector_nvector_n(vec, 4, nullptr, 1.0);
  ASSERT_NE(d->dense, nullptr);
  EXPECT_EQ(std::vector<double>(d->dense.get(), d->dense.get() + 5), std::vector<double>(vec, vec + 5));
  EXPECT_EQ(entries_of(d.get()), rows[1].expected);
}

TEST(SparseVector, EmptyWordArrayAndStoredZeros) {
  const auto empty = words_of({});
  svector_list e = create_svector(empty.data(), nullptr, 1.0);
  ASSERT_NE(e->words, nullptr);
  EXPECT_NE(e->words.get(), empty.data());
  EXPECT_EQ(e->words[0].featnum, 0);
  EXPECT_EQ(num_nonzero_svector(e.get()), 0);
  EXPECT_EQ(maxfeatnum_svector(e.get()), 0);

  const auto w = words_of({{2, 0.0f}, {5, 1.0f}});
  svector_list v = create_svector(w.data(), nullptr, 1.0);
  EXPECT_EQ(num_nonzero_svector(v.get()), 2);
  EXPECT_EQ(maxfeatnum_svector(nullptr), 0);
  EXPECT_EQ(listlength_svector(nullptr), 0);
  EXPECT_EQ(copy_svector(nullptr), nullptr);
}

TEST(SparseVector, CopiesOfAListKeepEverythingButTheNorm) {
  const auto w1 = words_of({{1, 1.0f}, {4, -2.0f}});
  const auto w2 = words_of({{3, 0.5f}});
  const auto w3 = words_of({{7, 3.0f}});
  svector_list head = create_svector(w1.data(), "first", 2.0);
  head->next = create_svector(w2.data(), nullptr, -1.0);
  head->next->next = create_svector(w3.data(), "third", 0.5);
  head->kernel_tag = 1;
  head->next->kernel_tag = 2;
  head->norm_sq = 5.0;
  head->next->next->norm_sq = 9.0;
  add_dense_vector_to_svector(head->next.get(), 3);
  EXPECT_EQ(maxfeatnum_svector(head.get()), 7);

  auto check = [&](const svector* copy, bool shares) {
    ASSERT_EQ(listlength_svector(copy), 3);
    for (const svector *s = head.get(), *c = copy; s; s = s->next.get(), c = c->next.get()) {
      EXPECT_NE(c, s);
      EXPECT_EQ(entries_of(c), entries_of(s));
      EXPECT_EQ(c->factor, s->factor);
      EXPECT_EQ(c->kernel_tag, s->kernel_tag);
      EXPECT_EQ(c->dense_size, s->dense_size);
      EXPECT_EQ(c->norm_sq, -1.0);
      EXPECT_EQ(c->words.get() == s->words.get(), shares);
      if (s->comment) {
        EXPECT_STREQ(c->comment.get(), s->comment.get());
        EXPECT_EQ(c->comment.get() == s->comment.get(), shares);
      } else {
        EXPECT_EQ(c->comment, nullptr);
      }
      if (s->dense) {
        ASSERT_NE(c->dense, nullptr);
        EXPECT_EQ(c->dense.get() == s->dense.get(), shares);
        EXPECT_EQ(std::memcmp(c->dense.get(), s->dense.get(), sizeof(double) * 4), 0);
      } else {
        EXPECT_EQ(c->dense, nullptr);
      }
    }
  };
  svector_list deep = copy_svector(head.get());
  check(deep.get(), false);
  svector_list shallow = copy_svector_shallow(head.get());
  check(shallow.get(), true);
  free_svector_shallow(std::move(shallow));
  free_svector(std::move(deep));
  // The source survives both releases.
  EXPECT_EQ(entries_of(head->next->next.get()), (entries{{7, 3.0f}}));
  EXPECT_STREQ(head->comment.get(), "first");
  EXPECT_EQ(head->next->dense[3], 0.5);
}

TEST(SparseVector, DenseCopyStopsAtItsSize) {
  const auto w = words_of({{1, 1.0f}, {3, 2.0f}, {9, 5.0f}});
  svector_list v = create_svector(w.data(), nullptr, 1.0);
  // Feature 9 lies beyond the requested size and must not be written.
  add_dense_vector_to_svector(v.get(), 3);
  EXPECT_EQ(v->dense_size, 3);
  EXPECT_EQ(std::vector<double>(v->dense.get(), v->dense.get() + 4), (std::vector<double>{0, 1, 0, 2}));
}

TEST(SparseVector, ReleasingADocumentFreesOnlyAListItOwns) {
  const auto w = words_of({{2, 1.0f}});
  svector_list list = create_svector(w.data(), nullptr, 1.0);
  auto borrowed = borrow_example(3, 7, 1, 0.5, list.get());
  EXPECT_EQ(borrowed->gram_index, 3);
  EXPECT_EQ(borrowed->qid, 7);
  free_example(std::move(borrowed), false);
  EXPECT_EQ(entries_of(list.get()), (entries{{2, 1.0f}}));

  const svector* raw = list.get();
  auto owned = create_example(4, 1, 2, 0.25, std::move(list));
  EXPECT_EQ(owned->vectors.get(), raw);
  EXPECT_TRUE(owns(owned->vectors));
  EXPECT_EQ(owned->gram_index, 4);
  EXPECT_EQ(owned->cost, 0.25);
  free_example(std::move(owned), true);
  free_example(nullptr, true);
}

// A release whose flag disagrees with what is held would pass silently (the
// handles free exactly what is owned either way); a debug build stops it.
TEST(SparseVector, ReleaseFlagsThatDisagreeWithOwnershipAreCaught) {
  const auto w = words_of({{2, 1.0f}});
  svector_list list = create_svector(w.data(), nullptr, 1.0);
  EXPECT_DEBUG_DEATH(free_example(borrow_example(1, 1, 0, 1.0, list.get()), true), "disagrees");
  EXPECT_DEBUG_DEATH(free_example(create_example(1, 1, 0, 1.0, copy_svector(list.get())), false),
                     "disagrees");
  EXPECT_DEBUG_DEATH(free_svector_shallow(copy_svector(list.get())), "owning its arrays");
  EXPECT_EQ(entries_of(list.get()), (entries{{2, 1.0f}}));
}

TEST(SparseVector, MillionElementListIsDestroyedWithoutRecursion) {
  const auto w = words_of({{1, 1.0f}});
  svector_list head;
  for (int i = 0; i < 1000000; ++i) {
    svector_list e = create_svector(w.data(), nullptr, 1.0);
    e->next = std::move(head);
    head = std::move(e);
  }
  EXPECT_EQ(listlength_svector(head.get()), 1000000);
  svector_list copy = copy_svector(head.get());
  svector_list shallow = copy_svector_shallow(head.get());
  EXPECT_EQ(listlength_svector(copy.get()), 1000000);
  free_svector_shallow(std::move(shallow));
  free_svector(std::move(copy));
  free_svector(std::move(head));
}

}  // namespace
}  // namespace korvan
