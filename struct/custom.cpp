#include "struct/trainers.h"

namespace korvan {

bool svm_learn_struct_joint_custom(const struct_sample&, struct_learning_parms*, learning_parms*, kernel_parms*,
                                   struct_model*) {
  return false;
}

}  // namespace korvan
