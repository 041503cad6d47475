// Dense vectors and matrices of doubles, and a few small utilities.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace korvan {

// An nvector of size n holds n+1 entries, indices 0..n; weight vectors are
// indexed by feature number and entry 0 carries no feature.
using nvector = std::vector<double>;

nvector create_nvector(long n);  // entries start at 0.0
void clear_nvector(double* vec, long n);
nvector copy_nvector(const double* vec, long n);
inline void free_nvector(nvector vec) { (void)vec; }

// One row-major buffer: the Gram matrix and kernel rows are read row by row
// in the optimizer's inner loops. Rows lie `stride` entries apart; the room
// between `cols` and `stride` (always 0.0) lets a matrix that grows by a
// column at a time, as the constraint Gram matrix does, move its values only
// when the room is used up.
struct matrix {
  int32_t rows = 0;
  int32_t cols = 0;
  std::vector<double> element;  // row i, column j at element[i * stride + j]
  long stride = 0;

  double* row(long i) { return element.data() + i * stride; }
  const double* row(long i) const { return element.data() + i * stride; }
  double& operator()(long i, long j) { return element[static_cast<std::size_t>(i * stride + j)]; }
  double operator()(long i, long j) const {
    return element[static_cast<std::size_t>(i * stride + j)];
  }
};

std::unique_ptr<matrix> create_matrix(long rows, long cols);
// Resizes in place, keeping the values that stay inside the new size; new
// entries are 0.0. A null matrix is created.
std::unique_ptr<matrix> realloc_matrix(std::unique_ptr<matrix> m, long rows, long cols);
std::unique_ptr<matrix> copy_matrix(const matrix& m);
inline void free_matrix(std::unique_ptr<matrix> m) { m.reset(); }

// Processor time used so far, in hundredths of a second.
double get_runtime();

// The numbers of the C library's `rand` in a process that never seeds it,
// drawn from a state of its own: a training that owns one draws the same
// permutations whatever ran before it in the process or beside it.
class random_stream {
 public:
  random_stream();
  int next();

 private:
  random_data data_{};
  char state_[128]{};  // the size of rand's own state
};

// A permutation of 0..n-1 drawn from `numbers`.
std::vector<int32_t> random_order(long n, random_stream& numbers);

// Prints `symbol` whenever p*counter/m crosses an integer step, then counts.
void print_percent_progress(long* counter, long m, long p, const char* symbol);
// Prints at once what m calls of print_percent_progress from a counter of 0
// print (the dots of a pass that ran on threads): m calls would cost a pair
// of divisions each, millions of them on a large sample.
void print_all_percent_progress(long m, long p, const char* symbol);

inline int32_t minl(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t maxl(int32_t a, int32_t b) { return a > b ? a : b; }

}  // namespace korvan
