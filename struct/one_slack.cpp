// The 1-slack cutting-plane trainer: all constraints share one slack, and
// every iteration adds at most one joint constraint, the average over all
// rankings of each ranking's most violated constraint.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "api/joint_feature.h"
#include "api/ranking_data.h"
#include "common/dense.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/run_context.h"
#include "common/sparse_arith.h"
#include "struct/constraint_cache.h"
#include "struct/constraint_steps.h"
#include "struct/gram_matrix.h"
#include "struct/joint_pass.h"
#include "struct/solve_qp.h"
#include "struct/trainers.h"

namespace korvan {

namespace {

struct joint_times {
  double total = 0, init = 0, qp = 0, kernel = 0, argmax = 0, psi = 0;
  double cache_update = 0, cache_const = 0, cache_add = 0, sum = 0;
};

[[noreturn]] void refuse(const char* message) { fail(1, "%s", message); }

class one_slack_trainer {
 public:
  one_slack_trainer(const struct_sample& sample, struct_learning_parms* sparm, learning_parms* lparm,
                    kernel_parms* kparm, struct_model* sm, int alg_type)
      : sample_(sample), sparm_(sparm), lparm_(lparm), kparm_(kparm), sm_(sm), alg_(alg_type) {}

  void run();

 private:
  model* current() { return sm_->inner_model.get(); }
  bool dual() const { return alg_ == 3 || alg_ == 4; }
  bool linear() const { return kparm_->kernel_type == LINEAR; }

  void initialise();
  double working_set_slack();
  void full_pass();
  void cache_step(double slack);
  void solve(double tolerance, bool lookup);
  void add_and_resolve(double ceps);
  double violation_of(svector* lhs, double right_side);
  // Ranking i's constraint under the current model, timed and counted.
  void most_violated(int i, svector_list* difference, double* rhs);
  void final_report(double ceps);

  const struct_sample& sample_;
  struct_learning_parms* sparm_;
  learning_parms* lparm_;
  kernel_parms* kparm_;
  struct_model* sm_;
  int alg_;

  int n_ = 0;
  long size_psi_ = 0;
  int batch_ = 0;
  constraint_set cset_;
  qp_solver_state solver_;  // the inner solver adapts over this training's calls
  std::vector<double> alpha_;
  std::vector<int> last_active_;
  std::vector<svector_list> psi_cache_;
  std::unique_ptr<matrix> gram_;
  std::unique_ptr<constraint_cache> cache_;
  std::optional<linear_joint_pass> pass_;
  nvector dense_;
  std::vector<int32_t> order_;
  random_stream numbers_;  // the refresh order's, this training's own
  int refresh_position_ = 0;

  double eps_ = 0;
  double eps_working_ = 100.0, eps_cached_ = 100.0, eps_estimate_ = 0.0;
  double tolerance_asked_ = 100.0;  // kt_epsilon of the last QP
  bool final_precision_ = false;    // the QPs are solved to eps/2 from now on

  // The iteration's candidate.
  svector_list candidate_;
  double right_side_ = 0, violation_ = 0;
  bool cached_ = false;
  int selected_ = 1;  // rankings a cached candidate is built from

  int iterations_ = 0;
  long argmax_count_ = 0;
  int total_added_ = 0;
  int opt_count_ = 0;
  joint_times t_;
};

double one_slack_trainer::violation_of(svector* lhs, double right_side) {
  auto d = borrow_example(cset_.count, 0, 1, 1.0, lhs);
  return right_side - classify_example(current(), d.get());
}

void one_slack_trainer::solve(double tolerance, bool lookup) {
  // Never ask for an exact solution: a cached constraint of zero precision
  // would otherwise ask the optimizer for a tolerance of 0.
  if (!(tolerance > 0)) tolerance = eps_ / 2;
  if (final_precision_) tolerance = std::min(tolerance, eps_ / 2);
  lparm_->kt_epsilon = tolerance;
  tolerance_asked_ = tolerance;
  std::unique_ptr<model> previous =
      set_inner_model(sm_, solve_working_set(&cset_, &alpha_, size_psi_ + 1, lparm_, kparm_, lookup, nullptr, &solver_));
}

void one_slack_trainer::initialise() {
  const double start = get_runtime();
  n_ = sample_.count;
  batch_ = sparm_->batch_size >= 100 ? n_ : static_cast<int>(n_ * (sparm_->batch_size * 0.01));
  // A refresh that visits no ranking learns nothing and cannot estimate
  // anything: every refresh visits at least one.
  batch_ = std::max(batch_, 1);

  init_struct_model(sample_, sm_, sparm_, lparm_, kparm_);
  size_psi_ = sm_->size_psi;
  if (sparm_->slack_norm == 2) refuse("ERROR: The joint algorithm does not apply to L2 slack norm!");
  if (sparm_->slack_norm != 1) refuse("ERROR: Slack norm must be L1 or L2!");
  eps_ = sparm_->epsilon;

  lparm_->c_bound = sparm_->tradeoff_c;
  lparm_->shared_slack = 1;
  lparm_->use_threshold = 0;

  cset_ = init_struct_constraints(sample_, sm_, sparm_);
  alpha_.assign(static_cast<std::size_t>(cset_.count), 0.0);
  last_active_.assign(static_cast<std::size_t>(cset_.count), -1);

  kparm_->gram_matrix = nullptr;
  if (dual()) {
    gram_ = init_kernel_matrix(&cset_, kparm_);
    kparm_->gram_matrix = gram_.get();
  }
  solve(100.0, false);
  // The threaded pass (linear kernel; slack rescaling ends the run in its
  // first argmax) adds the differences of the labels directly and needs no
  // psi cache. It is the pass at every verbosity, so that the order of the
  // sums, and with it the model, never depends on -v. -w 4 refreshes its
  // cache one ranking at a time and never makes a full pass.
  const bool threaded = linear() && sparm_->loss_type != 1 && alg_ != 4;
  if (threaded) pass_.emplace(sample_, size_psi_);
  else
    psi_cache_ = linear() ? build_linear_psi_cache(sample_, sm_, sparm_)
                          : build_psi_cache(sample_, sm_, sparm_, kparm_, psi_sum::sorting);

  if (alg_ == 4) {
    cache_ = create_constraint_cache(sample_, sparm_, sm_);
    for (int i = 0; i < n_; ++i) {
      const label& y = sample_.examples[static_cast<std::size_t>(i)].y;
      if (loss(y, y, sparm_) != 0) {
        fail(1,
             "ERROR: Loss function returns non-zero value loss(y_%d,y_%d)\n"
             "       W4 algorithm assumes that loss(y_i,y_i)=0 for all i.\n",
             i, i);
      }
    }
  }
  if (linear()) dense_ = create_nvector(size_psi_);
  if (batch_ < n_) order_ = random_order(n_, numbers_);

  t_.init = elapsed_since(start);
  t_.total = t_.init;
}

double one_slack_trainer::working_set_slack() {
  if (cset_.count == 0) return 0.0;
  double s = 0;
  for (int j = 0; j < cset_.count; ++j) s += alpha_[static_cast<std::size_t>(j)];
  for (int j = 0; j < cset_.count; ++j) {
    if (alpha_[static_cast<std::size_t>(j)] > s / cset_.count) {
      const double xi = cset_.right_sides[static_cast<std::size_t>(j)] -
                        classify_example(current(), cset_.left_sides[static_cast<std::size_t>(j)].get());
      return std::max(0.0, xi);
    }
  }
  return 0.0;
}

void one_slack_trainer::full_pass() {
  cached_ = false;
  selected_ = n_;
  const bool timed = struct_verbosity >= 2;
  if (pass_) {
    const double start = timed ? get_runtime() : 0.0;
    candidate_ = pass_->run(sm_, sparm_, &right_side_, &argmax_count_);
    if (timed) t_.argmax += elapsed_since(start);
    if (struct_verbosity >= 1) {
      // The progress a one-by-one pass would have shown, once the pass is done.
      long progress = 0;
      for (int i = 0; i < n_; ++i) print_percent_progress(&progress, n_, 10, ".");
    }
  } else {
    if (linear()) clear_nvector(dense_.data(), size_psi_);
    long progress = 0;
    right_side_ = 0;
    svector_list joint;
    for (int i = 0; i < n_; ++i) {
      if (struct_verbosity >= 1) print_percent_progress(&progress, n_, 10, ".");
      svector_list difference;
      double rhs = 0;
      most_violated(i, &difference, &rhs);
      if (linear()) {
        add_list_n_ns(dense_.data(), difference.get(), 1.0);
      } else {
        append_svector_list(difference.get(), std::move(joint));
        joint = std::move(difference);
      }
      right_side_ += rhs;
    }
    if (linear()) joint = create_svector_n_r(dense_.data(), size_psi_, nullptr, 1.0, 1e-14);
    candidate_ = std::move(joint);
  }
  violation_ = violation_of(candidate_.get(), right_side_);
}

void one_slack_trainer::most_violated(int i, svector_list* difference, double* rhs) {
  const auto k = static_cast<std::size_t>(i);
  find_most_violated_constraint(difference, rhs, sample_.examples[k], psi_cache_[k].get(), n_, sm_, sparm_,
                                &t_.argmax, &t_.psi, &argmax_count_);
}

void one_slack_trainer::cache_step(double slack) {
  const bool timed = struct_verbosity >= 2;
  double start = timed ? get_runtime() : 0.0;
  update_constraint_cache_for_model(cache_.get(), current());
  if (timed) t_.cache_update += elapsed_since(start);
  double* dense = linear() ? dense_.data() : nullptr;

  double v = compute_violation_of_constraint_in_cache(cache_.get(), eps_estimate_ / 2);
  if (v - slack > std::max(eps_estimate_ * 0.1, eps_)) {
    if (timed) start = get_runtime();
    selected_ = count_selected_in_cache(cache_.get(), eps_estimate_ / 2);
    violation_ = find_most_violated_joint_constraint_in_cache(cache_.get(), eps_estimate_ / 2, dense, &candidate_,
                                                             &right_side_);
    if (timed) t_.cache_const += elapsed_since(start);
    cached_ = true;
    return;
  }

  double estimated = 0;
  long progress = 0;
  v = compute_violation_of_constraint_in_cache(cache_.get(), 0);
  int j = 0;
  while (j < batch_ || (j < n_ && v - slack < eps_)) {
    if (struct_verbosity >= 1) print_percent_progress(&progress, n_, 10, ".");
    refresh_position_ %= n_;
    const int i = order_.empty() ? refresh_position_ : order_[static_cast<std::size_t>(refresh_position_)];
    svector_list difference;
    double rhs = 0;
    most_violated(i, &difference, &rhs);
    if (timed) start = get_runtime();
    v += add_constraint_to_constraint_cache(cache_.get(), current(), i, std::move(difference), rhs,
                                            0.0001 * eps_ / n_, sparm_->constraint_cache_size, &t_.sum);
    if (timed) t_.cache_add += elapsed_since(start);
    estimated += cache_->lists[static_cast<std::size_t>(i)]->violation;
    ++j;
    ++refresh_position_;
  }
  cached_ = j < n_;
  if (timed) start = get_runtime();
  double threshold = cached_ ? eps_estimate_ / 2 : 0;
  // A partial refresh stops only once the fronts hold a violation; when the
  // estimate's threshold leaves out every front, the candidate is built from
  // all violated fronts rather than from none.
  if (cached_ && count_selected_in_cache(cache_.get(), threshold) == 0) threshold = 0;
  selected_ = count_selected_in_cache(cache_.get(), threshold);
  violation_ = find_most_violated_joint_constraint_in_cache(cache_.get(), threshold, dense, &candidate_,
                                                           &right_side_);
  if (timed) t_.cache_const += elapsed_since(start);

  if (j == 0) return;  // nothing visited, nothing to extrapolate from
  const double share = static_cast<double>(j) / static_cast<double>(n_);
  const double reachable = static_cast<double>(n_) / static_cast<double>(j) * estimated - slack;
  eps_estimate_ = (1.0 - share) * eps_estimate_ + share * reachable;
  if (struct_verbosity >= 1 && j != n_)
    trace_printf("(upd=%5.1f%%,eps^=%.4f,eps*=%.4f)", 100.0 * share, reachable, eps_estimate_);
}

void one_slack_trainer::add_and_resolve(double ceps) {
  const bool timed = struct_verbosity >= 2;
  append_constraint(&cset_, &alpha_, &last_active_, std::move(candidate_), right_side_, 1, opt_count_);
  ++total_added_;
  if (dual()) {
    const double start = timed ? get_runtime() : 0.0;
    gram_ = update_kernel_matrix(std::move(gram_), cset_.count - 1, &cset_, kparm_);
    kparm_->gram_matrix = gram_.get();
    if (timed) t_.kernel += elapsed_since(start);
  }
  if (struct_verbosity >= 1) {
    trace_printf("*");
    trace_flush();
  }
  const double start = timed ? get_runtime() : 0.0;
  double tolerance;
  if (cached_) {
    eps_cached_ = std::min(eps_cached_, ceps);
    tolerance = eps_cached_ / 2;
  } else {
    eps_working_ = std::min(eps_working_, ceps);
    tolerance = eps_working_ / 2;
    eps_cached_ = eps_working_;
  }
  solve(tolerance, dual());
  ++opt_count_;
  stamp_activity(cset_, alpha_, &last_active_, opt_count_);
  if (timed) t_.qp += elapsed_since(start);

  if (struct_verbosity >= 3) {
    trace_printf("Reducing working set...");
    trace_flush();
  }
  remove_inactive_constraints(&cset_, &alpha_, opt_count_, &last_active_, 50);
  if (struct_verbosity >= 3) trace_printf("done. ");
}

void one_slack_trainer::run() {
  initialise();
  double ceps = 0;
  bool again = true;
  while (again) {
    check_cancel();
    const double start = get_runtime();
    if (struct_verbosity >= 1) {
      ++iterations_;
      trace_printf("Iter %i: ", iterations_);
      trace_flush();
    }
    const double slack = working_set_slack();
    if (alg_ == 4) cache_step(slack);
    else full_pass();
    const double w_l = right_side_ - violation_;
    if (slack > right_side_ - w_l + 0.000001) {
      trace_printf("\nWARNING: Slack of most violated constraint is smaller than slack of working\n");
      trace_printf("         set! There is probably a bug in 'find_most_violated_constraint_*'.\n");
      trace_printf("slack=%f, newslack=%f\n", slack, right_side_ - w_l);
    }
    ceps = std::max(0.0, right_side_ - w_l - slack);
    // A cached candidate built from no ranking is the empty constraint: it
    // would change nothing but the QP count.
    if ((ceps > eps_ || cached_) && !(cached_ && selected_ == 0)) add_and_resolve(ceps);
    else free_svector(std::move(candidate_));
    if (struct_verbosity >= 1)
      trace_printf("(NumConst=%d, SV=%ld, CEps=%.4f, QPEps=%.4f)\n", cset_.count, current()->sv_count - 1, ceps,
                  current()->max_diff);

    again = cached_ || ceps > eps_ ||
            finalize_iteration(ceps, 0, sample_, sm_, cset_, alpha_.data(), sparm_) != 0;
    if (!again && !final_precision_ && tolerance_asked_ > eps_ / 2 && current()->max_diff > eps_ / 2) {
      // The stop test trusts the working set's slack, which is only as good
      // as the last QP: solved to half the precision of its constraint, it
      // can leave the objective several epsilon above the optimum. Solve the
      // same set to eps/2 and check once more.
      final_precision_ = true;
      solve(eps_ / 2, dual());
      ++opt_count_;
      stamp_activity(cset_, alpha_, &last_active_, opt_count_);
      again = true;
    }
    t_.total += elapsed_since(start);
  }
  // Only a result looser than the precision the stop relies on is worth a
  // warning: under -w 4 the last QP may have asked for far less than eps/2.
  if (current()->max_diff > eps_ / 2) {
    trace_printf("WARNING: The optimizer stopped at maxdiff=%.5f on the final working set, short of the\n",
                current()->max_diff);
    trace_printf("         requested %.5f: the model may be further than epsilon from the optimum.\n", eps_ / 2);
  }
  final_report(ceps);
}

void one_slack_trainer::final_report(double ceps) {
  model* m = current();
  if (struct_verbosity >= 1) {
    trace_printf("Final epsilon on KKT-Conditions: %.5f\n", std::max(ceps, m->max_diff));
    double slack = 0, dual_sum = 0;
    for (int j = 0; j < cset_.count; ++j) {
      const auto uj = static_cast<std::size_t>(j);
      slack = std::max(slack, cset_.right_sides[uj] - classify_example(m, cset_.left_sides[uj].get()));
      dual_sum += alpha_[uj] * cset_.right_sides[uj];
    }
    const double length = linear() ? model_length_n(m) : model_length_s(m);
    const double q = 0.5 * length * length;
    const double c = sparm_->tradeoff_c;
    trace_printf("Upper bound on duality gap: %.5f\n", (c * violation_ - dual_sum) + q + q);
    trace_printf("Dual objective value: dval=%.5f\n", dual_sum - q);
    trace_printf("Primal objective value: pval=%.5f\n", q + c * violation_);
    trace_printf("Total number of constraints in final working set: %i (of %i)\n", cset_.count, total_added_);
    trace_printf("Number of iterations: %d\n", iterations_);
    trace_printf("Number of calls to 'find_most_violated_constraint': %ld\n", argmax_count_);
    trace_printf("Number of SV: %ld \n", m->sv_count - 1);
    trace_printf("Norm of weight vector: |w|=%.5f\n", length);
    trace_printf("Value of slack variable (on working set): xi=%.5f\n", slack);
    trace_printf("Value of slack variable (global): xi=%.5f\n", violation_);
    trace_printf("Norm of longest difference vector: ||Psi(x,y)-Psi(x,ybar)||=%.5f\n",
                length_of_longest_document_vector(cset_.left_sides, cset_.count, kparm_));
    const double total = t_.total;
    if (struct_verbosity >= 2) {
      const auto share = [total](double t) { return 100.0 * t / total; };
      trace_printf(
          "Runtime in cpu-seconds: %.2f (%.2f%% for QP, %.2f%% for kernel, %.2f%% for Argmax, %.2f%% for Psi, "
          "%.2f%% for init, %.2f%% for cache update, %.2f%% for cache const, %.2f%% for cache add (incl. %.2f%% "
          "for sum))\n",
          total * 0.01, share(t_.qp), share(t_.kernel), share(t_.argmax), share(t_.psi), share(t_.init),
          share(t_.cache_update), share(t_.cache_const), share(t_.cache_add), share(t_.sum));
    } else {
      trace_printf("Runtime in cpu-seconds: %.2f\n", total * 0.01);
    }
  }
  if (alg_ == 4) trace_printf("Final number of constraints in cache: %ld\n", constraint_cache_entries(cache_.get()));
  if (struct_verbosity >= 4)
    printW(sm_->w, size_psi_ + 1, n_, lparm_->c_bound, static_cast<long>(m->linear_weights.size()) - 1);

  // The returned model owns copies of its support vectors: the working set goes now.
  std::unique_ptr<model> working = set_inner_model(sm_, copy_model(m));
  print_struct_learning_stats(sample_, sm_, cset_, alpha_.data(), sparm_);
  kparm_->gram_matrix = nullptr;
}

}  // namespace

void svm_learn_struct_joint(const struct_sample& sample, struct_learning_parms* sparm, learning_parms* lparm,
                            kernel_parms* kparm, struct_model* sm, int alg_type) {
  one_slack_trainer(sample, sparm, lparm, kparm, sm, alg_type).run();
}

}  // namespace korvan
