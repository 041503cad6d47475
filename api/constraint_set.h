// The working set of linear constraints that the cutting-plane trainers grow.
// It lives beside the application hooks because the application hands the
// trainers their initial set.
#pragma once

#include <memory>
#include <vector>

#include "common/sparse_vector.h"

namespace korvan {

struct constraint_set {
  int count = 0;
  std::vector<std::unique_ptr<document>> left_sides;  // document i: left-hand side of constraint i
  std::vector<double> right_sides;
};

}  // namespace korvan
