// Outcome of one inner solve. The driver adapts its settings from these
// codes; none of them is an error that reaches the user.
#pragma once

namespace korvan {

// The point satisfies the Kuhn-Tucker check (and the equality within 1e-5).
constexpr int RESULT_OPTIMAL = 1;
// The check failed although the last dual sweep changed nothing.
constexpr int RESULT_DUAL_CONVERGED = 2;
// The check failed and the sweep budget ran out with the dual still moving.
constexpr int RESULT_ITERATION_LIMIT = 3;
// The primal point (or an equality multiplier) is not a number.
constexpr int RESULT_NAN = 4;
// The equality leaves fewer than two free variables: nothing was solved and
// the starting point is returned. Only the pair-preparing solver reports it.
constexpr int RESULT_SINGLE_VARIABLE = 5;

}  // namespace korvan
