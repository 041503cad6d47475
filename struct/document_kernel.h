// Kernel training of the 1-slack dual trainer on the documents themselves.
//
// Under a kernel every joint constraint is a weighted sum of the training
// documents' feature maps, sum_d c_d phi(x_d), and so is the model, with
// beta_d = sum_j alpha_j c_jd. Scoring every document against every
// constraint costs (documents x constraints x documents) kernel values; with
// the coefficients collapsed onto the documents a pass costs one product of
// the documents' kernel matrix with beta, however many constraints there
// are, and a new constraint's Gram row one more. The kernel values of the
// first documents are kept, as many rows as the cache size allows.
#pragma once

#include <cstddef>
#include <vector>

#include "api/ranking.h"
#include "common/parameters.h"

namespace korvan {

class document_kernel {
 public:
  // Whether the sample's documents suit it: each one vector (no kernel-tag
  // lists), so that a document is one element of every sum it is in.
  static bool applies(const struct_sample& sample);

  document_kernel(const struct_sample& sample, const kernel_parms* kparm, long cache_bytes);

  long documents() const { return static_cast<long>(vectors_.size()); }
  // Of each ranking, the number of its first document.
  long first_document(int ranking) const { return first_[static_cast<std::size_t>(ranking)]; }
  // The factor of the document's own vector, which scores it.
  double factor(long d) const;

  // out[e] = sum_d c[d] K(x_d, x_e) for every document e; a pair of
  // documents whose c are both 0 costs nothing.
  void multiply(const double* c, double* out);

 private:
  double value(long d, long e) const;
  void fill_rows();

  const kernel_parms* kparm_;
  std::vector<const svector*> vectors_;
  std::vector<long> first_;
  long cached_rows_ = 0;
  std::vector<std::vector<double>> rows_;  // of the first documents, filled at the first product
  bool filled_ = false;
};

}  // namespace korvan
