// The shared-slack decomposition loop: the dual values of each slack set
// share one bound C. An i-step is the plain step over variables of any set
// within the coupled bounds U_i = a_i + (C - sum of a over i's set); a j-step
// redistributes a within the one saturated set whose support vectors lie
// furthest beyond their constraints, keeping the set's sum fixed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/globals.h"
#include "optimizer/loop_state.h"
#include "optimizer/selection.h"
#include "optimizer/subproblem.h"

namespace korvan {

void compute_shared_slacks(const int32_t* sids, const int32_t* signs, const double* scores,
                           const double* rhs, const int32_t* active_list, const learning_parms* lp,
                           double* slack) {
  for (const int32_t* p = active_list; *p >= 0; ++p) slack[sids[*p]] = 0.0;
  for (const int32_t* p = active_list; *p >= 0; ++p) {
    const int32_t i = *p;
    const double excess = signs[i] * rhs[i] - lp->tube_width - signs[i] * scores[i];
    double& s = slack[sids[i]];
    if (excess > s) s = excess;
  }
}

int32_t select_next_qp_slackset(const int32_t* sids, const int32_t* signs, const double* a,
                                const double* scores, const double* slack, const double* alphaslack,
                                const double* rhs, const learning_parms* lp,
                                const int32_t* active_list, double* largest_violation) {
  const double eps = lp->alpha_epsilon;
  double largest = 0.0;
  int32_t chosen = 0;
  for (const int32_t* p = active_list; *p >= 0; ++p) {
    const int32_t i = *p;
    const int32_t sid = sids[i];
    if (alphaslack[sid] >= lp->c_bound - eps && a[i] > eps) {
      const double dist = signs[i] * scores[i] + slack[sid];
      const double target = signs[i] * rhs[i] - lp->tube_width;
      if (dist > target && dist - target > largest) {
        largest = dist - target;
        chosen = sid;
      }
    }
  }
  *largest_violation = largest;
  return chosen;
}

int check_optimality_sharedslack(const int32_t* sids, const model* m, const int32_t* signs,
                                 const double* a, const double* scores, const double* rhs,
                                 const double* slack, const double* alphaslack,
                                 learning_parms* lp, double* maxdiff, double kt_epsilon_goal,
                                 const int32_t* active_list, int32_t* last_unsettled,
                                 int32_t iteration, const kernel_parms* kp) {
  (void)kt_epsilon_goal;
  if (kp->kernel_type == LINEAR) {
    lp->shrink_epsilon = -lp->kt_epsilon * 0.5;
  } else {
    lp->shrink_epsilon = lp->shrink_epsilon * 0.7 + *maxdiff * 0.3;
  }
  const double eps = lp->alpha_epsilon;
  const double shrink = lp->shrink_epsilon;
  const double e = lp->c_bound - eps;
  double largest = 0.0;
  auto trace = [&](int32_t i, int32_t sid, double dist, double target) {
    std::printf("sid %ld: dist=%.2f, target=%.2f, slack=%.2f, a=%f, alphaslack=%f\n", static_cast<long>(sid), dist,
                target, slack[sid], a[i], alphaslack[sid]);
  };
  for (const int32_t* p = active_list; *p >= 0; ++p) {
    const int32_t i = *p;
    const int32_t sid = sids[i];
    const double dist0 = (scores[i] - m->threshold) * signs[i];
    if (!std::isfinite(dist0) || !std::isfinite(a[i])) non_finite_value("A score or dual value");
    const double dist = dist0 + slack[sid];
    const double target = -(lp->tube_width - signs[i] * rhs[i]);
    if (a[i] > eps && dist > target && dist - target > largest) {
      largest = dist - target;
      if (verbosity >= 5) {
        trace(i, sid, dist, target);
        std::printf(" (single %f)\n", largest);
      }
    }
    if (alphaslack[sid] < e && slack[sid] > 0 && slack[sid] > largest) {
      largest = slack[sid];
      if (verbosity >= 5) {
        trace(i, sid, dist, target);
        std::printf(" (joint %f)\n", largest);
      }
    }
    if ((a[i] <= eps && dist < target + shrink) ||
        (a[i] > eps && alphaslack[sid] < e && std::fabs(dist0 - target) > -shrink) ||
        (a[i] > eps && alphaslack[sid] >= e && std::fabs(target - dist) > -shrink)) {
      last_unsettled[i] = iteration;
    }
  }
  *maxdiff = largest;
  return largest > lp->kt_epsilon ? 1 : 0;
}

namespace {

// What the shared-slack loop keeps besides the common loop state.
struct slack_state {
  int32_t max_sid = 0;
  // Slack id of every variable, read in every pass over the active ones:
  // kept here instead of behind each document's pointer.
  std::vector<int32_t> sid;
  std::vector<double> slack;       // per slack id
  std::vector<double> alphaslack;  // sum of a per slack id
  std::vector<int32_t> inconsistent;  // all 0
  std::vector<int32_t> excluded;      // outside the last j-step's set
  double set_total = 0.0;          // a j-step's equality target
  bool jstep = false;
};

// A j-step: the working set becomes the best pick within one set.
void select_jstep(const loop_problem& p, loop_state& s, slack_state& ss, int32_t slackset) {
  learning_parms* lp = p.lp;
  if (verbosity >= 2) {
    std::printf("(j-step on %ld)", static_cast<long>(slackset));
    std::fflush(stdout);
  }
  for (const int32_t* w = s.working_set.data(); *w >= 0; ++w) s.chosen[static_cast<std::size_t>(*w)] = 0;
  clear_index(s.working_set.data());
  s.chosen_count = 0;
  ss.set_total = ss.alphaslack[static_cast<std::size_t>(slackset)];
  for (int32_t k = 0; k < p.n; ++k) {
    if (ss.sid[static_cast<std::size_t>(k)] == slackset) {
      ss.excluded[static_cast<std::size_t>(k)] = 0;
      lp->upper_bounds[static_cast<std::size_t>(k)] = lp->c_bound;
    } else {
      ss.excluded[static_cast<std::size_t>(k)] = 1;
    }
  }
  lp->use_threshold = 1;
  s.chosen_count = select_next_qp_subproblem_grad(p.signs, p.a, p.scores, p.rhs, p.n, lp->max_qp_size, lp,
                                                  ss.excluded.data(), s.active_list.data(), s.working_set.data(),
                                                  s.criteria.data(), s.order.data(), p.cache, 0,
                                                  s.candidates.data(), s.chosen.data());
  lp->use_threshold = 0;
  ss.jstep = true;
}

// The working set: a rotating step, a j-step or an i-step.
void select_sharedslack(const loop_problem& p, loop_state& s, slack_state& ss) {
  ss.jstep = false;
  ss.set_total = 0.0;
  if (s.iteration % 101 == 0) {
    s.chosen_count += rotating_pick(p, s, ss.inconsistent.data());
    return;
  }
  double largest = 0.0;
  const int32_t slackset = select_next_qp_slackset(ss.sid.data(), p.signs, p.a, p.scores, ss.slack.data(),
                                                   ss.alphaslack.data(), p.rhs, p.lp, s.active_list.data(), &largest);
  if (s.iteration % 100 != 0 && slackset != 0 && largest >= p.lp->kt_epsilon) {
    select_jstep(p, s, ss, slackset);
    return;
  }
  if (verbosity >= 2) {
    std::printf("(i-step)");
    std::fflush(stdout);
  }
  age_working_set(p, s, nullptr, -1);
  select_working_set(p, s, ss.inconsistent.data());
}

// The subproblem, with the set's equality in a j-step.
void solve_sharedslack(const loop_problem& p, loop_state& s, slack_state& ss) {
  learning_parms* lp = p.lp;
  if (ss.jstep) lp->use_threshold = 1;
  compute_matrices_for_optimization(p.docs, p.signs, ss.excluded.data(), ss.set_total, s.chosen.data(),
                                    s.working_set.data(), p.m, p.a, p.scores, p.rhs, s.chosen_count, lp, p.kp,
                                    &s.qp);
  if (verbosity >= 3) {
    std::printf("Running optimizer...");
    std::fflush(stdout);
  }
  const double* result = optimize_qp(&s.qp, &s.kt_epsilon_goal, lp->max_qp_size, &p.m->threshold, lp);
  if (verbosity >= 3) std::printf("done\n");
  for (int32_t k = 0; k < s.chosen_count; ++k) p.a[s.working_set[static_cast<std::size_t>(k)]] = result[k];
  lp->use_threshold = 0;
}

// After a step: the set sums, their bound, the coupled bounds and the count
// of saturated sets.
void update_slack_sets(const loop_problem& p, loop_state& s, slack_state& ss) {
  learning_parms* lp = p.lp;
  double* alphaslack = ss.alphaslack.data();
  for (const int32_t* w = s.working_set.data(); *w >= 0; ++w)
    alphaslack[ss.sid[static_cast<std::size_t>(*w)]] += p.a[*w] - s.a_prev[static_cast<std::size_t>(*w)];
  for (const int32_t* w = s.working_set.data(); *w >= 0; ++w) {
    const int32_t i = *w;
    double& sum = alphaslack[ss.sid[static_cast<std::size_t>(i)]];
    if (sum > lp->c_bound) {
      if (p.a[i] < sum - lp->c_bound) {
        sum -= p.a[i];
        p.a[i] = 0.0;
      } else {
        p.a[i] -= sum - lp->c_bound;
        sum = lp->c_bound;
      }
    }
  }
  for (const int32_t* q = s.active_list.data(); *q >= 0; ++q)
    lp->upper_bounds[static_cast<std::size_t>(*q)] = p.a[*q] + (lp->c_bound - alphaslack[ss.sid[static_cast<std::size_t>(*q)]]);
  long bounded = 0;
  for (int32_t sid = 0; sid <= ss.max_sid; ++sid) {
    if (alphaslack[sid] > lp->c_bound - lp->alpha_epsilon) ++bounded;
  }
  p.m->bounded_count = bounded;
}

void step_sharedslack(const loop_problem& p, loop_state& s, slack_state& ss) {
  cache_working_set(p, s);
  solve_sharedslack(p, s, ss);
  update_slack_sets(p, s, ss);
  if (verbosity >= 2) s.t3 = get_runtime();
  update_linear_component(p.docs, p.signs, s.active_list.data(), p.a, s.a_prev.data(), s.working_set.data(), p.kp,
                          p.cache, p.scores, s.row_buffer.data(), s.weight_buffer.data());
  compute_shared_slacks(ss.sid.data(), p.signs, p.scores, p.rhs, s.active_list.data(), p.lp, ss.slack.data());
  if (verbosity >= 2) s.t4 = get_runtime();
  s.sv_count = calculate_svm_model(p.docs, p.signs, p.a, s.a_prev.data(), p.lp, s.working_set.data(), p.m);
  if (verbosity >= 2) s.t5 = get_runtime();
  if (verbosity >= 3) {
    std::printf("Objective function (over active variables): %.16f\n",
                compute_objective_function(p.a, p.scores, p.rhs, p.lp->tube_width, p.signs, s.active_list.data()));
    std::fflush(stdout);
  }
  for (const int32_t* w = s.working_set.data(); *w >= 0; ++w) s.a_prev[static_cast<std::size_t>(*w)] = p.a[*w];
  s.not_optimal = check_optimality_sharedslack(ss.sid.data(), p.m, p.signs, p.a, p.scores, p.rhs, ss.slack.data(),
                                               ss.alphaslack.data(), p.lp, p.maxdiff, s.kt_epsilon_goal,
                                               s.active_list.data(), s.last_unsettled.data(), s.iteration,
                                               p.kp) != 0;
}

void check_inactive_sharedslack(const loop_problem& p, loop_state& s, slack_state& ss) {
  s.no_shrink = false;
  if (!final_check_due(p, s)) return;
  announce_final_check(p);
  const double start = get_runtime();
  reactivate_inactive_examples(p.signs, p.a, p.shrink, p.scores, p.rhs, p.n, p.lp, ss.inconsistent.data(), p.docs,
                               p.kp, p.cache, p.m, s.row_buffer.data(), s.weight_buffer.data(), s.candidates.data(),
                               p.maxdiff);
  rebuild_active_list(p, s);
  compute_shared_slacks(ss.sid.data(), p.signs, p.scores, p.rhs, s.active_list.data(), p.lp, ss.slack.data());
  // Its maxdiff, which counts the shared slacks, is the one that decides.
  check_optimality_sharedslack(ss.sid.data(), p.m, p.signs, p.a, p.scores, p.rhs, ss.slack.data(), ss.alphaslack.data(),
                               p.lp, p.maxdiff, s.kt_epsilon_goal, s.active_list.data(), s.last_unsettled.data(),
                               s.iteration, p.kp);
  s.best_maxdiff = *p.maxdiff;
  s.best_maxdiff_iteration = s.iteration;
  s.no_shrink = true;
  s.not_optimal = *p.maxdiff > p.lp->kt_epsilon;
  p.timing->final_time += get_runtime() - start;
  report_final_check(p, s);
}

}  // namespace

int32_t optimize_to_convergence_sharedslack(document** docs, int32_t* signs, int32_t n,
                                            int32_t feature_count, learning_parms* lp,
                                            kernel_parms* kp, kernel_cache* cache,
                                            shrink_state* shrink, model* m, double* a,
                                            double* scores, double* rhs, time_profile* timing,
                                            double* maxdiff) {
  const loop_problem p{docs, signs, n, lp, kp, cache, shrink, m, a, scores, rhs, timing, maxdiff};
  loop_state s;
  slack_state ss;
  start_loop(p, feature_count, s);
  ss.sid.resize(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    ss.sid[static_cast<std::size_t>(i)] = docs[i]->sid;
    ss.max_sid = std::max(ss.max_sid, docs[i]->sid);
  }
  const auto sets = static_cast<std::size_t>(ss.max_sid) + 1;
  ss.slack.assign(sets, 0.0);
  ss.alphaslack.assign(sets, 0.0);
  ss.inconsistent.assign(static_cast<std::size_t>(n), 0);
  ss.excluded.assign(static_cast<std::size_t>(n), 0);
  for (int32_t k = 0; k < n; ++k) ss.alphaslack[static_cast<std::size_t>(ss.sid[static_cast<std::size_t>(k)])] += a[k];
  compute_shared_slacks(ss.sid.data(), signs, scores, rhs, s.active_list.data(), lp, ss.slack.data());

  while (s.not_optimal && !s.give_up) {
    begin_iteration(p, s);
    select_sharedslack(p, s, ss);
    step_sharedslack(p, s, ss);
    account_time_and_watch(p, s);
    check_inactive_sharedslack(p, s, ss);
    apply_tolerance_schedule(p, s);
    print_iteration_result(p, s);
    shrink_step(p, s, ss.inconsistent.data());
    ++s.iteration;
  }
  const int32_t iterations = s.iteration;
  finish_loop(p, s);
  return iterations;
}

}  // namespace korvan
