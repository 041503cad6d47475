#include "common/dense.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace korvan {
namespace {

std::unique_ptr<matrix> numbered(int rows, int cols) {
  auto m = create_matrix(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m->element[i][j] = 10 * i + j;
  return m;
}

TEST(Matrix, ReallocGrowsAndShrinksKeepingValuesInPlace) {
  auto m = realloc_matrix(numbered(3, 3), 5, 5);
  ASSERT_EQ(m->rows, 5);
  ASSERT_EQ(m->cols, 5);
  ASSERT_EQ(m->element.size(), 5u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(m->element[i].size(), 5u);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(m->element[i][j], 10 * i + j);

  m = realloc_matrix(numbered(5, 5), 2, 4);
  ASSERT_EQ(m->rows, 2);
  ASSERT_EQ(m->cols, 4);
  ASSERT_EQ(m->element.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(m->element[i].size(), 4u);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(m->element[i][j], 10 * i + j);
  }
}

TEST(Matrix, ReallocOfNullCreatesAndResizeKeepsTheRecord) {
  auto m = realloc_matrix(nullptr, 2, 3);
  ASSERT_EQ(m->rows, 2);
  ASSERT_EQ(m->cols, 3);
  const matrix* record = m.get();
  m = realloc_matrix(std::move(m), 4, 1);
  EXPECT_EQ(m.get(), record);
  EXPECT_EQ(m->element.size(), 4u);
}

TEST(Matrix, CopyIsIndependent) {
  auto m = numbered(2, 3);
  auto c = copy_matrix(*m);
  m->element[1][2] = -5;
  EXPECT_EQ(c->rows, 2);
  EXPECT_EQ(c->cols, 3);
  EXPECT_EQ(c->element[1][2], 12);
}

TEST(Nvector, ClearAndCopyCoverEntriesZeroToN) {
  std::vector<double> v{1, 2, 3, 4};
  clear_nvector(v.data(), 0);
  EXPECT_EQ(v, (std::vector<double>{0, 2, 3, 4}));
  clear_nvector(v.data(), -1);
  EXPECT_EQ(v, (std::vector<double>{0, 2, 3, 4}));
  EXPECT_EQ(copy_nvector(v.data(), 2), (nvector{0, 2, 3}));
  EXPECT_EQ(create_nvector(3).size(), 4u);
}

TEST(Utilities, RandomOrderIsAPermutation) {
  for (long n : {0L, 1L, 17L, 1000L}) {
    std::vector<int32_t> order = random_order(n);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(n));
    std::sort(order.begin(), order.end());
    std::vector<int32_t> expected(static_cast<std::size_t>(n));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
  }
}

TEST(Utilities, PercentProgressPrintsOncePerStep) {
  long counter = 0;
  std::vector<long> printed_at;
  for (int call = 0; call < 21; ++call) {
    const long before = counter;
    testing::internal::CaptureStdout();
    print_percent_progress(&counter, 20, 10, ".");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(counter, before + 1);
    if (!out.empty()) {
      EXPECT_EQ(out, ".");
      printed_at.push_back(before);
    }
  }
  EXPECT_EQ(printed_at, (std::vector<long>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20}));
}

}  // namespace
}  // namespace korvan
