// The plain decomposition loop: independent upper bounds, no equality.
#include <cstdio>

#include "common/cancel.h"
#include "common/globals.h"
#include "optimizer/loop_state.h"
#include "optimizer/subproblem.h"

namespace korvan {

namespace {

// One step: the subproblem, the scores, the model and the check.
void step_plain(const loop_problem& p, loop_state& s, int32_t* inconsistent) {
  // Rows are requested before the solve, ahead of the score update that takes the same cache. When
  // the cache has no room, get_kernel_row evaluates the kernel directly, so a full cache costs
  // time but not correctness.
  cache_working_set(p, s);
  // The 0.0 is the equality target, unused in substance as this loop has no equality. The
  // tolerance goal goes in by address, so the check below sees whatever value the solver leaves
  // there.
  optimize_svm(p.docs, p.signs, inconsistent, 0.0, s.chosen.data(), s.working_set.data(), p.m, p.a, p.scores,
               p.rhs, s.chosen_count, p.lp, p.kp, &s.qp, &s.kt_epsilon_goal, p.solver, s.curvature.data(), &s.pairs);
  note_curvature(s);
  if (verbosity >= 2) s.t3 = get_runtime();
  // Needs a_prev to still hold the values from before the solve: the scores move by the change in
  // a over the working set.
  update_linear_component(p.docs, p.signs, s.active_list.data(), p.a, s.a_prev.data(), s.working_set.data(), p.kp,
                          p.cache, p.scores, s.row_buffer.data(), s.weight_buffer.data());
  if (verbosity >= 2) s.t4 = get_runtime();
  update_model(p, s);
  // Comes last because it reads the scores and the model that the two updates above have just
  // brought in line with a.
  s.not_optimal = check_optimality(p.m, p.signs, p.a, p.scores, p.rhs, p.lp, p.maxdiff, s.kt_epsilon_goal,
                                   inconsistent, s.active_list.data(), s.last_unsettled.data(), s.iteration,
                                   p.kp) != 0;
}

// Before stopping, the removed variables come back and are checked.
void check_inactive_plain(const loop_problem& p, loop_state& s, int32_t* inconsistent) {
  // Cleared before the early return, so a value set in one pass does not carry over to the next.
  s.no_shrink = false;
  if (!final_check_due(p, s)) return;
  announce_final_check(p);
  const double start = get_runtime();
  reactivate_inactive_examples(p.signs, p.a, p.shrink, p.scores, p.rhs, p.n, p.lp, inconsistent, p.docs, p.kp,
                               p.cache, p.m, s.row_buffer.data(), s.weight_buffer.data(), s.candidates.data(),
                               p.maxdiff);
  // The list still leaves out the variables that have just come back.
  rebuild_active_list(p, s);
  finish_final_check(p, s, start);
}

}  // namespace

// Works in place on the caller's a and scores, and returns the iteration counter as it stands
// after its last increment, one past the number of the last step run.
int32_t optimize_to_convergence(document** docs, int32_t* signs, int32_t n, int32_t feature_count,
                                learning_parms* lp, kernel_parms* kp, kernel_cache* cache,
                                shrink_state* shrink, model* m, int32_t* inconsistent, double* a,
                                double* scores, double* rhs, time_profile* timing, double* maxdiff,
                                int32_t heldout, int32_t mode, qp_solver_state* solver) {
  (void)mode;  // only mode 1 exists here: no retraining of a held-out variable
  const loop_problem p{docs, signs, n, lp, kp, cache, shrink, m, a, scores, rhs, timing, maxdiff, solver};
  loop_state s;
  start_loop(p, feature_count, s);

  while (s.not_optimal && !s.give_up) {
    check_cancel();
    begin_iteration(p, s);
    age_working_set(p, s, inconsistent, heldout);
    select_working_set(p, s, inconsistent);
    step_plain(p, s, inconsistent);
    account_time_and_watch(p, s);
    // Runs before the loop condition is tested again, so convergence on the active variables alone
    // does not end the loop unchecked.
    check_inactive_plain(p, s, inconsistent);
    apply_tolerance_schedule(p, s);
    print_iteration_result(p, s);
    shrink_step(p, s, inconsistent);
    ++s.iteration;
  }
  const int32_t iterations = s.iteration;
  finish_loop(p, s);
  return iterations;
}

}  // namespace korvan
