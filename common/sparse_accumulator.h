// A dense accumulator for sums of sparse vectors.
//
// Sums over many sparse vectors (the joint feature map of a ranking, the sum
// of a 1-slack constraint over all rankings, the optimizer's dense weights)
// are accumulated in a dense buffer indexed by feature number, so adding a
// word costs one addition. The accumulator remembers which features were
// written, so that producing the sparse result and clearing the buffer cost
// the features touched rather than the whole feature space: one instance
// lives as long as the pass that reuses it.
//
// An accumulator is not shared between threads: whoever runs a pass owns one
// per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/handle.h"
#include "common/sparse_vector.h"

namespace korvan {

class sparse_accumulator {
 public:
  sparse_accumulator() = default;
  // Covers features 1..max_feature.
  explicit sparse_accumulator(long max_feature) { resize(max_feature); }

  // Highest feature number the buffer covers.
  long size() const { return static_cast<long>(dense_.size()) - 1; }

  // Covers features 1..max_feature from now on. Values of features that stay
  // covered are kept; features beyond a smaller size are cleared.
  void resize(long max_feature);

  // Adds factor * words (ended by featnum 0, rising feature numbers). Words
  // beyond size() carry no weight in the sum and are left out.
  void add(const word* words, double factor);
  // Adds factor * the words of one element (not the rest of its list).
  void add(const svector& v, double factor) { add(v.words.get(), factor); }
  // Adds factor * the whole list, each element weighted by its own factor.
  void add_list(const svector* list, double factor) {
    for (const svector* s = list; s; s = s->next.get()) add(s->words.get(), factor * s->factor);
  }

  // The accumulated value of one feature (0.0 for featnum 0 or beyond size()).
  double value(long featnum) const {
    return featnum > 0 && featnum <= size() ? dense_[static_cast<std::size_t>(featnum)] : 0.0;
  }
  // The whole buffer, entries 0..size(), for dense products.
  const double* dense() const { return dense_.data(); }

  // Number of distinct features written since the last clear.
  std::size_t touched_count() const { return touched_.size(); }

  // The accumulated sum as a word array in rising feature order, ended by a
  // featnum 0 word. A feature is kept when its value v satisfies v > min or
  // v < -min (so min 0 drops exact zeros and NaN, as the dense-to-sparse
  // conversions do); values are narrowed to float. Leaves the sum as it is.
  handle<word[]> sorted_words(double min = 0.0);

  // Sets every written entry back to 0.0; costs the features touched.
  void clear();

 private:
  std::vector<double> dense_ = std::vector<double>(1, 0.0);  // index = feature number
  std::vector<unsigned char> written_ = std::vector<unsigned char>(1, 0);
  std::vector<int32_t> touched_;  // features written since the last clear, each once
  bool sorted_ = true;            // touched_ is in rising order
};

}  // namespace korvan
