// What both decomposition loops keep while they run, and the steps they
// share. Internal to the optimizer.
#pragma once

#include <cstdint>
#include <cmath>
#include <vector>

#include "common/dense.h"
#include "optimizer/loops.h"
#include "optimizer/subproblem.h"
#include "solver/qp_solver.h"

namespace korvan {

// The problem a loop works on; everything belongs to the entry.
struct loop_problem {
  document** docs;
  int32_t* signs;
  int32_t n;
  learning_parms* lp;
  kernel_parms* kp;
  kernel_cache* cache;
  shrink_state* shrink;
  model* m;
  double* a;
  double* scores;
  double* rhs;
  time_profile* timing;
  double* maxdiff;
  qp_solver_state* solver;  // the training's inner-solver state
};

// Sized once at loop start; the iterations allocate nothing beyond the
// shrinking snapshots.
struct loop_state {
  std::vector<int32_t> chosen;          // consecutive iterations in the working set
  std::vector<int32_t> last_unsettled;  // last iteration the variable was not settled
  std::vector<int32_t> candidates;      // selection scratch (n + 11; also reactivation's)
  std::vector<double> criteria;
  std::vector<int32_t> order;
  std::vector<double> a_prev;           // values at the start of the step
  std::vector<double> row_buffer;        // one kernel row
  std::vector<int32_t> working_set;
  std::vector<int32_t> active_list;
  // The subproblem's arrays, for the largest subproblem of the run.
  std::vector<double> eq_coef, eq_const, hessian, linear, x_init, lower, upper;
  std::vector<double> curvature;        // scratch of the negative-curvature check, as hessian
  qp_problem qp{};
  nvector weight_buffer;                // linear kernel: all 0.0 between steps
  pair_values pairs;                    // linear kernel: the subproblems' kernel values
  double kt_epsilon_goal = 0.0;
  double best_maxdiff = 999999999.0;
  // The lowest objective over the active variables since the active list
  // last changed: a step that lowers it counts as progress for the watchdog
  // even when the largest violation does not fall.
  double best_objective = HUGE_VAL;
  int64_t best_objective_iteration = 1;
  int64_t best_violation_iteration = 1;  // the last fall of the largest violation
  int32_t best_maxdiff_iteration = 1;
  // The largest curvature of one variable the subproblems have shown and
  // the largest right-hand side: how far out the bound lies (begin_iteration).
  double largest_curvature = 0.0;
  double largest_rhs = 0.0;
  int32_t chosen_count = 0;
  int32_t active_count = 0;
  int32_t inactive_count = 0;
  int32_t sv_count = 0;
  bool not_optimal = true;
  bool give_up = false;
  bool no_shrink = false;
  int32_t iteration = 1;
  // Processor times of the current iteration's phases (verbosity 2 and up).
  double t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0;
};

// The set-up common to both loops: tolerances, the loop state, the cache's
// clock, the active list and an empty working set.
void start_loop(const loop_problem& p, int32_t feature_count, loop_state& s);
// Takes the diagonal of the step's subproblem into largest_curvature.
void note_curvature(loop_state& s);
// Cache clock, the iteration's progress text, t0 and the clamp of new_vars_in_qp.
void begin_iteration(const loop_problem& p, loop_state& s);
// Drops members that have stayed long enough (or are flagged, or held out).
void age_working_set(const loop_problem& p, loop_state& s, const int32_t* flags, int32_t heldout);
// The gradient picks (a cache-only half first for non-linear kernels), or
// the rotating pick every 101st iteration.
void select_working_set(const loop_problem& p, loop_state& s, const int32_t* flags);
int32_t rotating_pick(const loop_problem& p, loop_state& s, const int32_t* flags);
// " %ld vectors chosen" and the rows of the chosen members.
void cache_working_set(const loop_problem& p, loop_state& s);
// After the scores: the model from the step's changes, the objective at
// verbosity 3, and the working set's values as the next step's start.
void update_model(const loop_problem& p, loop_state& s);
// The iteration's timing and the progress watchdog.
void account_time_and_watch(const loop_problem& p, loop_state& s);
void apply_tolerance_schedule(const loop_problem& p, loop_state& s);
void print_iteration_result(const loop_problem& p, const loop_state& s);
void shrink_step(const loop_problem& p, loop_state& s, const int32_t* inconsistent);
// Whether the inactive variables are to be examined now, and the messages around it.
bool final_check_due(const loop_problem& p, const loop_state& s);
void announce_final_check(const loop_problem& p);
// Once the inactive variables are back and *p.maxdiff counts them: the
// best-so-far, whether to go on, the check's time since `start`, and its report.
void finish_final_check(const loop_problem& p, loop_state& s, double start);
void finish_loop(const loop_problem& p, loop_state& s);
// Rebuilds the active list from the shrink state.
void rebuild_active_list(const loop_problem& p, loop_state& s);

}  // namespace korvan
