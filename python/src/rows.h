// Rows of a NumPy or SciPy matrix as the library's sets take them.
//
// A `rows` keeps references to the caller's arrays and reads them in place
// (through their strides), so that building a set copies each value once,
// into the library's documents, whatever the arrays' layout. Everything but
// construction runs without the GIL: it touches no Python object.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <vector>

#include "korvan/korvan.h"

namespace korvan::python {

namespace py = pybind11;

// One array as raw memory: its address, its element type, its shape and
// strides in bytes.
struct array_view {
  const char* data = nullptr;
  char type = 0;  // 'i' signed integer, 'u' unsigned, 'f' float
  int item_size = 0;
  long rows = 0, cols = 1;
  long row_stride = 0, col_stride = 0;

  double real(long i, long j = 0) const;
  std::int64_t integer(long i) const;
};

class rows {
 public:
  static rows csr(py::array indptr, py::array indices, py::array values, long columns);
  static rows dense(py::array array);

  // Targets, query ids and costs of the rows (cost may be None: 1.0 each).
  void set_targets(py::array_t<double> y, py::array_t<std::int64_t> qid, py::object cost);

  long count() const { return count_; }
  // Whether sets are built straight from the caller's CSR arrays (signed
  // 32- or 64-bit offsets and indices, float32 or float64 values, each
  // contiguous and aligned), rather than from one converted copy.
  bool in_place() const;
  long columns() const { return columns_; }

  // The rows with their targets as the rankings they form; features above
  // max_feature (when above 0) are dropped. Errors are the reader's.
  training_set make_set(long max_feature) const;
  // The rows for scoring alone: each row's score depends on the row only,
  // so the rows are grouped into rankings of their own (targets need not
  // be known).
  training_set make_scoring_set(long max_feature) const;

 private:
  // The set of the rows with these targets, built in place when it can be.
  training_set build(std::span<const double> targets, std::span<const std::int64_t> qids,
                     std::span<const double> costs, long max_feature) const;
  // The words of every row: feature numbers (column + 1) and values.
  void gather(std::vector<std::int64_t>* indptr, std::vector<std::int32_t>* features,
              std::vector<double>* values) const;

  py::object keep_;  // the arrays viewed below
  bool sparse_ = false;
  array_view indptr_, indices_, values_, dense_;
  long count_ = 0, columns_ = 0;
  bool has_targets_ = false;
  py::array_t<double> y_;
  py::array_t<std::int64_t> qid_;
  py::array_t<double> cost_;
  bool has_cost_ = false;
};

}  // namespace korvan::python
