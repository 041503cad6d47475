#include "api/joint_feature_sum.h"

namespace korvan {

void add_linear_psi_difference(const pattern& x, const label& y, const label& ybar, double scale, double* dense,
                               long size) {
  const double* truth = y.factors.data();
  const double* other = ybar.factors.data();
  for (int k = 0; k < ybar.doc_count; ++k) {
    const double f = scale * (truth[k] - other[k]);
    if (f == 0.0) continue;
    for (const word* w = x.docs[static_cast<std::size_t>(k)]->vectors->words.get(); w->featnum && w->featnum <= size;
         ++w)
      dense[w->featnum] += f * w->value;
  }
}

}  // namespace korvan
