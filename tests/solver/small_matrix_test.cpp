/*
 * Checks dense matrix helpers on small inputs with results known by hand, and one inversion of a
 * seeded random matrix by multiplying the result back. Matrices are flat row-major vectors, entry
 * (i, j) at i * n + j, passed as raw pointers with their dimension. The inversion also takes a
 * flag array that names variables to leave out and returns with the dependent ones added. Its
 * result is examined only in rows and columns whose flag stayed 0.
 */
#include "solver/small_matrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace korvan {
namespace {

using dense = std::vector<double>;

// The innermost loop adds one product at a time into a row of c, so c has to start at zero.
dense multiply(const dense& a, const dense& b, int n) {
  dense c(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j) c[i * n + j] += a[i * n + k] * b[k * n + j];
  return c;
}

TEST(QpObjective, SumsDiagonalAndUpperTriangle) {
  const dense H = {2, 1, 1, 2};
  const dense q = {-1, 0};
  const dense x = {1, 1};
  // The linear part gives -1, the diagonal half of 2 + 2, and the upper off-diagonal entry counts
  // whole as 1: -1 + 2 + 1 = 2.
  EXPECT_DOUBLE_EQ(calculate_qp_objective(2, H.data(), q.data(), x.data()), 2.0);
  // Only the upper triangle is read: a lower triangle of garbage changes nothing.
  const dense skewed = {2, 1, 99, 2};
  EXPECT_DOUBLE_EQ(calculate_qp_objective(2, skewed.data(), q.data(), x.data()), 2.0);
  // Null pointers are allowed here because a size of 0 or below leaves no element to read.
  EXPECT_EQ(calculate_qp_objective(0, nullptr, nullptr, nullptr), 0.0);
  EXPECT_EQ(calculate_qp_objective(-3, nullptr, nullptr, nullptr), 0.0);
}

TEST(LinvertMatrix, FlagsTheLaterOfTwoEqualRowsAndInvertsTheRest) {
  dense M = {1, 1, 0,
             1, 1, 0,
             0, 0, 2};
  dense inv(9);
  std::vector<int32_t> flags(3, 0);
  linvert_matrix(M.data(), 3, inv.data(), 1e-8, flags.data());
  // Eliminating with row 0 leaves row 1 a pivot of 1 - 1 = 0, under 1e-8. What remains is diag(1,
  // 2), with inverse diag(1, 0.5).
  EXPECT_EQ(flags, (std::vector<int32_t>{0, 1, 0}));
  EXPECT_NEAR(inv[0 * 3 + 0], 1.0, 1e-15);
  EXPECT_NEAR(inv[0 * 3 + 2], 0.0, 1e-15);
  EXPECT_NEAR(inv[2 * 3 + 0], 0.0, 1e-15);
  EXPECT_NEAR(inv[2 * 3 + 2], 0.5, 1e-15);
}

// Whatever is flagged (given or found), the unflagged block must be the
// inverse of the matching principal submatrix.
TEST(LinvertMatrix, InvertsThePrincipalSubmatrixOfTheUnflaggedVariables) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coef(-1.0, 1.0);
  const int n = 6;
  dense A(n * n);
  for (double& a : A) a = coef(rng);
  dense M(n * n, 0.0);  // A A' + I: symmetric positive definite
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) M[i * n + j] += A[i * n + k] * A[j * n + k];
      if (i == j) M[i * n + j] += 1.0;
    }
  // Variable 4 duplicates variable 1, so it must be found dependent.
  for (int j = 0; j < n; ++j) M[4 * n + j] = M[1 * n + j];
  // The column is copied after the row, so M(4, 4) takes the new M(4, 1), which is M(1, 1), and M
  // stays symmetric.
  for (int i = 0; i < n; ++i) M[i * n + 4] = M[i * n + 1];

  // The inversion gets a copy because M itself is needed again below to build the submatrix.
  dense work = M;
  dense inv(n * n);
  std::vector<int32_t> flags = {0, 0, 1, 0, 0, 0};  // variable 2 comes flagged
  linvert_matrix(work.data(), n, inv.data(), 1e-8, flags.data());
  EXPECT_EQ(flags, (std::vector<int32_t>{0, 0, 1, 0, 1, 0}));

  std::vector<int> kept;
  for (int i = 0; i < n; ++i)
    if (flags[i] == 0) kept.push_back(i);
  // Variables 0, 1, 3 and 5 are kept, so k is 4 and entry (2, 3) of sub is M(3, 5).
  const int k = static_cast<int>(kept.size());
  dense sub(k * k), sub_inv(k * k);
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b) {
      sub[a * k + b] = M[kept[a] * n + kept[b]];
      sub_inv[a * k + b] = inv[kept[a] * n + kept[b]];
    }
  const dense product = multiply(sub, sub_inv, k);
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b) EXPECT_NEAR(product[a * k + b], a == b ? 1.0 : 0.0, 1e-12);
}

TEST(LinvertMatrix, PivotBelowThresholdOnlyAfterElimination) {
  // Both diagonals are large, but the second pivot vanishes once the first
  // has eliminated it.
  dense M = {4, 6, 6, 9};
  dense inv(4);
  std::vector<int32_t> flags(2, 0);
  linvert_matrix(M.data(), 2, inv.data(), 1e-8, flags.data());
  // The second pivot is 9 - 6 * 6 / 4 = 0, which leaves only variable 0 with inverse 1 / 4.
  EXPECT_EQ(flags, (std::vector<int32_t>{0, 1}));
  EXPECT_DOUBLE_EQ(inv[0], 0.25);
}

TEST(MatrixHelpers, ExchangeCopyAddAndPrint) {
  const dense M = {0, 1, 2,
                   3, 4, 5,
                   6, 7, 8};
  dense m = M;
  lswitch_rows_matrix(m.data(), 3, 0, 2);
  EXPECT_EQ(m, (dense{6, 7, 8, 3, 4, 5, 0, 1, 2}));
  m = M;
  lswitchrk_matrix(m.data(), 3, 0, 2);  // variables 0 and 2 trade places
  // Rows and columns are both exchanged, so M(2, 2) = 8 lands at (0, 0); the row exchange above
  // left the order within each row alone.
  EXPECT_EQ(m, (dense{8, 7, 6, 5, 4, 3, 2, 1, 0}));
  lswitchrk_matrix(m.data(), 3, 1, 1);
  EXPECT_EQ(m, (dense{8, 7, 6, 5, 4, 3, 2, 1, 0}));

  dense copy(9, -1.0);
  lcopy_matrix(M.data(), 3, copy.data());
  EXPECT_EQ(copy, M);
  ladd_matrix(copy.data(), 3, 0.5);
  EXPECT_EQ(copy, (dense{0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5}));

  const dense small = {1, -2.5, 10.125, 0};
  testing::internal::CaptureStdout();
  lprint_matrix(small.data(), 2);
  // 10.125 is exact in binary, so two decimals is a tie, and the expected text has the even digit,
  // 10.12.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " 1.00 -2.50 \n10.12  0.00 \n\n");
}

}  // namespace
}  // namespace korvan
