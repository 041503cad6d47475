// Storing the structural model in the model file and loading it back.
#pragma once

#include "api/ranking.h"
#include "common/parameters.h"

namespace korvan {

void write_struct_model(const char* file, struct_model* sm, struct_learning_parms* sparm);
// Also sets sparm->loss_function to 2 and sparm->num_features to the model's highest feature.
struct_model read_struct_model(const char* file, struct_learning_parms* sparm);
inline void free_struct_model(struct_model sm) { (void)sm; }

}  // namespace korvan
