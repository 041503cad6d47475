#include "optimizer/loop_state.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "common/globals.h"
#include "common/run_context.h"
#include "common/sparse_vector.h"
#include "optimizer/selection.h"
#include "optimizer/subproblem.h"

namespace korvan {

namespace {

// Steps after which a loop counts as running long, at the least (see
// begin_iteration).
constexpr int32_t long_run_iterations = 1000;
// A bound this many times beyond a lone variable's optimum lies far out.
constexpr double far_bound_ratio = 100.0;

std::size_t entries(int32_t n) { return static_cast<std::size_t>(n < 0 ? 0 : n); }

// Highest feature number in the documents, so that a weight buffer sized by
// the caller's feature count can never be indexed beyond its end.
int32_t highest_feature_of(document** docs, int32_t n) {
  int32_t highest = 0;
  for (int32_t i = 0; i < n; ++i) highest = std::max(highest, maxfeatnum_svector(docs[i]->vectors.get()));
  return highest;
}

double active_objective(const loop_problem& p, const loop_state& s) {
  return compute_objective_function(p.a, p.scores, p.rhs, p.lp->tube_width, p.signs, s.active_list.data());
}

// The sum of the objective's terms taken as magnitudes: the scale of the
// rounding in the objective as summed here and in the scores it is summed
// from.
double active_objective_magnitude(const loop_problem& p, const loop_state& s) {
  double value = 0.0;
  for (const int32_t* q = s.active_list.data(); *q >= 0; ++q) {
    const int32_t i = *q;
    value += std::fabs(p.a[i] * (p.lp->tube_width - p.signs[i] * p.rhs[i])) + std::fabs(0.5 * p.a[i] * p.scores[i]);
  }
  return value;
}

// What rounding alone can lower the objective by since it was last lowered
// `steps` iterations ago. Summing the active terms errs by up to one unit
// in the last place of their magnitude per term; each step adds a rounded
// product into every score, so each term 0.5 a_i score_i can move by about
// one unit in the last place of its magnitude per step, falling or rising
// alike. A fall below this is no evidence of progress: counted as progress,
// such a drift kept the watchdog from ever firing on runs whose dual values
// are near a large C.
double rounding_reach(double magnitude, int32_t active_count, int64_t steps) {
  return DBL_EPSILON * magnitude * (static_cast<double>(active_count) + static_cast<double>(steps));
}

}  // namespace

void start_loop(const loop_problem& p, int32_t feature_count, loop_state& s) {
  learning_parms* lp = p.lp;
  // A goal of 0 (or below, or not a number) could never be met.
  if (!(lp->kt_epsilon >= kt_epsilon_floor)) lp->kt_epsilon = kt_epsilon_floor;
  s.kt_epsilon_goal = lp->kt_epsilon;
  if (p.kp->kernel_type == LINEAR) lp->kt_epsilon = 2.0;
  lp->shrink_epsilon = 2.0;
  *p.maxdiff = 1.0;
  lp->feature_count = feature_count;

  const std::size_t n = entries(p.n);
  s.largest_curvature = 0.0;
  s.largest_rhs = 0.0;
  for (std::size_t i = 0; i < n; ++i) s.largest_rhs = std::max(s.largest_rhs, std::fabs(p.rhs[i]));
  s.chosen.assign(n, 0);
  s.last_unsettled.assign(n, 1);
  s.candidates.assign(n + 11, 0);
  s.criteria.assign(n, 0.0);
  s.order.assign(n, 0);
  s.a_prev.assign(p.a, p.a + n);
  s.row_buffer.assign(n, 0.0);
  s.working_set.assign(n + 11, -1);
  s.active_list.assign(n + 11, -1);

  const auto q = static_cast<std::size_t>(std::max(lp->max_qp_size, 0));
  s.eq_coef.assign(q, 0.0);
  s.eq_const.assign(1, 0.0);
  s.hessian.assign(q * q, 0.0);
  s.curvature.assign(q * q, 0.0);
  s.linear.assign(q, 0.0);
  s.x_init.assign(q, 0.0);
  s.lower.assign(q, 0.0);
  s.upper.assign(q, 0.0);
  s.qp.eq_coef = s.eq_coef.data();
  s.qp.eq_const = s.eq_const.data();
  s.qp.hessian = s.hessian.data();
  s.qp.linear = s.linear.data();
  s.qp.x_init = s.x_init.data();
  s.qp.lower = s.lower.data();
  s.qp.upper = s.upper.data();
  if (p.kp->kernel_type == LINEAR) {
    s.weight_buffer = create_nvector(std::max(feature_count, highest_feature_of(p.docs, p.n)));
  }

  if (p.cache != nullptr) {
    p.cache->clock = 1;
    kernel_cache_reset_lru(p.cache);
  }
  rebuild_active_list(p, s);
  clear_index(s.working_set.data());
  s.best_maxdiff = 999999999.0;
  s.best_maxdiff_iteration = 1;
  s.best_violation_iteration = 1;
  s.chosen_count = 0;
  s.iteration = 1;
  s.not_optimal = true;
  s.give_up = false;
  p.solver->unresolved = false;
}

void rebuild_active_list(const loop_problem& p, loop_state& s) {
  s.active_count = compute_index(p.shrink->active.data(), p.n, s.active_list.data());
  s.inactive_count = p.n - s.active_count;
}

void note_curvature(loop_state& s) {
  const auto q = static_cast<std::size_t>(s.qp.size);
  for (std::size_t i = 0; i < q; ++i) s.largest_curvature = std::max(s.largest_curvature, s.qp.hessian[i * q + i]);
}

void begin_iteration(const loop_problem& p, loop_state& s) {
  if (p.cache != nullptr) p.cache->clock = s.iteration;
  if (verbosity >= 2) {
    trace_printf("Iteration %ld: ", static_cast<long>(s.iteration));
    trace_flush();
  } else if (verbosity == 1) {
    trace_printf(".");
    trace_flush();
  }
  if (verbosity >= 2) s.t0 = get_runtime();
  if (verbosity >= 3) {
    trace_printf("\nSelecting working set... ");
    trace_flush();
  }
  learning_parms* lp = p.lp;
  if (lp->new_vars_in_qp > lp->max_qp_size) lp->new_vars_in_qp = lp->max_qp_size;
  // Ordinary problems converge well within this many steps (a few per
  // variable); beyond it the subproblems are finished over their dependent
  // variables too, which a problem with its optimum far along nearly
  // dependent rows needs. That takes a bound far out: above 1, or far
  // beyond where one variable alone would stop (its right-hand side over
  // its curvature), as on data of large values or propensities at C = 1.
  // Below that the runs that stall are those of a scale out of range,
  // which the trainers report.
  const bool long_run =
      static_cast<int64_t>(s.iteration) > std::max<int64_t>(long_run_iterations, 10 * static_cast<int64_t>(p.n));
  p.solver->finish_dependent =
      long_run && (lp->c_bound > 1.0 || lp->c_bound * s.largest_curvature > far_bound_ratio * s.largest_rhs);
  // The kernel values between the call's documents are stored once a call
  // has built enough subproblems to repay the n * n table, which is
  // allocated and filled afresh each call: a value costs about a hundredth
  // of a sparse product to set up, and a step's subproblem of q variables
  // takes about q * q / 2 products. Short calls over thousands of documents
  // (n-slack on an ordinary log) end before; calls over a few hundred
  // documents that run for thousands of steps build most of their Hessians
  // from it.
  if (p.kp->kernel_type == LINEAR && p.cache == nullptr) {
    const int64_t n = p.n;
    const int64_t q = std::max<int64_t>(1, lp->max_qp_size);
    if (static_cast<int64_t>(s.iteration) == std::max<int64_t>(2, n * n / (100 * q * q)))
      s.pairs.prepare(p.docs, p.n, p.kp, lp);
  }
}

void age_working_set(const loop_problem& p, loop_state& s, const int32_t* flags, int32_t heldout) {
  const learning_parms* lp = p.lp;
  const int32_t stay = lp->max_qp_size / std::max(1, minl(lp->max_qp_size, lp->new_vars_in_qp));
  int32_t* ws = s.working_set.data();
  int32_t kept = 0;
  for (int32_t k = 0; ws[k] >= 0; ++k) {
    const int32_t j = ws[k];
    const auto sj = static_cast<std::size_t>(j);
    if (s.chosen[sj] >= stay || (flags != nullptr && flags[j]) || j == heldout) {
      s.chosen[sj] = 0;
      --s.chosen_count;
    } else {
      ++s.chosen[sj];
      ws[kept++] = j;
    }
  }
  ws[kept] = -1;
}

int32_t rotating_pick(const loop_problem& p, loop_state& s, const int32_t* flags) {
  const learning_parms* lp = p.lp;
  return select_next_qp_subproblem_rand(p.signs, p.a, p.n,
                                        minl(lp->max_qp_size - s.chosen_count, lp->new_vars_in_qp), lp,
                                        flags, s.active_list.data(), s.working_set.data(), s.criteria.data(),
                                        s.order.data(), p.cache, s.candidates.data(), s.chosen.data(),
                                        s.iteration);
}

void select_working_set(const loop_problem& p, loop_state& s, const int32_t* flags) {
  const learning_parms* lp = p.lp;
  if (s.iteration % 101 == 0) {
    s.chosen_count += rotating_pick(p, s, flags);
    return;
  }
  auto pick = [&](int32_t qp_size, int cache_only) {
    return select_next_qp_subproblem_grad(p.signs, p.a, p.scores, p.rhs, p.n, qp_size, lp, flags,
                                          s.active_list.data(), s.working_set.data(), s.criteria.data(),
                                          s.order.data(), p.cache, cache_only, s.candidates.data(),
                                          s.chosen.data());
  };
  int32_t cached = 0;
  if (minl(lp->new_vars_in_qp, lp->max_qp_size - s.chosen_count) >= 4 && p.kp->kernel_type != LINEAR) {
    // Half of the new members from rows already cached spares kernel evaluations.
    cached = pick(minl(lp->max_qp_size - s.chosen_count, lp->new_vars_in_qp) / 2, 1);
    s.chosen_count += cached;
  }
  s.chosen_count += pick(minl(lp->max_qp_size - s.chosen_count, lp->new_vars_in_qp - cached), 0);
}

void cache_working_set(const loop_problem& p, loop_state& s) {
  if (verbosity >= 2) {
    trace_printf(" %ld vectors chosen\n", static_cast<long>(s.chosen_count));
    trace_flush();
    s.t1 = get_runtime();
  }
  if (p.cache != nullptr) {
    for (int32_t k = 0; k < s.chosen_count; ++k) cache_kernel_row(p.cache, p.docs, s.working_set[static_cast<std::size_t>(k)], p.kp);
  }
  if (verbosity >= 2) s.t2 = get_runtime();
}

void account_time_and_watch(const loop_problem& p, loop_state& s) {
  if (verbosity >= 2) {
    s.t6 = get_runtime();
    time_profile* tp = p.timing;
    tp->select_time += s.t1 - s.t0;
    tp->kernel_time += s.t2 - s.t1;
    tp->optimizer_time += s.t3 - s.t2;
    tp->update_time += s.t4 - s.t3;
    tp->model_time += s.t5 - s.t4;
    tp->check_time += s.t6 - s.t5;
  }
  if (p.m->indefinite) {
    // A non-convex subproblem has no solution the loop could converge to.
    s.give_up = true;
    s.not_optimal = false;
    if (verbosity >= 1) trace_printf("\nWARNING: Negative curvature in a subproblem: the kernel is not positive semi-definite. Terminating!\n");
    return;
  }
  if (p.solver->unresolved) {
    // Steps towards such an optimum gain a rounding's worth each, without end.
    p.m->out_of_range = true;
    s.give_up = true;
    s.not_optimal = false;
    if (verbosity >= 1) trace_printf("\nWARNING: The optimum lies beyond what double arithmetic resolves (the scale of C or of the data). Terminating!\n");
    return;
  }
  const double maxdiff = *p.maxdiff;
  if (maxdiff < s.best_maxdiff) {
    s.best_maxdiff = maxdiff;
    s.best_maxdiff_iteration = s.iteration;
    s.best_violation_iteration = s.iteration;
  }
  // Mass can still move downhill while the largest violation stays where it
  // is (many identical rows): a lower objective is progress too, once it is
  // lower by more than rounding can account for.
  const double objective = active_objective(p, s);
  const double reach = rounding_reach(active_objective_magnitude(p, s), s.active_count,
                                      static_cast<int64_t>(s.iteration) - s.best_objective_iteration);
  if (objective < s.best_objective - std::max(1e-12 * (1.0 + std::fabs(objective)), reach)) {
    s.best_objective = objective;
    s.best_objective_iteration = s.iteration;
    s.best_maxdiff_iteration = s.iteration;
  }
  // In 64 bits: a large -# would overflow the sum of 32-bit counts.
  // A falling objective alone holds the watchdog off for ten spans at most:
  // on nearly dependent rows at a large C the decomposition lowers the
  // objective by real but vanishing amounts for millions of steps while the
  // largest violation never falls. Many identical rows need a few spans of
  // such steps to settle; ten leave them room.
  const int64_t idle = static_cast<int64_t>(s.iteration) - s.best_maxdiff_iteration;
  const int64_t idle_violation = static_cast<int64_t>(s.iteration) - s.best_violation_iteration;
  if (idle > p.lp->max_iterations || idle_violation > 10 * static_cast<int64_t>(p.lp->max_iterations)) {
    s.give_up = true;
    s.not_optimal = false;
    if (verbosity >= 1) trace_printf("\nWARNING: Relaxing KT-Conditions due to slow progress! Terminating!\n");
  }
}

bool final_check_due(const loop_problem& p, const loop_state& s) {
  return !s.not_optimal && s.inactive_count > 0 &&
         (p.lp->skip_final_check == 0 || p.kp->kernel_type == LINEAR);
}

namespace {
bool final_check_talks(const loop_problem& p) {
  return (verbosity >= 1 && p.kp->kernel_type != LINEAR) || verbosity >= 2;
}
}  // namespace

void announce_final_check(const loop_problem& p) {
  if (!final_check_talks(p)) return;
  if (verbosity == 1) trace_printf("\n");
  trace_printf(" Checking optimality of inactive variables...");
  trace_flush();
}

void finish_final_check(const loop_problem& p, loop_state& s, double start) {
  s.best_maxdiff = *p.maxdiff;
  s.best_objective = active_objective(p, s);
  s.best_objective_iteration = s.iteration;
  s.best_maxdiff_iteration = s.iteration;
  s.best_violation_iteration = s.iteration;
  s.no_shrink = true;
  s.not_optimal = *p.maxdiff > p.lp->kt_epsilon;
  p.timing->final_time += get_runtime() - start;
  if (!final_check_talks(p)) return;
  trace_printf("done.\n");
  trace_printf(" Number of inactive variables = %ld\n", static_cast<long>(s.inactive_count));
}

void apply_tolerance_schedule(const loop_problem& p, loop_state& s) {
  learning_parms* lp = p.lp;
  const double maxdiff = *p.maxdiff;
  if (!s.not_optimal && lp->kt_epsilon > maxdiff) lp->kt_epsilon = maxdiff;
  if (!s.not_optimal && lp->kt_epsilon > s.kt_epsilon_goal) {
    lp->kt_epsilon /= 2.0;
    s.not_optimal = true;
    s.no_shrink = true;
  }
  if (lp->kt_epsilon < s.kt_epsilon_goal) lp->kt_epsilon = s.kt_epsilon_goal;
}

void update_model(const loop_problem& p, loop_state& s) {
  s.sv_count = calculate_svm_model(p.docs, p.signs, p.a, s.a_prev.data(), p.lp, s.working_set.data(), p.m);
  if (verbosity >= 2) s.t5 = get_runtime();
  if (verbosity >= 3) {
    trace_printf("Objective function (over active variables): %.16f\n",
                compute_objective_function(p.a, p.scores, p.rhs, p.lp->tube_width, p.signs, s.active_list.data()));
    trace_flush();
  }
  for (const int32_t* w = s.working_set.data(); *w >= 0; ++w) s.a_prev[static_cast<std::size_t>(*w)] = p.a[*w];
}

void print_iteration_result(const loop_problem& p, const loop_state& s) {
  if (verbosity >= 2) {
    trace_printf(" => (%ld SV (incl. %ld SV at u-bound), max violation=%.5f)\n", static_cast<long>(s.sv_count),
                p.m->bounded_count, *p.maxdiff);
    trace_flush();
  }
  if (verbosity >= 3) trace_printf("\n");
}

void shrink_step(const loop_problem& p, loop_state& s, const int32_t* inconsistent) {
  if (s.iteration % 10 != 0 || s.no_shrink) return;
  const int32_t minimum = maxl(s.active_count / 10, maxl(p.n / 500, 100));
  const int32_t before = s.active_count;
  s.active_count = shrink_problem(p.lp, p.shrink, p.kp, s.active_list.data(), s.last_unsettled.data(), s.iteration,
                                  p.n, minimum, p.a, inconsistent);
  // The objective over fewer variables is another sum: compared from here on.
  if (s.active_count != before) {
    s.best_objective = active_objective(p, s);
    s.best_objective_iteration = s.iteration;
  }
  s.inactive_count = p.n - s.active_count;
  kernel_cache* cache = p.cache;
  if (cache != nullptr && s.sv_count > cache->row_capacity &&
      cache->column_count - s.active_count > maxl(s.active_count / 10, 500)) {
    kernel_cache_shrink(cache, p.n,
                        minl(cache->column_count - s.active_count, cache->column_count - s.sv_count),
                        p.shrink->active.data());
  }
}

void finish_loop(const loop_problem& p, loop_state& s) {
  p.lp->kt_epsilon = s.kt_epsilon_goal;
  p.m->max_diff = *p.maxdiff;
  p.solver->finish_dependent = false;
  s = loop_state{};
}

}  // namespace korvan
