/*
 * Does the dense matrix arithmetic of the inner QP solver on row-major arrays that the caller owns
 * and sizes. The inversion works in two passes, elimination downwards and then back-substitution
 * upwards, and overwrites its input, so a caller that still needs the matrix passes a copy.
 * Indices are widened to long before they are multiplied.
 */
#include "solver/small_matrix.h"
#include "common/run_context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvan {

void linvert_matrix(double* M, int32_t n_, double* Minv, double threshold, int32_t* flags) {
  const long n = n_;
  std::fill(Minv, Minv + n * n, 0.0);
  for (long i = 0; i < n; ++i) Minv[i * n + i] = 1.0;

  for (long i = 0; i < n; ++i) {
    const double pivot = M[i * n + i];
    // A flagged variable never serves as pivot, so its row is not subtracted from the others. With
    // M = [1 1; 1 1] the second pivot becomes 1 - 1 = 0 and that variable is flagged.
    if (flags[i] != 0 || std::fabs(pivot) < threshold) {
      flags[i] = 1;
      continue;
    }
    const double* mrow = M + i * n;
    const double* irow = Minv + i * n;
    for (long r = i + 1; r < n; ++r) {
      const double f = M[r * n + i] / pivot;
      double* target = M + r * n;
      for (long s = i; s < n; ++s) target[s] -= f * mrow[s];
      double* inv_target = Minv + r * n;
      for (long s = 0; s < n; ++s) inv_target[s] -= f * irow[s];
    }
  }

  // Going from the last pivot up means row i of Minv is final before multiples of it are taken
  // from the rows above.
  for (long i = n - 1; i >= 0; --i) {
    if (flags[i] != 0) continue;
    double* irow = Minv + i * n;
    const double pivot = M[i * n + i];
    for (long s = 0; s < n; ++s) irow[s] /= pivot;
    M[i * n + i] = 1.0;
    for (long r = 0; r < i; ++r) {
      const double t = M[r * n + i];
      M[r * n + i] = 0.0;
      double* inv_target = Minv + r * n;
      for (long s = 0; s < n; ++s) inv_target[s] -= t * irow[s];
    }
  }
}

void lswitchrk_matrix(double* matrix, int32_t n, int32_t r, int32_t k) {
  lswitch_rows_matrix(matrix, n, r, k);
  for (long i = 0; i < n; ++i) std::swap(matrix[i * n + r], matrix[i * n + k]);
}

void lswitch_rows_matrix(double* matrix, int32_t n, int32_t r, int32_t k) {
  if (r == k) return;
  std::swap_ranges(matrix + static_cast<long>(r) * n, matrix + static_cast<long>(r + 1) * n,
                   matrix + static_cast<long>(k) * n);
}

void lcopy_matrix(const double* source, int32_t n, double* destination) {
  std::copy(source, source + static_cast<long>(n) * n, destination);
}

void ladd_matrix(double* matrix, int32_t n, double scalar) {
  const long count = static_cast<long>(n) * n;
  for (long i = 0; i < count; ++i) matrix[i] += scalar;
}

void lprint_matrix(const double* matrix, int32_t n) {
  for (long i = 0; i < n; ++i) {
    for (long j = 0; j < n; ++j) trace_printf("%5.2f ", matrix[i * n + j]);
    trace_printf("\n");
  }
  trace_printf("\n");
}

double calculate_qp_objective(int32_t n_, const double* H, const double* q, const double* x) {
  const long n = n_;
  double obj = 0.0;
  for (long i = 0; i < n; ++i) {
    obj += q[i] * x[i] + 0.5 * x[i] * x[i] * H[i * n + i];
    // Each off-diagonal pair is visited once and so carries no ½, which relies on H being
    // symmetric. H = [2 1; 1 2], q = 0, x = (1, 1) gives 1 + (1 + 1) = 3.
    for (long j = 0; j < i; ++j) obj += x[j] * x[i] * H[j * n + i];
  }
  return obj;
}

}  // namespace korvan
