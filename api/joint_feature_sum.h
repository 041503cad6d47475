// The linear joint feature map's difference added into a caller's dense sum.
//
// The 1-slack trainers sum scale * (psi(x_i, y_i) - psi(x_i, ybar_i)) over
// every ranking of the training set each iteration. Building each ranking's
// two sparse vectors would sort their features once per ranking; adding the
// documents' words straight into the pass's dense sum costs only the words,
// and only of the documents whose factor differs between the two labels
// (for a ranking of one relevant document: it and the documents of its
// swapped pairs). The sum is taken in double precision throughout.
#pragma once

#include "api/ranking.h"

namespace korvan {

// Adds scale * (psi(x, y) - psi(x, ybar)) under the linear kernel into
// dense[1..size]; words beyond `size` carry no weight and are left out.
void add_linear_psi_difference(const pattern& x, const label& y, const label& ybar, double scale, double* dense,
                               long size);

}  // namespace korvan
