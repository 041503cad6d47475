#include "common/sparse_accumulator.h"

#include <algorithm>

#include "common/fatal.h"

namespace korvan {

void sparse_accumulator::resize(long max_feature) {
  const std::size_t n = static_cast<std::size_t>(max_feature < 0 ? 0 : max_feature) + 1;
  if (n < dense_.size()) {
    const auto beyond = [n](int32_t f) { return static_cast<std::size_t>(f) >= n; };
    touched_.erase(std::remove_if(touched_.begin(), touched_.end(), beyond), touched_.end());
  }
  try {
    dense_.resize(n, 0.0);
    written_.resize(n, 0);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

void sparse_accumulator::add(const word* words, double factor) {
  const long n = size();
  double* dense = dense_.data();
  unsigned char* written = written_.data();
  for (const word* w = words; w->featnum && w->featnum <= n; ++w) {
    const int32_t f = w->featnum;
    dense[f] += factor * w->value;
    if (!written[f]) {
      written[f] = 1;
      if (!touched_.empty() && touched_.back() > f) sorted_ = false;
      touched_.push_back(f);
    }
  }
}

handle<word[]> sparse_accumulator::sorted_words(double min) {
  if (!sorted_) {
    // Sorting costs k log k for k touched features; when they are a large part
    // of the buffer, one walk over the marks in feature order is cheaper.
    const std::size_t k = touched_.size();
    if (k * 16 > dense_.size()) {
      touched_.clear();
      for (std::size_t f = 1; f < written_.size(); ++f)
        if (written_[f]) touched_.push_back(static_cast<int32_t>(f));
    } else {
      std::sort(touched_.begin(), touched_.end());
    }
    sorted_ = true;
  }
  const double* dense = dense_.data();
  const auto kept = [min](double v) { return v > min || v < -min; };
  std::size_t count = 0;
  for (int32_t f : touched_)
    if (kept(dense[f])) ++count;
  auto words = my_malloc<word>(count + 1);
  std::size_t k = 0;
  for (int32_t f : touched_)
    if (kept(dense[f])) words[k++] = word{f, static_cast<float>(dense[f])};
  words[k] = word{0, 0.0f};
  return handle<word[]>(words.release());
}

void sparse_accumulator::clear() {
  for (int32_t f : touched_) {
    dense_[static_cast<std::size_t>(f)] = 0.0;
    written_[static_cast<std::size_t>(f)] = 0;
  }
  touched_.clear();
  sorted_ = true;
}

}  // namespace korvan
