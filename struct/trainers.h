// The cutting-plane trainers of the structural model, chosen by -w.
#pragma once

#include "api/ranking.h"
#include "common/parameters.h"

namespace korvan {

// 1-slack trainer: 2 primal, 3 dual with the constraint Gram matrix, 4 dual
// with Gram matrix and constraint cache.
void svm_learn_struct_joint(const struct_sample& sample, struct_learning_parms* sparm, learning_parms* lparm,
                            kernel_parms* kparm, struct_model* sm, int alg_type);

// n-slack trainer: 0 plain, 1 with the shrinking heuristic.
void svm_learn_struct(const struct_sample& sample, struct_learning_parms* sparm, learning_parms* lparm,
                      kernel_parms* kparm, struct_model* sm, int alg_type);

// The extension point for a custom algorithm (-w 9). None is built in: it
// trains nothing and leaves the model as it was given. Returns false then.
bool svm_learn_struct_joint_custom(const struct_sample& sample, struct_learning_parms* sparm,
                                   learning_parms* lparm, kernel_parms* kparm, struct_model* sm);

}  // namespace korvan
