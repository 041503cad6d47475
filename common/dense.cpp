#include "common/dense.h"
#include "common/run_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace korvan {

nvector create_nvector(long n) { return nvector(static_cast<std::size_t>(n + 1), 0.0); }

void clear_nvector(double* vec, long n) {
  for (long i = 0; i <= n; ++i) vec[i] = 0.0;
}

nvector copy_nvector(const double* vec, long n) { return nvector(vec, vec + n + 1); }

std::unique_ptr<matrix> create_matrix(long rows, long cols) {
  auto m = std::make_unique<matrix>();
  m->rows = static_cast<int32_t>(rows);
  m->cols = static_cast<int32_t>(cols);
  m->stride = cols;
  m->element.assign(static_cast<std::size_t>(rows * cols), 0.0);
  return m;
}

std::unique_ptr<matrix> realloc_matrix(std::unique_ptr<matrix> m, long rows, long cols) {
  if (!m) return create_matrix(rows, cols);
  const long kept_rows = std::min<long>(m->rows, rows);
  if (cols > m->stride) {
    // Out of room: repack with room for as many columns again, so that a
    // matrix grown a column at a time moves its values a logarithmic number
    // of times.
    const long stride = std::max(cols, 2 * m->stride);
    std::vector<double> element(static_cast<std::size_t>(rows * stride), 0.0);
    for (long i = 0; i < kept_rows; ++i)
      std::copy_n(m->row(i), m->cols, element.begin() + i * stride);
    m->element = std::move(element);
    m->stride = stride;
  } else {
    // Dropped columns become room again, which is kept at 0.0.
    if (cols < m->cols)
      for (long i = 0; i < kept_rows; ++i) std::fill(m->row(i) + cols, m->row(i) + m->cols, 0.0);
    // Rows dropped and rows added are zero-filled by the resize.
    m->element.resize(static_cast<std::size_t>(kept_rows * m->stride), 0.0);
    m->element.resize(static_cast<std::size_t>(rows * m->stride), 0.0);
  }
  m->rows = static_cast<int32_t>(rows);
  m->cols = static_cast<int32_t>(cols);
  return m;
}

std::unique_ptr<matrix> copy_matrix(const matrix& m) { return std::make_unique<matrix>(m); }

double get_runtime() {
  const std::clock_t c = std::clock();
  return static_cast<double>(c) / (static_cast<double>(CLOCKS_PER_SEC) / 100.0);
}

// rand's state before any srand is that of seed 1.
random_stream::random_stream() { ::initstate_r(1, state_, sizeof state_, &data_); }

int random_stream::next() {
  int32_t r = 0;
  ::random_r(&data_, &r);
  return r;
}

std::vector<int32_t> random_order(long n, random_stream& numbers) {
  std::vector<std::pair<int, int32_t>> keyed(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) keyed[static_cast<std::size_t>(i)] = {numbers.next(), static_cast<int32_t>(i)};
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int32_t> order(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = keyed[static_cast<std::size_t>(i)].second;
  return order;
}

void print_percent_progress(long* counter, long m, long p, const char* symbol) {
  if ((p * (*counter - 1)) / m != (p * *counter) / m) {
    trace_printf("%s", symbol);
    trace_flush();
  }
  ++*counter;
}

void print_all_percent_progress(long m, long p, const char* symbol) {
  if (m <= 0 || p <= 0) {
    // Nothing to count, or no step to cross: the calls are walked.
    long counter = 0;
    for (long i = 0; i < m; ++i) print_percent_progress(&counter, m, p, symbol);
    return;
  }
  // The call at counter c prints when (p (c - 1)) / m and (p c) / m differ.
  // At c = 0 that is -(p / m) against 0: a step when p >= m. Beyond it the
  // quotient grows by at most one a call when p <= m, so it prints as many
  // times as the quotient grows; when p > m it grows at every call.
  const long marks = (p >= m ? 1 : 0) + (p <= m ? p * (m - 1) / m : m - 1);
  for (long i = 0; i < marks; ++i) trace_printf("%s", symbol);
  if (marks > 0) trace_flush();
}

}  // namespace korvan
