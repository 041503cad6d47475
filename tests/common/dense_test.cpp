/*
 * Checks the dense matrix and vector helpers, the random streams and the progress printer by
 * calling them directly in the test process. The matrix tests fill cells with values that encode
 * their row and column, resize or copy, and then compare each visible cell, so a misplaced or
 * stale value shows up. The progress tests capture standard output, first call by call to pin down
 * when a step prints, then to compare the one-shot printer with the repeated calls.
 */
#include "common/dense.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace korvan {
namespace {

// The value 10 * i + j names its own cell, for example 12 for row 1, column 2; it stays unique
// while cols is at most 10.
std::unique_ptr<matrix> numbered(int rows, int cols) {
  auto m = create_matrix(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) (*m)(i, j) = 10 * i + j;
  return m;
}

TEST(Matrix, ReallocGrowsAndShrinksKeepingValuesInPlace) {
  auto m = realloc_matrix(numbered(3, 3), 5, 5);
  ASSERT_EQ(m->rows, 5);
  ASSERT_EQ(m->cols, 5);
  ASSERT_GE(m->stride, 5);
  // The stride may exceed cols, so the buffer is measured in strides, not in visible columns.
  ASSERT_GE(m->element.size(), 5u * static_cast<std::size_t>(m->stride));
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_EQ((*m)(i, j), i < 3 && j < 3 ? 10 * i + j : 0) << i << j;

  m = realloc_matrix(numbered(5, 5), 2, 4);
  ASSERT_EQ(m->rows, 2);
  ASSERT_EQ(m->cols, 4);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(m->row(i)[j], 10 * i + j);
}

// The constraint Gram matrix grows by a row and a column at a time; shrinking
// in between must not bring old values back as the "new" entries.
TEST(Matrix, GrowingOneByOneKeepsValuesAndNewEntriesAreZero) {
  // Starts as null, so the first round also goes through the creating path of realloc_matrix.
  std::unique_ptr<matrix> m;
  for (int n = 1; n <= 40; ++n) {
    m = realloc_matrix(std::move(m), n, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // The previous round filled the block of n - 1 rows and columns; the last row and column
        // are new. At n = 3, cell (1, 1) must hold 101 and cell (2, 0) must hold 0.
        const double want = i < n - 1 && j < n - 1 ? 100 * i + j : 0;
        ASSERT_EQ((*m)(i, j), want) << n << ' ' << i << ' ' << j;
      }
    }
    for (int j = 0; j < n; ++j) (*m)(n - 1, j) = 100 * (n - 1) + j;
    for (int i = 0; i < n; ++i) (*m)(i, n - 1) = 100 * i + (n - 1);
    ASSERT_EQ(m->row(n - 1), m->row(0) + (n - 1) * m->stride);  // one buffer
  }
  // Cell (2, 2) held 202 before the shrink to 3 by 2 and must read 0 after growing to 4 by 4.
  m = realloc_matrix(std::move(m), 3, 2);
  m = realloc_matrix(std::move(m), 4, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ((*m)(i, j), i < 3 && j < 2 ? 100 * i + j : 0) << i << j;
}

TEST(Matrix, ReallocOfNullCreatesAndResizeKeepsTheRecord) {
  auto m = realloc_matrix(nullptr, 2, 3);
  ASSERT_EQ(m->rows, 2);
  ASSERT_EQ(m->cols, 3);
  const matrix* record = m.get();
  m = realloc_matrix(std::move(m), 4, 1);
  EXPECT_EQ(m.get(), record);
  EXPECT_EQ(m->rows, 4);
  EXPECT_EQ(m->cols, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ((*m)(i, 0), 0.0);
}

TEST(Matrix, CopyIsIndependent) {
  auto m = numbered(2, 3);
  auto c = copy_matrix(*m);
  (*m)(1, 2) = -5;
  EXPECT_EQ(c->rows, 2);
  EXPECT_EQ(c->cols, 3);
  EXPECT_EQ((*c)(1, 2), 12);
}

TEST(Nvector, ClearAndCopyCoverEntriesZeroToN) {
  std::vector<double> v{1, 2, 3, 4};
  // The argument is the highest index, not a count: 0 clears one entry, -1 clears none, and
  // copying with 2 yields three entries.
  clear_nvector(v.data(), 0);
  EXPECT_EQ(v, (std::vector<double>{0, 2, 3, 4}));
  clear_nvector(v.data(), -1);
  EXPECT_EQ(v, (std::vector<double>{0, 2, 3, 4}));
  EXPECT_EQ(copy_nvector(v.data(), 2), (nvector{0, 2, 3}));
  EXPECT_EQ(create_nvector(3).size(), 4u);
}

// The numbers are those of rand in a process that never seeded it (seed 1),
// and a stream's draws move no other stream.
TEST(Utilities, RandomStreamsDrawRandsNumbersOfTheirOwn) {
  std::srand(1);
  std::vector<int> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(std::rand());
  // Stream a is drawn from first; b must still begin at the first number, which shared state would
  // prevent.
  random_stream a, b;
  for (int want : expected) EXPECT_EQ(a.next(), want);
  for (int want : expected) EXPECT_EQ(b.next(), want);
}

TEST(Utilities, RandomOrderIsAPermutation) {
  random_stream numbers;
  for (long n : {0L, 1L, 17L, 1000L}) {
    std::vector<int32_t> order = random_order(n, numbers);
    // Sorting and comparing with 0 to n - 1 exposes duplicates and gaps alike; n = 0 must give an
    // empty order.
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
  // With 20 items and 10 steps a dot is due every 2 counts, but not at 0. The 21st call enters
  // with the counter at 20 and prints the last dot.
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

TEST(Utilities, AllPercentProgressAtOncePrintsWhatTheCallsPrint) {
  for (long m : {0L, 1L, 2L, 3L, 9L, 10L, 11L, 19L, 20L, 99L, 100L, 101L, 1001L, 123457L})
    for (long p : {1L, 3L, 10L, 100L}) {
      testing::internal::CaptureStdout();
      long counter = 0;
      // Runs the counter from 0 to m - 1 only, so m = 20 with p = 10 gives nine dots, at 2 to 18;
      // the one-shot version must match that, not ten.
      for (long i = 0; i < m; ++i) print_percent_progress(&counter, m, p, ".");
      const std::string one_by_one = testing::internal::GetCapturedStdout();
      testing::internal::CaptureStdout();
      print_all_percent_progress(m, p, ".");
      EXPECT_EQ(testing::internal::GetCapturedStdout(), one_by_one) << "m " << m << ", p " << p;
    }
}

}  // namespace
}  // namespace korvan
