// Working-set selection by the feasible-direction rule: half of the new
// places go to the variables whose objective falls fastest when they
// decrease, half to those whose objective falls fastest when they increase.
// Every 101st iteration a rotating pick that ignores the gradient is used
// instead, so that a stalled inner solve cannot lock the loop onto one set.
#pragma once

#include <cstdint>

#include "common/parameters.h"
#include "optimizer/kernel_cache.h"

namespace korvan {

// Both picks append to `working_set` (and write a new terminator), set
// chosen[j] = 1 for each pick, stamp the cached rows of the picks, and
// return the number of variables added. `candidates` and `order` hold n
// ints, `criteria` n doubles.
int32_t select_next_qp_subproblem_grad(const int32_t* signs, const double* a, const double* scores,
                                       const double* rhs, int32_t n, int32_t qp_size,
                                       const learning_parms* lp, const int32_t* inconsistent,
                                       const int32_t* active_list, int32_t* working_set,
                                       double* criteria, int32_t* order, kernel_cache* cache,
                                       int cache_only, int32_t* candidates, int32_t* chosen);

int32_t select_next_qp_subproblem_rand(const int32_t* signs, const double* a, int32_t n,
                                       int32_t qp_size, const learning_parms* lp,
                                       const int32_t* inconsistent, const int32_t* active_list,
                                       int32_t* working_set, double* criteria, int32_t* order,
                                       kernel_cache* cache, int32_t* candidates, int32_t* chosen,
                                       int32_t iteration);

// order[0 .. min(k, range) - 1] receives the positions of the k largest
// criteria in descending order; of equal values the earlier position first.
void select_top_n(const double* criteria, int32_t range, int32_t* order, int32_t k);

}  // namespace korvan
