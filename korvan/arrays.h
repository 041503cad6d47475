// Documents built straight from arrays in compressed sparse row form, as the
// example-file reader would read the same content (for make_training_set).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/example_reader.h"

namespace korvan {

class word_store;

template <class Offset, class Index, class Value>
struct csr_view {
  std::span<const Offset> indptr;
  std::span<const Index> indices;
  std::span<const Value> values;
  std::span<const double> targets;
  std::span<const std::int64_t> query_ids;
  std::span<const double> costs;
};

struct array_documents {
  std::vector<document_run> runs;  // in order, numbered from 0
  long highest = 0;                // highest feature number kept
};

// The documents of `a` (whose shapes have been checked), their words in
// `words`, each index plus `shift` (0 or 1) its feature number, features
// above `max_feature` (when above 0) left out. A document
// that the same example line would not give is refused with the reader's
// message for that line; of several, the first in order. Built on several
// threads for large arrays; the result does not depend on how many.
template <class Offset, class Index, class Value>
array_documents documents_of_arrays(const csr_view<Offset, Index, Value>& a, int shift, long max_feature,
                                    word_store& words);

// Applies X(Offset, Index, Value) to every combination of types the arrays
// are taken in, for the explicit instantiations.
#define KORVAN_FOR_EACH_CSR_TYPE(X)      \
  X(std::int32_t, std::int32_t, float)   \
  X(std::int32_t, std::int32_t, double)  \
  X(std::int32_t, std::int64_t, float)   \
  X(std::int32_t, std::int64_t, double)  \
  X(std::int64_t, std::int32_t, float)   \
  X(std::int64_t, std::int32_t, double)  \
  X(std::int64_t, std::int64_t, float)   \
  X(std::int64_t, std::int64_t, double)

}  // namespace korvan
