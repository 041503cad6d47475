// Operations on the small dense row-major n x n matrices of the inner solver.
#pragma once

#include <cstdint>

namespace korvan {

// Gauss-Jordan inversion without pivoting that skips dependent variables.
// A variable is flagged (flags[i] = 1) when it comes flagged or when its
// pivot, after elimination by the earlier unflagged pivots, is below
// `threshold` in absolute value. Afterwards the entries of Minv whose row and
// column are both unflagged hold the inverse of M's principal submatrix on
// the unflagged variables; the other entries mean nothing. M is destroyed.
void linvert_matrix(double* M, int32_t n, double* Minv, double threshold, int32_t* flags);

// Exchanges rows r and k, then columns r and k: the variables trade places.
void lswitchrk_matrix(double* matrix, int32_t n, int32_t r, int32_t k);
void lswitch_rows_matrix(double* matrix, int32_t n, int32_t r, int32_t k);
void lcopy_matrix(const double* source, int32_t n, double* destination);
// Adds `scalar` to every entry.
void ladd_matrix(double* matrix, int32_t n, double scalar);
// Prints each entry as "%5.2f ", a line end after each row and one at the end.
void lprint_matrix(const double* matrix, int32_t n);

// ½ x'Hx + q'x, read from the diagonal and the upper triangle of H; 0.0 for
// n <= 0.
double calculate_qp_objective(int32_t n, const double* H, const double* q, const double* x);

}  // namespace korvan
