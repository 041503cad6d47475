// The joint feature map, the ranking loss, and the hooks the trainers call
// once per iteration and once after training.
#pragma once

#include "api/constraint_set.h"
#include "api/ranking.h"
#include "common/parameters.h"

namespace korvan {

// Sum over the ranking's documents of factor[k] * document k. Under the
// linear kernel one sparse vector, summed in `scratch` (clean before and
// after the call); otherwise a list of factor-carrying copies of the
// documents' vectors, the last document first. A pass on several threads
// gives each thread its own scratch; the form without one uses the model's
// `psi_scratch` and belongs to the thread that owns the model.
svector_list psi(const pattern& x, const label& y, struct_model* sm, struct_learning_parms* sparm,
                 sparse_accumulator& scratch);
svector_list psi(const pattern& x, const label& y, struct_model* sm, struct_learning_parms* sparm);

// The same map over explicit factors (used by the most-violated search trace).
svector_list psi_with_factors(const pattern& x, const double* factors, int doc_count,
                              struct_model* sm, struct_learning_parms* sparm,
                              sparse_accumulator& scratch);
svector_list psi_with_factors(const pattern& x, const double* factors, int doc_count,
                              struct_model* sm, struct_learning_parms* sparm);

// Swapped pairs of ybar against y (loss function 1), or their fraction of
// all pairs (2); a cached ybar.loss >= 0 is returned as it is.
double loss(const label& y, const label& ybar, struct_learning_parms* sparm);
// The same from the arrays of the two labels: the targets, ybar's scores,
// and the loss ybar carries (-1.0 when not computed).
double loss_of(const double* targets, const double* scores, int n, double known, const struct_learning_parms* sparm);

// The application never asks for another iteration.
int finalize_iteration(double ceps, int cached_constraint, const struct_sample& sample,
                       struct_model* sm, const constraint_set& cset, const double* alpha,
                       struct_learning_parms* sparm);

// Replaces a trained linear model by its compact form.
void print_struct_learning_stats(const struct_sample& sample, struct_model* sm,
                                 const constraint_set& cset, const double* alpha,
                                 struct_learning_parms* sparm);

}  // namespace korvan
