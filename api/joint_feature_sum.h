// The linear joint feature map's difference, word by word, for a caller's sum.
//
// The 1-slack trainers sum scale * (psi(x_i, y_i) - psi(x_i, ybar_i)) over
// every ranking of the training set each iteration. Building each ranking's
// two sparse vectors would sort their features once per ranking; handing the
// documents' words straight to the pass's sum costs only the words, and only
// of the documents whose factor differs between the two labels (for a
// ranking of one relevant document: it and the documents of its swapped
// pairs). Contributions are in double precision.
#pragma once

#include "api/ranking.h"

namespace korvan {

// Calls add(feature, contribution) for every word of scale * (psi(x, y) -
// psi(x, ybar)) under the linear kernel with a feature number up to `size`
// (the others carry no weight), document by document in ranking order.
template <class Add>
void for_each_linear_psi_difference(const pattern& x, const label& y, const label& ybar, double scale, long size,
                                    Add add) {
  const double* truth = y.factors.data();
  const double* other = ybar.factors.data();
  for (int k = 0; k < ybar.doc_count; ++k) {
    const double f = scale * (truth[k] - other[k]);
    if (f == 0.0) continue;
    for (const word* w = x.docs[static_cast<std::size_t>(k)]->vectors->words.get(); w->featnum && w->featnum <= size;
         ++w)
      add(w->featnum, f * w->value);
  }
}

// The same difference as one coefficient per document: scale * (psi(x, y) -
// psi(x, ybar)) = sum over k of coefficients[k] * document k.
inline void linear_psi_difference_coefficients(const label& y, const label& ybar, double scale,
                                               double* coefficients) {
  for (int k = 0; k < ybar.doc_count; ++k) coefficients[k] = scale * (y.factors[static_cast<std::size_t>(k)] -
                                                                      ybar.factors[static_cast<std::size_t>(k)]);
}

}  // namespace korvan
