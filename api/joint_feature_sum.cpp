#include "api/joint_feature_sum.h"

namespace korvan {

void add_linear_psi(const pattern& x, const double* factors, int doc_count, double scale,
                    sparse_accumulator& sum) {
  for (int k = 0; k < doc_count; ++k) {
    const double f = scale * factors[k];
    if (f != 0.0) sum.add(*x.docs[static_cast<std::size_t>(k)]->vectors, f);
  }
}

}  // namespace korvan
