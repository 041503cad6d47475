// The linear joint feature map added into a caller's accumulator.
//
// The 1-slack trainers sum scale * psi(x_i, ybar_i) over every ranking of the
// training set each iteration. Building each ranking's sparse vector first
// would sort its features once per ranking; adding its documents' words
// straight into the pass's accumulator costs only the words, and the sum is
// taken in double precision throughout.
#pragma once

#include "api/ranking.h"
#include "common/sparse_accumulator.h"

namespace korvan {

// Adds scale * sum over the ranking's documents of factors[k] * document k
// into `sum` (which covers the features the map keeps).
void add_linear_psi(const pattern& x, const double* factors, int doc_count, double scale,
                    sparse_accumulator& sum);

}  // namespace korvan
