// The most violated ranking constraint of one ranking under the current model.
#pragma once

#include "api/ranking.h"
#include "common/parameters.h"

namespace korvan {

// The label ybar maximising loss(y, ybar) + w*psi(x, ybar) - w*psi(x, y)
// under margin rescaling: each ordered pair is kept when its score
// difference meets the margin of 1 and swapped otherwise.
label find_most_violated_constraint_marginrescaling(const pattern& x, const label& y,
                                                   struct_model* sm, struct_learning_parms* sparm);

// Not available for this loss: an error.
[[noreturn]] label find_most_violated_constraint_slackrescaling(const pattern& x, const label& y,
                                                                struct_model* sm,
                                                                struct_learning_parms* sparm);

}  // namespace korvan
