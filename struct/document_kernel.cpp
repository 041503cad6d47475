#include "struct/document_kernel.h"

#include <algorithm>

#include "common/cancel.h"
#include "common/kernel.h"

namespace korvan {

bool document_kernel::applies(const struct_sample& sample) {
  for (const struct_example& ex : sample.examples)
    for (const auto& d : ex.x.docs)
      if (!d->vectors || d->vectors->next) return false;
  return true;
}

document_kernel::document_kernel(const struct_sample& sample, const kernel_parms* kparm, long cache_bytes)
    : kparm_(kparm) {
  first_.reserve(sample.examples.size());
  for (const struct_example& ex : sample.examples) {
    first_.push_back(static_cast<long>(vectors_.size()));
    for (const auto& d : ex.x.docs) vectors_.push_back(d->vectors.get());
  }
  const long n = documents();
  cached_rows_ = n > 0 ? std::min(n, std::max(0L, cache_bytes) / static_cast<long>(sizeof(double) * n)) : 0;
  rows_.resize(static_cast<std::size_t>(cached_rows_));
}

double document_kernel::factor(long d) const { return vectors_[static_cast<std::size_t>(d)]->factor; }

double document_kernel::value(long d, long e) const {
  // Always in the same order of the arguments, so that K(d, e) and K(e, d)
  // are the same number whichever is asked for.
  const svector* a = vectors_[static_cast<std::size_t>(std::min(d, e))];
  const svector* b = vectors_[static_cast<std::size_t>(std::max(d, e))];
  if (a->kernel_tag != b->kernel_tag) return 0.0;
  return single_kernel(kparm_, a, b);
}

void document_kernel::fill_rows() {
  if (filled_) return;
  for (long r = 0; r < cached_rows_; ++r) {
    // A row is thousands of kernel values: a cancelled run must not wait for
    // a whole matrix of them.
    check_cancel();
    std::vector<double>& row = rows_[static_cast<std::size_t>(r)];
    row.resize(vectors_.size());
    for (long d = 0; d < documents(); ++d) row[static_cast<std::size_t>(d)] = value(r, d);
  }
  filled_ = true;
}

void document_kernel::multiply(const double* c, double* out) {
  fill_rows();
  const long n = documents();
  std::fill(out, out + n, 0.0);
  // The matrix is symmetric: each pair is evaluated once and counts for both
  // of its documents, in a fixed order.
  for (long e = 0; e < n; ++e) {
    check_cancel();
    const double ce = c[e];
    const double* cached = e < cached_rows_ ? rows_[static_cast<std::size_t>(e)].data() : nullptr;
    double sum = ce * (cached ? cached[e] : value(e, e));
    for (long d = 0; d < e; ++d) {
      const double cd = c[d];
      if (cd == 0.0 && ce == 0.0) continue;
      const double k = d < cached_rows_ ? rows_[static_cast<std::size_t>(d)][static_cast<std::size_t>(e)] : value(d, e);
      sum += cd * k;
      out[d] += ce * k;
    }
    out[e] += sum;
  }
}

}  // namespace korvan
