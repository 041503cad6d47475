// The kernel values between every pair of working-set constraints, kept for
// the 1-slack dual trainers so that a re-solve reads them (kernel type 5)
// instead of summing two long lists per kernel evaluation.
//
// Each constraint document owns a slot (its gram_index) for its whole life:
// pruning renumbers docnum but never gram_index, a new constraint takes the
// smallest free slot, and the matrix only grows (in steps of 50). Every
// pair is written to both triangles at once: the optimizer reads a
// variable's values along its row.
#pragma once

#include <functional>
#include <memory>

#include "api/constraint_set.h"
#include "common/dense.h"
#include "common/parameters.h"

namespace korvan {

// Slots 0..count-1 for the initial constraints, all their pairs filled;
// (count + 50) square.
std::unique_ptr<matrix> init_kernel_matrix(constraint_set* cset, kernel_parms* kparm);

// Gives the constraint at position new_index (the one just appended) the
// smallest free slot and fills its row and column against every constraint
// of the set, growing (or creating) the matrix when the slot needs it.
// Called with the user's kernel type in kparm, never the lookup.
std::unique_ptr<matrix> update_kernel_matrix(std::unique_ptr<matrix> m, int new_index, constraint_set* cset,
                                             kernel_parms* kparm);

// The same with the kernel values given: value(fresh, other) for every
// constraint of the set (the fresh one included), called once the fresh one
// has its slot.
std::unique_ptr<matrix> update_kernel_matrix(std::unique_ptr<matrix> m, int new_index, constraint_set* cset,
                                             const std::function<double(const document*, const document*)>& value);

}  // namespace korvan
