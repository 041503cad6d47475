// Handing a working set to the decomposition optimizer.
#pragma once

#include <memory>
#include <vector>

#include "api/constraint_set.h"
#include "common/model.h"
#include "common/parameters.h"
#include "optimizer/kernel_cache.h"
#include "solver/qp_solver_state.h"

namespace korvan {

// Solves the working set's dual QP (tolerance lparm->kt_epsilon), starting
// from `alpha` and writing the solution back into it. The optimizer's
// adapted tolerance and subproblem size go back into *lparm, the training's
// working record, for its next call; *kparm is only read. With `gram_lookup` the
// optimizer reads every kernel value from kparm->gram_matrix; the returned
// model evaluates the user's kernel either way and carries its dense
// weights (linear_weights) whatever the kernel. `solver` is the training's
// inner-solver state.
std::unique_ptr<model> solve_working_set(constraint_set* cset, std::vector<double>* alpha, long feature_count,
                                         learning_parms* lparm, const kernel_parms* kparm, bool gram_lookup,
                                         kernel_cache* cache, qp_solver_state* solver);

}  // namespace korvan
