// Settings and buffers the inner solver carries from one subproblem to the
// next. The solver adapts them from its own failures (more sweeps, a more
// generous dependence test, a relaxed tolerance), so they live as long as
// the training that makes the calls: each training owns one (the trainer
// object) and passes it down, so that a training never depends on the
// trainings before it and two may run at once.
#pragma once

#include <cstdint>
#include <vector>

namespace korvan {

struct qp_solver_state {
  // Sweep budget of the dual iteration; grows by 100 after every small round
  // that runs out of sweeps.
  int32_t maxiter = 200;
  // Pivot threshold of the dependence test; doubled after every not-a-number.
  double lindep_sensitivity = 1e-8;
  // First precision asked of the dual iteration.
  double opt_precision = 1e-5;
  // Failures since the caller's tolerance was last relaxed.
  int32_t precision_violations = 0;
  // Small rounds so far; its parity picks the variable a small round without
  // equality optimizes.
  int32_t smallroundcount = 0;
  // Calls of optimize_qp so far.
  int32_t roundnumber = 0;
  // Set by a decomposition loop that has run long without converging: the
  // solution of each subproblem in which the dependence test held variables
  // is then finished over the whole subproblem (see optimize_qp).
  bool finish_dependent = false;
  // Set when a finisher met an optimum beyond what double arithmetic
  // resolves (see finish_active_set); the decomposition loop then stops.
  bool unresolved = false;

  // Number of variables the buffers are sized for; -1 until the first call.
  int32_t capacity = -1;
  std::vector<double> primal;      // the solution handed back to the caller
  std::vector<double> dual;        // multipliers of the last solve; [0], [1] belong to the equality
  std::vector<int32_t> nonoptimal;  // 1 for a variable held at its starting value
  std::vector<double> buffer;      // work area of the pair-preparing solver

  bool allocated() const { return capacity >= 0; }
  // Sizes the buffers for subproblems of up to nx variables. Growing keeps
  // the contents already there (new entries are 0).
  void reserve(int32_t nx);
};

}  // namespace korvan
