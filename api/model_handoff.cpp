#include "api/model_handoff.h"

#include "common/model.h"

namespace korvan {

void write_struct_model(const char* file, struct_model* sm, struct_learning_parms*) {
  write_model(file, sm->inner_model.get());
}

struct_model read_struct_model(const char* file, struct_learning_parms* sparm) {
  struct_model sm;
  // The classifier fills in the dense weights of a linear model.
  (void)set_inner_model(&sm, read_model(file));
  sparm->loss_function = 2;
  sparm->num_features = static_cast<int>(sm.inner_model->highest_feature);
  sm.size_psi = sm.inner_model->highest_feature;
  return sm;
}

}  // namespace korvan
