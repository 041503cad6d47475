// The shared-slack decomposition loop: the dual values of each slack set
// share one bound C. An i-step is the plain step over variables of any set
// within the coupled bounds U_i = a_i + (C - sum of a over i's set); a j-step
// redistributes a within the one saturated set whose support vectors lie
// furthest beyond their constraints, keeping the set's sum fixed.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/cancel.h"
#include "common/globals.h"
#include "common/run_context.h"
#include "optimizer/loop_state.h"
#include "optimizer/selection.h"
#include "optimizer/subproblem.h"
#include "solver/active_set.h"
#include "solver/small_matrix.h"

namespace korvan {

namespace {

// How close to C a set's sum counts as C. The sum is kept by adding each
// step's changes, and a change below half a unit in the last place of the
// sum is lost: with an absolute tolerance below the sum's resolution (a C
// of 1e6 and more) a set a few units short of C never counted as full, its
// members never took a j-step, and each i-step raised them by the few
// units left, which the sum never saw, so that the set's true sum crept
// past C step after step while the check still asked the set for zero
// slack. Sixteen units in the last place of C, or the tolerance of a dual
// value where that is larger (every C below about 1e5).
double set_bound_margin(const learning_parms* lp) {
  return std::max(lp->alpha_epsilon, 16.0 * DBL_EPSILON * std::fabs(lp->c_bound));
}

}  // namespace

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
  const double full = lp->c_bound - set_bound_margin(lp);
  double largest = 0.0;
  int32_t chosen = 0;
  for (const int32_t* p = active_list; *p >= 0; ++p) {
    const int32_t i = *p;
    const int32_t sid = sids[i];
    if (alphaslack[sid] >= full && a[i] > eps) {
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
  const double e = lp->c_bound - set_bound_margin(lp);
  double largest = 0.0;
  auto trace = [&](int32_t i, int32_t sid, double dist, double target) {
    trace_printf("sid %ld: dist=%.2f, target=%.2f, slack=%.2f, a=%f, alphaslack=%f\n", static_cast<long>(sid), dist,
                target, slack[sid], a[i], alphaslack[sid]);
  };
  for (const int32_t* p = active_list; *p >= 0; ++p) {
    const int32_t i = *p;
    const int32_t sid = sids[i];
    const double dist0 = (scores[i] - m->threshold) * signs[i];
    if (!std::isfinite(dist0) || !std::isfinite(a[i]) || !std::isfinite(rhs[i]))
      non_finite_value("A score, right-hand side or dual value");
    const double dist = dist0 + slack[sid];
    const double target = -(lp->tube_width - signs[i] * rhs[i]);
    if (a[i] > eps && dist > target && dist - target > largest) {
      largest = dist - target;
      if (verbosity >= 5) {
        trace(i, sid, dist, target);
        trace_printf(" (single %f)\n", largest);
      }
    }
    if (alphaslack[sid] < e && slack[sid] > 0 && slack[sid] > largest) {
      largest = slack[sid];
      if (verbosity >= 5) {
        trace(i, sid, dist, target);
        trace_printf(" (joint %f)\n", largest);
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
  int32_t jstep_set = 0;           // the set of the current j-step
  int32_t idle_set = 0;            // set whose last j-steps moved nothing
  int32_t idle_count = 0;          // how many of them in a row
  bool jstep = false;
  // Scratch of the j-step's sum repair, for the largest subproblem of the run.
  std::vector<double> factor;      // q x q
  std::vector<double> direction;   // q
  std::vector<int32_t> free_members;  // q
  // A j-step over every member of its set, solved exactly (see
  // select_jstep): its subproblem and the finisher's work area, grown to
  // the largest such set of the run.
  bool whole_set = false;
  qp_problem set_qp{};
  std::vector<double> set_eq_coef, set_eq_const, set_hessian, set_linear, set_x_init, set_lower, set_upper,
      set_work;
  int32_t set_capacity = 0;
  // A step over the whole problem (see pick_whole_problem): the subproblem
  // above plus one slack variable per set, each set's sum with its slack
  // held at C.
  bool whole_problem = false;
  int32_t next_whole = 0;             // first iteration to try it (again)
  int32_t next_whole_set = 0;         // the same for a j-step over a whole set
  bool whole_moved = false;           // the last such step moved its variables
  std::vector<int32_t> group_of_sid;  // -1 outside the step
  std::vector<int32_t> group;
  std::vector<double> group_target, group_mu, aug_hessian, aug_linear, aug_lower, aug_upper, aug_x, aug_work;
  // Sizes the finisher's arrays for n variables in `groups` groups.
  void reserve_groups(int32_t n, int32_t groups) {
    const auto nn = static_cast<std::size_t>(n);
    if (aug_x.size() < nn) {
      aug_hessian.resize(nn * nn);
      aug_linear.resize(nn);
      aug_lower.resize(nn);
      aug_upper.resize(nn);
      aug_x.resize(nn);
      group.resize(nn);
      group_target.resize(nn);
      group_mu.resize(nn);
    }
    const auto work = static_cast<std::size_t>(active_set_groups_work_size(n, groups));
    if (aug_work.size() < work) aug_work.resize(work);
  }
  void reserve_set(int32_t k) {
    if (k <= set_capacity) return;
    const auto n = static_cast<std::size_t>(k);
    set_eq_coef.assign(n, 0.0);
    set_eq_const.assign(1, 0.0);
    set_hessian.assign(n * n, 0.0);
    set_linear.assign(n, 0.0);
    set_x_init.assign(n, 0.0);
    set_lower.assign(n, 0.0);
    set_upper.assign(n, 0.0);
    set_work.assign(static_cast<std::size_t>(active_set_work_size(k, 1)) + n, 0.0);
    factor.resize(std::max(factor.size(), n * n));
    direction.resize(std::max(direction.size(), n));
    free_members.resize(std::max(free_members.size(), n));
    set_qp.eq_coef = set_eq_coef.data();
    set_qp.eq_const = set_eq_const.data();
    set_qp.hessian = set_hessian.data();
    set_qp.linear = set_linear.data();
    set_qp.x_init = set_x_init.data();
    set_qp.lower = set_lower.data();
    set_qp.upper = set_upper.data();
    set_capacity = k;
  }
};

// Unmarks and empties the working set.
void empty_working_set(loop_state& s) {
  for (const int32_t* w = s.working_set.data(); *w >= 0; ++w) s.chosen[static_cast<std::size_t>(*w)] = 0;
  clear_index(s.working_set.data());
  s.chosen_count = 0;
}

// The largest set a j-step solves whole: the finisher eliminates a dense
// system of the set's size per iteration.
constexpr int32_t whole_set_limit = 64;

// The working set of an exact step: every active variable above 0 that
// `member` admits, then as many of its members at 0 as room is left for,
// those furthest beyond their constraints first (`excess`, and only those
// `admit` lets in); at most whole_set_limit in all, and no more than the
// kernel cache, if any, holds rows at once. Returns their number, or 0 when
// the support vectors alone exceed the limit.
template <class Member, class Excess, class Admit>
int32_t pick_supports_then_worst(const loop_problem& p, loop_state& s, Member member, Excess excess, Admit admit) {
  int32_t limit = whole_set_limit;
  if (p.cache != nullptr) limit = std::min(limit, p.cache->row_capacity);
  const double eps = p.lp->alpha_epsilon;
  int32_t* ws = s.working_set.data();
  int32_t count = 0;
  for (const int32_t* q = s.active_list.data(); *q >= 0; ++q) {
    const int32_t i = *q;
    if (!member(i) || !(p.a[i] > eps)) continue;
    if (count == limit) {
      ws[0] = -1;
      return 0;
    }
    ws[count++] = i;
  }
  // The members at 0, kept sorted by excess (largest first) behind the
  // support vectors.
  const int32_t held = count;
  for (const int32_t* q = s.active_list.data(); *q >= 0; ++q) {
    const int32_t i = *q;
    if (!member(i) || p.a[i] > eps) continue;
    const double e = excess(i);
    if (!admit(e)) continue;
    int32_t at = count;
    while (at > held && excess(ws[at - 1]) < e) --at;
    if (at == limit) continue;
    for (int32_t k = std::min(count, limit - 1); k > at; --k) ws[k] = ws[k - 1];
    ws[at] = i;
    count = std::min(count + 1, limit);
  }
  if (count < 2) count = 0;
  for (int32_t k = 0; k < count; ++k) s.chosen[static_cast<std::size_t>(ws[k])] = 1;
  ws[count] = -1;
  return count;
}

// The working set of a j-step over its whole set `slackset`: the ones at 0
// that set the set's slack come first.
int32_t pick_whole_set(const loop_problem& p, loop_state& s, slack_state& ss, int32_t slackset) {
  return pick_supports_then_worst(
      p, s, [&](int32_t i) { return ss.sid[static_cast<std::size_t>(i)] == slackset; },
      [&](int32_t i) { return p.signs[i] * p.rhs[i] - p.lp->tube_width - p.signs[i] * p.scores[i]; },
      [](double) { return true; });
}

// A long run whose support vectors are few: the steps over a few variables
// at a time crawl where the optimum lies far along directions that move
// mass between sets and within them at once, or within one set below C and
// up to it (a large C over nearly dependent rows). The working set becomes every active
// variable above 0 and, as room is left, those at 0 furthest beyond their
// set's slack.
int32_t pick_whole_problem(const loop_problem& p, loop_state& s, slack_state& ss) {
  empty_working_set(s);
  const double kt = p.lp->kt_epsilon;
  return pick_supports_then_worst(
      p, s, [](int32_t) { return true; },
      [&](int32_t i) {
        return p.signs[i] * p.rhs[i] - p.lp->tube_width - p.signs[i] * p.scores[i] -
               ss.slack[static_cast<std::size_t>(ss.sid[static_cast<std::size_t>(i)])];
      },
      [kt](double e) { return e > -kt; });
}

// A j-step: the working set becomes the best pick within one set.
void select_jstep(const loop_problem& p, loop_state& s, slack_state& ss, int32_t slackset) {
  learning_parms* lp = p.lp;
  if (verbosity >= 2) {
    trace_printf("(j-step on %ld)", static_cast<long>(slackset));
    trace_flush();
  }
  empty_working_set(s);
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
  ss.whole_set = false;
  if (p.solver->finish_dependent && s.iteration >= ss.next_whole_set) {
    // A long run: the decomposition within the set can zigzag, each step
    // over a few members undoing part of the one before, while the largest
    // violation stays far above the tolerance. A set of nearly dependent
    // rows under a large bound has its optimum far along directions that a
    // few members at a time cannot follow. Solved over all its members at
    // once, exactly, the set is optimal after one step.
    s.chosen_count = pick_whole_set(p, s, ss, slackset);
    ss.whole_set = s.chosen_count > 0;
  }
  if (ss.whole_set) {
    // chosen above
  } else if (slackset == ss.idle_set && ss.idle_count >= 3) {
    // The best pair of this set could not be moved the last times (the
    // solver finds the two linearly dependent and, with the set's sum fixed,
    // can move neither): picked in rotation instead until some pair moves.
    s.chosen_count = select_next_qp_subproblem_rand(p.signs, p.a, p.n, lp->max_qp_size, lp, ss.excluded.data(),
                                                    s.active_list.data(), s.working_set.data(), s.criteria.data(),
                                                    s.order.data(), p.cache, s.candidates.data(), s.chosen.data(),
                                                    s.iteration);
  } else {
    s.chosen_count = select_next_qp_subproblem_grad(p.signs, p.a, p.scores, p.rhs, p.n, lp->max_qp_size, lp,
                                                    ss.excluded.data(), s.active_list.data(), s.working_set.data(),
                                                    s.criteria.data(), s.order.data(), p.cache, 0,
                                                    s.candidates.data(), s.chosen.data());
  }
  lp->use_threshold = 0;
  ss.jstep = true;
  ss.jstep_set = slackset;
}

// The working set: a rotating step, a j-step or an i-step.
void select_sharedslack(const loop_problem& p, loop_state& s, slack_state& ss) {
  ss.jstep = false;
  ss.whole_set = false;
  ss.whole_problem = false;
  ss.set_total = 0.0;
  if (s.iteration % 101 == 0) {
    s.chosen_count += rotating_pick(p, s, ss.inconsistent.data());
    return;
  }
  if (p.solver->finish_dependent && s.iteration >= ss.next_whole) {
    ss.next_whole = s.iteration + 10;
    s.chosen_count = pick_whole_problem(p, s, ss);
    if (s.chosen_count > 0) {
      if (verbosity >= 2) {
        trace_printf("(whole problem)");
        trace_flush();
      }
      ss.whole_set = true;
      ss.whole_problem = true;
      return;
    }
  }
  double largest = 0.0;
  const int32_t slackset = select_next_qp_slackset(ss.sid.data(), p.signs, p.a, p.scores, ss.slack.data(),
                                                   ss.alphaslack.data(), p.rhs, p.lp, s.active_list.data(), &largest);
  if (s.iteration % 100 != 0 && slackset != 0 && largest >= p.lp->kt_epsilon) {
    select_jstep(p, s, ss, slackset);
    return;
  }
  if (verbosity >= 2) {
    trace_printf("(i-step)");
    trace_flush();
  }
  age_working_set(p, s, nullptr, -1);
  select_working_set(p, s, ss.inconsistent.data());
}

// How far apart a j-step's result leaves its members, as the loop's check
// measures it: each member above its lower bound against the set's slack
// (the largest shortfall of any member, at least 0).
double jstep_spread(const qp_problem& qp, const double* x, double alpha_epsilon) {
  const int32_t q = qp.size;
  double slack = 0.0, largest = 0.0;
  for (int32_t pass = 0; pass < 2; ++pass) {
    for (int32_t r = 0; r < q; ++r) {
      double slope = qp.linear[r];
      const double* row = qp.hessian + static_cast<std::size_t>(r) * static_cast<std::size_t>(q);
      for (int32_t c = 0; c < q; ++c) slope += row[c] * x[c];
      if (pass == 0) {
        slack = std::max(slack, -slope);
      } else if (x[r] > alpha_epsilon) {
        largest = std::max(largest, slope + slack);
      }
    }
  }
  return largest;
}

// An i-step bounds each variable by what its set has left below C, but not
// the members' sum: a step along nearly dependent rows (which the finisher
// of long runs follows to the bounds) can raise several members of one set
// at once far beyond what the set has left, and the repair afterwards cuts
// whichever members come first, to a point of no particular merit. The
// share of the step that keeps every set within C is taken instead: on the
// segment from the start to the solver's point the objective of a convex
// problem only falls.
double istep_share(const loop_problem& p, const loop_state& s, const slack_state& ss, const double* result) {
  const learning_parms* lp = p.lp;
  double share = 1.0;
  for (int32_t k = 0; k < s.chosen_count; ++k) {
    const int32_t sid = ss.sid[static_cast<std::size_t>(s.working_set[static_cast<std::size_t>(k)])];
    bool first = true;
    for (int32_t j = 0; j < k && first; ++j)
      first = ss.sid[static_cast<std::size_t>(s.working_set[static_cast<std::size_t>(j)])] != sid;
    if (!first) continue;
    double rise = 0.0;
    for (int32_t j = k; j < s.chosen_count; ++j) {
      if (ss.sid[static_cast<std::size_t>(s.working_set[static_cast<std::size_t>(j)])] == sid)
        rise += result[j] - s.qp.x_init[j];
    }
    const double room = std::max(0.0, lp->c_bound - ss.alphaslack[static_cast<std::size_t>(sid)]);
    if (rise > room) share = std::min(share, room / rise);
  }
  return share;
}

// Whether the finisher's point x is no worse than the subproblem's start,
// beyond what rounding of the objective's terms can account for: at a
// large C the terms reach C squared, and an optimal point may compare a
// few of their last places above a start next to it.
bool lower_objective(int32_t k, const qp_problem& qp, const double* x) {
  double magnitude = 0.0;
  for (int32_t i = 0; i < k; ++i) {
    const double* h = qp.hessian + static_cast<std::size_t>(i) * static_cast<std::size_t>(k);
    double row = 0.0;
    for (int32_t j = 0; j < k; ++j) row += std::fabs(h[j] * x[j]);
    magnitude += std::fabs(qp.linear[i] * x[i]) + 0.5 * row * std::fabs(x[i]);
  }
  const double slack = 4.0 * DBL_EPSILON * magnitude * static_cast<double>(k + 1);
  return calculate_qp_objective(k, qp.hessian, qp.linear, x) <=
         calculate_qp_objective(k, qp.hessian, qp.linear, qp.x_init) + slack;
}

// A j-step over all members of its set by the active-set finisher. The
// members keep their values when it fails or ends no lower.
void solve_whole_set(const loop_problem& p, loop_state& s, slack_state& ss) {
  learning_parms* lp = p.lp;
  const int32_t k = s.chosen_count;
  ss.reserve_set(k);
  qp_problem& qp = ss.set_qp;
  compute_matrices_for_optimization(p.docs, p.signs, ss.excluded.data(), ss.set_total, s.chosen.data(),
                                    s.working_set.data(), p.m, p.a, p.scores, p.rhs, k, lp, p.kp, &qp, &s.pairs);
  if (has_negative_curvature(qp, ss.factor.data())) {
    p.m->indefinite = true;
    return;
  }
  bool unit = true;
  for (int32_t j = 0; j < k; ++j) unit = unit && qp.eq_coef[j] == 1.0;
  ss.reserve_groups(k, 1);
  double* x = ss.aug_x.data();
  std::copy(qp.x_init, qp.x_init + k, x);
  bool solved = false;
  if (unit) {
    // The finisher for groups solves for the step rather than the point,
    // which at a large C keeps the values' rounding out of it.
    std::fill(ss.group.begin(), ss.group.begin() + k, 0);
    ss.group_target[0] = -qp.eq_const[0];
    solved = finish_active_set_groups(k, 1, ss.group.data(), qp.hessian, qp.linear, ss.group_target.data(), qp.lower,
                                      qp.upper, 0.01 * s.kt_epsilon_goal, x, ss.group_mu.data(), ss.aug_work.data(),
                                      &p.solver->unresolved);
  } else {
    double mu = 0.0;
    solved = finish_active_set(k, 1, qp.hessian, qp.linear, qp.eq_coef, -qp.eq_const[0], qp.lower, qp.upper,
                               0.01 * s.kt_epsilon_goal, x, &mu, ss.set_work.data(), &p.solver->unresolved);
  }
  if (!solved || !lower_objective(k, qp, x)) return;
  for (int32_t j = 0; j < k; ++j) p.a[s.working_set[static_cast<std::size_t>(j)]] = x[j];
  ss.whole_moved = true;
}

// A step over the variables of several sets by the finisher for groups:
// each set's members and one slack variable of the set form a group whose
// sum is held at C less what the set's members outside the step hold. The
// variables keep their values when it fails or ends no lower.
void solve_whole_problem(const loop_problem& p, loop_state& s, slack_state& ss) {
  learning_parms* lp = p.lp;
  const int32_t k = s.chosen_count;
  ss.reserve_set(k);
  qp_problem& qp = ss.set_qp;
  compute_matrices_for_optimization(p.docs, p.signs, ss.excluded.data(), 0.0, s.chosen.data(), s.working_set.data(),
                                    p.m, p.a, p.scores, p.rhs, k, lp, p.kp, &qp, &s.pairs);
  if (has_negative_curvature(qp, ss.factor.data())) {
    p.m->indefinite = true;
    return;
  }
  const auto sid_at = [&](int32_t r) {
    return static_cast<std::size_t>(ss.sid[static_cast<std::size_t>(s.working_set[static_cast<std::size_t>(r)])]);
  };
  std::vector<int32_t>& group_of_sid = ss.group_of_sid;
  if (group_of_sid.size() != ss.alphaslack.size()) group_of_sid.assign(ss.alphaslack.size(), -1);
  int32_t groups = 0;
  for (int32_t r = 0; r < k; ++r) {
    if (group_of_sid[sid_at(r)] < 0) group_of_sid[sid_at(r)] = groups++;
  }
  const int32_t n = k + groups;
  const auto nn = static_cast<std::size_t>(n);
  ss.reserve_groups(n, groups);
  double* h = ss.aug_hessian.data();
  double* q = ss.aug_linear.data();
  double* lower = ss.aug_lower.data();
  double* upper = ss.aug_upper.data();
  double* x = ss.aug_x.data();
  int32_t* group = ss.group.data();
  double* target = ss.group_target.data();
  double* inside = ss.group_mu.data();  // the step's own sum per group, until the finisher writes it
  std::fill(h, h + nn * nn, 0.0);
  for (int32_t g = 0; g < groups; ++g) inside[g] = 0.0;
  for (int32_t r = 0; r < k; ++r) {
    const auto ur = static_cast<std::size_t>(r);
    const double* row = qp.hessian + ur * static_cast<std::size_t>(k);
    std::copy(row, row + k, h + ur * nn);
    q[r] = qp.linear[r];
    lower[r] = 0.0;
    upper[r] = lp->c_bound;
    x[r] = qp.x_init[r];
    group[r] = group_of_sid[sid_at(r)];
    inside[group[r]] += x[r];
  }
  // What the set's members outside the step hold is fixed: the set's sum
  // less the step's own.
  for (int32_t r = 0; r < k; ++r) target[group[r]] = lp->c_bound - (ss.alphaslack[sid_at(r)] - inside[group[r]]);
  for (int32_t g = 0; g < groups; ++g) {
    q[k + g] = 0.0;
    lower[k + g] = 0.0;
    upper[k + g] = HUGE_VAL;
    x[k + g] = std::max(0.0, target[g] - inside[g]);
    group[k + g] = g;
  }
  for (int32_t r = 0; r < k; ++r) group_of_sid[sid_at(r)] = -1;
  if (!finish_active_set_groups(n, groups, group, h, q, target, lower, upper, 0.01 * s.kt_epsilon_goal, x,
                                ss.group_mu.data(), ss.aug_work.data(), &p.solver->unresolved))
    return;
  if (!lower_objective(k, qp, x)) return;
  for (int32_t r = 0; r < k; ++r) p.a[s.working_set[static_cast<std::size_t>(r)]] = x[r];
  ss.whole_moved = true;
}

// The subproblem, with the set's equality in a j-step.
void solve_sharedslack(const loop_problem& p, loop_state& s, slack_state& ss) {
  learning_parms* lp = p.lp;
  if (ss.whole_set) {
    // Where the finisher cannot improve the point (it ends on rounding
    // where the values dwarf the data's resolution), the ordinary steps go
    // on for a while before it is tried again: each try costs a dense
    // elimination per iteration over up to whole_set_limit variables.
    ss.whole_moved = false;
    if (ss.whole_problem) {
      solve_whole_problem(p, s, ss);
    } else {
      lp->use_threshold = 1;
      solve_whole_set(p, s, ss);
      lp->use_threshold = 0;
    }
    if (!ss.whole_moved) {
      (ss.whole_problem ? ss.next_whole : ss.next_whole_set) = s.iteration + 100;
    }
    return;
  }
  if (ss.jstep) lp->use_threshold = 1;
  compute_matrices_for_optimization(p.docs, p.signs, ss.excluded.data(), ss.set_total, s.chosen.data(),
                                    s.working_set.data(), p.m, p.a, p.scores, p.rhs, s.chosen_count, lp, p.kp,
                                    &s.qp, &s.pairs);
  note_curvature(s);
  if (has_negative_curvature(s.qp, s.curvature.data())) {
    p.m->indefinite = true;  // the loop stops; the variables keep their values
    lp->use_threshold = 0;
    return;
  }
  if (verbosity >= 3) {
    trace_printf("Running optimizer...");
    trace_flush();
  }
  const double* result = optimize_qp(&s.qp, &s.kt_epsilon_goal, lp->max_qp_size, &p.m->threshold, lp, *p.solver);
  if (ss.jstep && jstep_spread(s.qp, result, lp->alpha_epsilon) > lp->kt_epsilon) {
    // The solver holds each member within the tolerance of the set's
    // multiplier, on either side, so the members it leaves can lie up to twice
    // the tolerance apart, while this loop asks them to lie within it: solved
    // again to half the tolerance, or the same j-step would follow forever.
    double half = s.kt_epsilon_goal / 2.0;
    result = optimize_qp(&s.qp, &half, lp->max_qp_size, &p.m->threshold, lp, *p.solver);
    s.kt_epsilon_goal = half * 2.0;  // keeps a relaxation by the solver
  }
  if (verbosity >= 3) trace_printf("done\n");
  if (ss.jstep) {
    bool moved = false;
    for (int32_t k = 0; k < s.chosen_count; ++k) moved = moved || result[k] != s.qp.x_init[k];
    if (moved) {
      ss.idle_set = 0;
      ss.idle_count = 0;
    } else {
      ss.idle_count = ss.idle_set == ss.jstep_set ? ss.idle_count + 1 : 1;
      ss.idle_set = ss.jstep_set;
    }
  }
  const double share = ss.jstep || !p.solver->finish_dependent ? 1.0 : istep_share(p, s, ss, result);
  for (int32_t k = 0; k < s.chosen_count; ++k) {
    const double start = s.qp.x_init[k];
    p.a[s.working_set[static_cast<std::size_t>(k)]] = share == 1.0 ? result[k] : start + share * (result[k] - start);
  }
  lp->use_threshold = 0;
}

// Solves h z = 1 over the free members of a j-step by a Cholesky
// factorisation of their block of the subproblem's Hessian; a member whose
// pivot is negligible (it depends on the earlier ones) leaves the list.
// Returns the number of members left.
int32_t solve_free_block(const double* hessian, int32_t q, slack_state& ss, int32_t count) {
  double* l = ss.factor.data();
  int32_t* members = ss.free_members.data();
  double* z = ss.direction.data();
  const auto at = [q](int32_t r, int32_t c) {
    return static_cast<std::size_t>(r) * static_cast<std::size_t>(q) + static_cast<std::size_t>(c);
  };
  double largest = 0.0;
  for (int32_t k = 0; k < count; ++k) largest = std::max(largest, std::fabs(hessian[at(members[k], members[k])]));
  int32_t kept = 0;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t mk = members[k];
    // Row `kept` of the factor, against the members kept so far.
    for (int32_t j = 0; j < kept; ++j) {
      double v = hessian[at(mk, members[j])];
      for (int32_t t = 0; t < j; ++t) v -= l[at(kept, t)] * l[at(j, t)];
      l[at(kept, j)] = v / l[at(j, j)];
    }
    double pivot = hessian[at(mk, mk)];
    for (int32_t t = 0; t < kept; ++t) pivot -= l[at(kept, t)] * l[at(kept, t)];
    if (pivot > 1e-10 * largest) {
      l[at(kept, kept)] = std::sqrt(pivot);
      members[kept++] = mk;
    }
  }
  // Forward and back substitution with a right-hand side of ones.
  for (int32_t k = 0; k < kept; ++k) {
    double v = 1.0;
    for (int32_t t = 0; t < k; ++t) v -= l[at(k, t)] * z[t];
    z[k] = v / l[at(k, k)];
  }
  for (int32_t k = kept - 1; k >= 0; --k) {
    double v = z[k];
    for (int32_t t = k + 1; t < kept; ++t) v -= l[at(t, k)] * z[t];
    z[k] = v / l[at(k, k)];
  }
  return kept;
}

// A j-step only redistributes a within its set, but the inner solver meets
// its equality only to within its own tolerance, so the set's sum may come
// out a little above or below the total. Trimming an excess off the first
// member, as after an i-step, shifts that member's gradient by K_kk times
// the excess, which can exceed the tolerance: the next j-step then puts the
// amount back and the loop repeats the same step without progress. Instead
// the residual is taken from (or given to) the members strictly between
// their bounds along h^-1 1, which shifts all their gradients by the same
// amount and so leaves the set as optimal as the solver did.
void restore_set_sum(const loop_problem& p, loop_state& s, slack_state& ss) {
  const learning_parms* lp = p.lp;
  const int32_t q = s.chosen_count;
  double residual = 0.0;
  for (int32_t k = 0; k < q; ++k) {
    const int32_t i = s.working_set[static_cast<std::size_t>(k)];
    residual += p.a[i] - s.a_prev[static_cast<std::size_t>(i)];
  }
  if (residual == 0.0) return;
  const double eps = lp->alpha_epsilon;
  int32_t count = 0;
  for (int32_t k = 0; k < q; ++k) {
    const double v = p.a[s.working_set[static_cast<std::size_t>(k)]];
    if (v > eps && v < lp->c_bound - eps) ss.free_members[static_cast<std::size_t>(count++)] = k;
  }
  count = solve_free_block(ss.whole_set ? ss.set_qp.hessian : s.qp.hessian, q, ss, count);
  double weight = 0.0;
  for (int32_t k = 0; k < count; ++k) weight += ss.direction[static_cast<std::size_t>(k)];
  if (count == 0 || !(weight > 0.0)) return;
  double& sum = ss.alphaslack[static_cast<std::size_t>(ss.jstep_set)];
  for (int32_t k = 0; k < count; ++k) {
    const int32_t i = s.working_set[static_cast<std::size_t>(ss.free_members[static_cast<std::size_t>(k)])];
    const double before = p.a[i];
    const double after = std::clamp(before - residual * ss.direction[static_cast<std::size_t>(k)] / weight, 0.0,
                                    lp->c_bound);
    p.a[i] = after;
    sum += after - before;
  }
}

// Each active variable may rise by what its set has left below C.
void set_coupled_bounds(const loop_problem& p, const loop_state& s, const slack_state& ss) {
  learning_parms* lp = p.lp;
  const double margin = set_bound_margin(lp);
  for (const int32_t* q = s.active_list.data(); *q >= 0; ++q) {
    const auto i = static_cast<std::size_t>(*q);
    double room = lp->c_bound - ss.alphaslack[static_cast<std::size_t>(ss.sid[i])];
    // A room below the sum's resolution is none (see set_bound_margin).
    if (room > 0.0 && room < margin && margin > lp->alpha_epsilon) room = 0.0;
    lp->upper_bounds[i] = p.a[*q] + room;
  }
}

// After a step: the set sums, their bound, the coupled bounds and the count
// of saturated sets.
void update_slack_sets(const loop_problem& p, loop_state& s, slack_state& ss) {
  learning_parms* lp = p.lp;
  double* alphaslack = ss.alphaslack.data();
  for (const int32_t* w = s.working_set.data(); *w >= 0; ++w)
    alphaslack[ss.sid[static_cast<std::size_t>(*w)]] += p.a[*w] - s.a_prev[static_cast<std::size_t>(*w)];
  if (ss.jstep) restore_set_sum(p, s, ss);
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
  set_coupled_bounds(p, s, ss);
  long bounded = 0;
  for (int32_t sid = 0; sid <= ss.max_sid; ++sid) {
    if (alphaslack[sid] > lp->c_bound - set_bound_margin(lp)) ++bounded;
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
  update_model(p, s);
  s.not_optimal = check_optimality_sharedslack(ss.sid.data(), p.m, p.signs, p.a, p.scores, p.rhs, ss.slack.data(),
                                               ss.alphaslack.data(), p.lp, p.maxdiff, s.kt_epsilon_goal,
                                               s.active_list.data(), s.last_unsettled.data(), s.iteration,
                                               p.kp) != 0;
  if (ss.whole_set) {
    // The next steps' subproblems are sized for max_qp_size members.
    empty_working_set(s);
  }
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
  // The variables back in the problem still carry the bounds they had when
  // they left it (or C from a j-step on their set), which their set may no
  // longer allow: the next selection and subproblem would let them rise past
  // the set's bound, and the repair after that step would cut an arbitrary
  // member, undoing progress.
  set_coupled_bounds(p, s, ss);
  compute_shared_slacks(ss.sid.data(), p.signs, p.scores, p.rhs, s.active_list.data(), p.lp, ss.slack.data());
  // Its maxdiff, which counts the shared slacks, is the one that decides.
  check_optimality_sharedslack(ss.sid.data(), p.m, p.signs, p.a, p.scores, p.rhs, ss.slack.data(), ss.alphaslack.data(),
                               p.lp, p.maxdiff, s.kt_epsilon_goal, s.active_list.data(), s.last_unsettled.data(),
                               s.iteration, p.kp);
  finish_final_check(p, s, start);
}

}  // namespace

int32_t optimize_to_convergence_sharedslack(document** docs, int32_t* signs, int32_t n,
                                            int32_t feature_count, learning_parms* lp,
                                            kernel_parms* kp, kernel_cache* cache,
                                            shrink_state* shrink, model* m, double* a,
                                            double* scores, double* rhs, time_profile* timing,
                                            double* maxdiff, qp_solver_state* solver) {
  const loop_problem p{docs, signs, n, lp, kp, cache, shrink, m, a, scores, rhs, timing, maxdiff, solver};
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
  const auto q = static_cast<std::size_t>(std::max(lp->max_qp_size, 0));
  ss.factor.assign(q * q, 0.0);
  ss.direction.assign(q, 0.0);
  ss.free_members.assign(q, 0);
  for (int32_t k = 0; k < n; ++k) ss.alphaslack[static_cast<std::size_t>(ss.sid[static_cast<std::size_t>(k)])] += a[k];
  compute_shared_slacks(ss.sid.data(), signs, scores, rhs, s.active_list.data(), lp, ss.slack.data());
  // A starting point may already fill a set: its members then have no room
  // to rise from the first step on.
  set_coupled_bounds(p, s, ss);

  while (s.not_optimal && !s.give_up) {
    check_cancel();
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
