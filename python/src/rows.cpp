/*
 * Turns NumPy matrices and the three arrays of a CSR matrix into the library's training sets. csr
 * and dense check the arrays' shape and element types and keep raw views of their memory, together
 * with the Python references that keep that memory alive. set_targets must succeed before make_set
 * is called, while make_scoring_set makes up targets and query ids of its own. Both end in build,
 * which passes the caller's CSR memory straight to the library when its layout allows, and
 * otherwise has gather convert the rows into one copy first.
 */
#include "python/src/rows.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>

namespace korvan::python {

namespace {

// The rows of one pseudo-ranking of a scoring set: enough for the scoring
// threads to share the work, few enough that the rankings' records cost
// little beside the documents.
constexpr long scoring_ranking_rows = 64;

// The view borrows the array's memory, so the caller must keep the array alive for as long as the
// view is used. For one dimension, cols and col_stride keep their defaults of 1 and 0, which lets
// real(i) work with j left at 0.
array_view view_of(const py::array& a, const char* name, int dimensions) {
  if (a.ndim() != dimensions)
    throw py::value_error(std::string(name) + " must have " + std::to_string(dimensions) + " dimension(s)");
  array_view v;
  v.data = static_cast<const char*>(a.data());
  v.type = a.dtype().kind();
  v.item_size = static_cast<int>(a.itemsize());
  v.rows = static_cast<long>(a.shape(0));
  v.row_stride = static_cast<long>(a.strides(0));
  if (dimensions == 2) {
    v.cols = static_cast<long>(a.shape(1));
    v.col_stride = static_cast<long>(a.strides(1));
  }
  // The readers below tell element types apart by kind and by a size of 4 or 8 alone, so other
  // types, such as bool, 16-bit floats or 8-bit integers, have to be refused here.
  const bool real = v.type == 'f' && (v.item_size == 4 || v.item_size == 8);
  const bool integer = (v.type == 'i' || v.type == 'u') && (v.item_size == 4 || v.item_size == 8);
  if (!real && !integer) throw py::value_error(std::string(name) + " must hold 32- or 64-bit numbers");
  return v;
}

// Whether v can be read as a span of its elements.
bool spans(const array_view& v) {
  // With at most one row the stride is never used to step, so its value does not matter. The
  // alignment test is needed because a span reads elements directly, where array_view copies their
  // bytes.
  return (v.rows <= 1 || v.row_stride == v.item_size) &&
         reinterpret_cast<std::uintptr_t>(v.data) % static_cast<std::uintptr_t>(v.item_size) == 0;
}

// Checks nothing itself: T must match the view's kind and item size, and spans(v) must hold.
template <class T>
std::span<const T> span_of(const array_view& v) {
  return std::span<const T>(reinterpret_cast<const T*>(v.data), static_cast<std::size_t>(v.rows));
}

// The set of arrays whose offset and index types are known, by value type.
template <class Offset, class Index>
training_set build_from(const array_view& indptr, const array_view& indices, const array_view& values,
                        std::span<const double> targets, std::span<const std::int64_t> qids,
                        std::span<const double> costs, const read_options& options) {
  // view_of admits only sizes 4 and 8, and in_place has established a float type, so a size other
  // than 4 means double.
  if (values.item_size == 4)
    return make_training_set(span_of<Offset>(indptr), span_of<Index>(indices), span_of<float>(values), targets,
                             qids, costs, options);
  return make_training_set(span_of<Offset>(indptr), span_of<Index>(indices), span_of<double>(values), targets, qids,
                           costs, options);
}

}  // namespace

bool rows::in_place() const {
  // The spans calls come last because a view that was never filled has item_size 0, which the
  // alignment test would divide by.
  return sparse_ && indptr_.type == 'i' && indices_.type == 'i' && values_.type == 'f' && spans(indptr_) &&
         spans(indices_) && spans(values_);
}

training_set rows::build(std::span<const double> targets, std::span<const std::int64_t> qids,
                         std::span<const double> costs, long max_feature) const {
  read_options options;
  options.max_feature = max_feature;
  if (in_place()) {
    // SciPy's column indices count from 0.
    options.feature_base = 0;
    // The element types are template arguments, so each pairing of offset and index width needs
    // its own call.
    const bool wide_offsets = indptr_.item_size == 8, wide_indices = indices_.item_size == 8;
    if (wide_offsets && wide_indices)
      return build_from<std::int64_t, std::int64_t>(indptr_, indices_, values_, targets, qids, costs, options);
    if (wide_offsets)
      return build_from<std::int64_t, std::int32_t>(indptr_, indices_, values_, targets, qids, costs, options);
    if (wide_indices)
      return build_from<std::int32_t, std::int64_t>(indptr_, indices_, values_, targets, qids, costs, options);
    return build_from<std::int32_t, std::int32_t>(indptr_, indices_, values_, targets, qids, costs, options);
  }
  // The gathered features are numbered from 1, so feature_base keeps its default on this path.
  std::vector<std::int64_t> indptr;
  std::vector<std::int32_t> features;
  std::vector<double> values;
  gather(&indptr, &features, &values);
  return make_training_set(indptr, features, values, targets, qids, costs, options);
}

double array_view::real(long i, long j) const {
  // Strides count bytes. In a row-major float32 matrix of 3 columns they are 12 and 4, so element
  // (2, 1) starts at byte 28. The address may be unaligned for its type, hence the memcpy below.
  const char* p = data + i * row_stride + j * col_stride;
  if (type == 'f') {
    if (item_size == 4) {
      float f;
      std::memcpy(&f, p, sizeof f);
      return f;
    }
    double d;
    std::memcpy(&d, p, sizeof d);
    return d;
  }
  return static_cast<double>(integer(i));
}

std::int64_t array_view::integer(long i) const {
  const char* p = data + i * row_stride;
  if (item_size == 4) {
    if (type == 'u') {
      std::uint32_t u;
      std::memcpy(&u, p, sizeof u);
      return u;
    }
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  std::int64_t v;
  std::memcpy(&v, p, sizeof v);
  // An unsigned 64-bit value of 2^63 or more reads back negative here and is capped at the largest
  // signed value. An offset capped this way fails the upper bound check in csr.
  if (type == 'u' && v < 0) return std::numeric_limits<std::int64_t>::max();
  return v;
}

rows rows::csr(py::array indptr, py::array indices, py::array values, long columns) {
  rows r;
  r.sparse_ = true;
  r.indptr_ = view_of(indptr, "indptr", 1);
  r.indices_ = view_of(indices, "indices", 1);
  r.values_ = view_of(values, "values", 1);
  if (r.indptr_.type == 'f' || r.indices_.type == 'f')
    throw py::value_error("indptr and indices must hold integers");
  // An empty matrix still has the single offset 0; without this check the row count below would
  // become -1.
  if (r.indptr_.rows < 1) throw py::value_error("indptr must hold at least one entry");
  if (r.indices_.rows != r.values_.rows) throw py::value_error("indices and values must have the same length");
  r.count_ = r.indptr_.rows - 1;
  r.columns_ = columns;
  // Every offset in range and rising: the rows are read without checks.
  std::int64_t previous = 0;
  // Offsets 0, 2, 2, 5 over 5 indices pass, the second row being empty; 0, 3, 2 fail because 2 is
  // below 3.
  for (long i = 0; i <= r.count_; ++i) {
    const std::int64_t at = r.indptr_.integer(i);
    if ((i == 0 && at != 0) || at < previous || at > r.indices_.rows)
      throw py::value_error("indptr is not a valid CSR row index");
    previous = at;
  }
  // The views hold bare addresses, so these references must live as long as they do.
  r.keep_ = py::make_tuple(indptr, indices, values);
  return r;
}

rows rows::dense(py::array array) {
  rows r;
  r.dense_ = view_of(array, "X", 2);
  r.count_ = r.dense_.rows;
  r.columns_ = r.dense_.cols;
  r.keep_ = array;
  return r;
}

void rows::set_targets(py::array_t<double> y, py::array_t<std::int64_t> qid, py::object cost) {
  // ensure yields a null array when the conversion fails, so that is tested before the shape. The
  // contiguous layout asked for is what lets make_set wrap the data in spans.
  y_ = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(y);
  qid_ = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(qid);
  if (!y_ || !qid_ || y_.ndim() != 1 || qid_.ndim() != 1 || y_.shape(0) != count_ || qid_.shape(0) != count_)
    throw py::value_error("y and qid must hold one value per row");
  if (!cost.is_none()) {
    auto c = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(cost);
    if (!c || c.ndim() != 1 || c.shape(0) != count_) throw py::value_error("propensity must hold one value per row");
    cost_ = c;
    has_cost_ = true;
  } else {
    // Drops the costs of an earlier call.
    cost_ = py::array_t<double>();
    has_cost_ = false;
  }
  // Set last, so that a first call that throws leaves make_set still refusing the rows.
  has_targets_ = true;
}

void rows::gather(std::vector<std::int64_t>* indptr, std::vector<std::int32_t>* features,
                  std::vector<double>* values) const {
  indptr->reserve(static_cast<std::size_t>(count_) + 1);
  indptr->push_back(0);
  const auto add = [&](long column, double value) {
    // Column j is feature j + 1; a column beyond the feature numbers the
    // example file allows becomes a number the reader refuses.
    const std::int64_t feature = static_cast<std::int64_t>(column) + 1;
    // Column 4 is stored as 5, column -1 as 0, and column 2147483647 as 2147483647 because its
    // successor does not fit.
    features->push_back(feature > std::numeric_limits<std::int32_t>::max() || feature < 1
                            ? (feature < 1 ? 0 : std::numeric_limits<std::int32_t>::max())
                            : static_cast<std::int32_t>(feature));
    values->push_back(value);
  };
  if (sparse_) {
    const std::size_t nonzeros = static_cast<std::size_t>(indptr_.integer(count_));
    features->reserve(nonzeros);
    values->reserve(nonzeros);
    for (long i = 0; i < count_; ++i) {
      const long end = static_cast<long>(indptr_.integer(i + 1));
      for (long k = static_cast<long>(indptr_.integer(i)); k < end; ++k)
        add(static_cast<long>(indices_.integer(k)), values_.real(k));
      indptr->push_back(static_cast<std::int64_t>(features->size()));
    }
    return;
  }
  // Dense rows keep their non-zero entries, as a sparse matrix of them
  // would (and as the example file holds them).
  for (long i = 0; i < count_; ++i) {
    for (long j = 0; j < columns_; ++j) {
      const double v = dense_.real(i, j);
      // A NaN compares unequal to zero and is kept; a negative zero is dropped. Explicit zeros in
      // a sparse matrix, by contrast, are kept by the branch above.
      if (v != 0.0) add(j, v);
    }
    indptr->push_back(static_cast<std::int64_t>(features->size()));
  }
}

training_set rows::make_set(long max_feature) const {
  if (!has_targets_) throw py::value_error("the rows carry no targets");
  const std::span<const double> targets(y_.data(), static_cast<std::size_t>(count_));
  const std::span<const std::int64_t> qids(qid_.data(), static_cast<std::size_t>(count_));
  // Declared outside the branch because costs may view it until build returns.
  std::vector<double> ones;
  std::span<const double> costs;
  if (has_cost_) {
    costs = std::span<const double>(cost_.data(), static_cast<std::size_t>(count_));
  } else {
    ones.assign(static_cast<std::size_t>(count_), 1.0);
    costs = ones;
  }
  return build(targets, qids, costs, max_feature);
}

training_set rows::make_scoring_set(long max_feature) const {
  // Rankings of scoring_ranking_rows rows, the first of each relevant.
  std::vector<double> targets(static_cast<std::size_t>(count_), 0.0);
  std::vector<std::int64_t> qids(static_cast<std::size_t>(count_));
  for (long i = 0; i < count_; ++i) {
    // Rows 0 to 63 get query id 1 and row 64 starts id 2; 130 rows make rankings of 64, 64 and 2,
    // and the short last one also begins with a relevant row.
    qids[static_cast<std::size_t>(i)] = i / scoring_ranking_rows + 1;
    if (i % scoring_ranking_rows == 0) targets[static_cast<std::size_t>(i)] = 1.0;
  }
  const std::vector<double> costs(static_cast<std::size_t>(count_), 1.0);
  return build(targets, qids, costs, max_feature);
}

}  // namespace korvan::python
