// The n-slack cutting-plane trainer: every ranking has a slack of its own,
// shared by all of its constraints, and constraints are added one ranking at
// a time while the working precision is halved down to epsilon.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "api/joint_feature.h"
#include "api/most_violated.h"
#include "api/ranking_data.h"
#include "common/dense.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/run_context.h"
#include "common/sparse_arith.h"
#include "struct/constraint_steps.h"
#include "optimizer/kernel_cache.h"
#include "struct/solve_qp.h"
#include "struct/trainers.h"

namespace korvan {

namespace {

[[noreturn]] void refuse(const char* message) { fail(1, "%s", message); }

// Sweeps in a row that may leave the largest violation of a sweep above 99%
// of its smallest so far before the run stops: the constraints no longer
// get tighter in double arithmetic.
constexpr int stale_sweep_limit = 1000;
// Smallest Kuhn-Tucker tolerance asked of the optimizer, relative to the
// largest right-hand side (as in the 1-slack trainer).
constexpr double tolerance_floor = 1e-7;

class n_slack_trainer {
 public:
  n_slack_trainer(const struct_sample& sample, struct_learning_parms* sparm, learning_parms* lparm,
                  kernel_parms* kparm, struct_model* sm, int alg_type)
      : sample_(sample), sparm_(sparm), lparm_(lparm), kparm_(kparm), sm_(sm), alg_(alg_type) {}

  void run();

 private:
  model* current() { return sm_->inner_model.get(); }
  bool squared() const { return sparm_->slack_norm == 2; }
  void solve();
  void sweep();
  double ranking_slack(int i);
  // Ranking i's most violated label under the current model as the list
  // factor*(psi(x, y) - psi(x, ybar)), unsummed, and its margin; false for
  // an empty label.
  bool violated_difference(int i, svector_list* f, double* margin);
  // The primal objective of the model the sweep has measured, kept as the
  // best so far when it is lower.
  void note_primal();
  // The primal objective of the current model, by a pass that adds nothing.
  void measure_current();
  // At a stop before convergence: the last QP's model against the best one
  // a sweep has measured.
  void keep_best_at_stop();
  void final_report();
  // The warning of a model whose products w*Psi round beyond epsilon.
  void warn_if_beyond_float_products();
  void index_constraints();
  // Whether the loops must end although their tests ask for more: the
  // optimizer met a kernel that is not positive semi-definite, or the
  // iteration limit is reached.
  bool must_stop();
  // Half the level's precision, but no finer than the scores resolve.
  double qp_tolerance() const;

  const struct_sample& sample_;
  struct_learning_parms* sparm_;
  learning_parms* lparm_;
  kernel_parms* kparm_;
  struct_model* sm_;
  int alg_;

  int n_ = 0;
  long size_psi_ = 0;
  double c_n_ = 0;            // C/n
  double slack_value_ = 0;    // 1/sqrt(2 C/n): the slack feature's value under -p 2
  int tolerance_ = 0;
  double eps_ = 0;
  double eps_working_ = 100.0;
  bool shrinking_ = false;
  std::vector<int> marks_;
  int cycle_ = 0;
  long active_ = 0;
  bool new_precision_ = false;
  bool final_pass_ = false;

  constraint_set cset_;
  qp_solver_state solver_;  // the inner solver adapts over this training's calls
  std::vector<double> alpha_;
  std::vector<int> last_active_;
  std::vector<svector_list> psi_cache_;
  // Positions of each ranking's constraints in the working set, so that a
  // ranking's slack costs its own constraints rather than the whole set.
  std::vector<std::vector<int>> by_ranking_;

  double ceps_ = 0;
  int new_constraints_ = 0;
  int total_added_ = 0;
  int opt_count_ = 0;
  int last_sweep_opt_count_ = 0;
  int iterations_ = 0;
  int passes_ = 0;        // sweeps at every verbosity
  bool stopped_ = false;  // ended by must_stop
  double best_ceps_ = HUGE_VAL;  // smallest largest violation of a sweep so far
  int stale_ = 0;                // sweeps since it last fell by 1%
  long argmax_count_ = 0;
  // The model of the lowest primal objective a sweep has measured: the
  // working set's minimum can lie above an earlier model's objective, and
  // a run that a stop ends early returns the best one. A sweep measures the
  // model it starts with when it visits every ranking before any QP: the
  // slacks of the rankings add up to the risk, and (kernel) the products of
  // the constraints with the weights to |w|^2.
  bool measuring_ = false;
  double sweep_risk_ = 0, sweep_norm_ = 0;
  int measured_at_ = -1;  // opt_count_ of the model measured last
  double measured_primal_ = HUGE_VAL;
  double lowest_primal_ = HUGE_VAL, lowest_length_ = 0;
  std::vector<double> lowest_w_;         // linear kernel
  std::unique_ptr<model> lowest_model_;  // other kernels: borrows the working set's documents
  // Documents pruned from the working set while lowest_model_ may use them.
  std::vector<std::unique_ptr<document>> retired_;
  bool kept_lowest_ = false;  // the run ends with that model, not the last
  double t_total_ = 0, t_init_ = 0, t_qp_ = 0, t_argmax_ = 0, t_psi_ = 0;
};

void n_slack_trainer::solve() {
  // A kernel cache serves one QP: its rows belong to the set as it is now.
  std::unique_ptr<kernel_cache> cache;
  if (kparm_->kernel_type != LINEAR) cache = kernel_cache_init(std::max(cset_.count, 1), lparm_->kernel_cache_mb);
  std::unique_ptr<model> previous =
      set_inner_model(sm_, solve_working_set(&cset_, &alpha_, size_psi_ + 1 + n_, lparm_, kparm_, false, cache.get(), &solver_));
  if (cache) kernel_cache_cleanup(std::move(cache));
  sm_->w = sm_->inner_model->linear_weights.data();
}

void n_slack_trainer::index_constraints() {
  by_ranking_.assign(static_cast<std::size_t>(n_), {});
  for (int j = 0; j < cset_.count; ++j) {
    const int sid = cset_.left_sides[static_cast<std::size_t>(j)]->sid;
    if (sid >= 1 && sid <= n_) by_ranking_[static_cast<std::size_t>(sid - 1)].push_back(j);
  }
}

double n_slack_trainer::ranking_slack(int i) {
  double slack = 0;
  const bool norm = measuring_ && kparm_->kernel_type != LINEAR;
  for (int j : by_ranking_[static_cast<std::size_t>(i)]) {
    document* d = cset_.left_sides[static_cast<std::size_t>(j)].get();
    double rhs = cset_.right_sides[static_cast<std::size_t>(j)];
    if (squared()) rhs += sm_->w[size_psi_ + 1 + i] * slack_value_;
    const double value = classify_example(current(), d);
    // w = sum_j alpha_j L_j, so |w|^2 = sum_j alpha_j w*L_j.
    if (norm) sweep_norm_ += alpha_[static_cast<std::size_t>(j)] * value;
    slack = std::max(slack, rhs - value);
  }
  return slack;
}

bool n_slack_trainer::violated_difference(int i, svector_list* f, double* margin) {
  const struct_example& ex = sample_.examples[static_cast<std::size_t>(i)];
  double t = get_runtime();
  label ybar = sparm_->loss_type == 1 ? find_most_violated_constraint_slackrescaling(ex.x, ex.y, sm_, sparm_)
                                      : find_most_violated_constraint_marginrescaling(ex.x, ex.y, sm_, sparm_);
  t_argmax_ += elapsed_since(t);
  if (empty_label(ybar)) return false;
  t = get_runtime();
  *f = copy_svector(psi_cache_[static_cast<std::size_t>(i)].get());
  svector_list fbar = psi(ex.x, ybar, sm_, sparm_);
  t_psi_ += elapsed_since(t);
  double l = loss(ex.y, ybar, sparm_);
  if (squared()) l = std::sqrt(l);
  *margin = l;
  const double factor = sparm_->loss_type == 1 ? l : 1.0;
  mult_svector_list(f->get(), factor);
  mult_svector_list(fbar.get(), -factor);
  append_svector_list(f->get(), std::move(fbar));
  return true;
}

void n_slack_trainer::note_primal() {
  const model* m = current();
  double norm = sweep_norm_;
  if (kparm_->kernel_type == LINEAR) {
    // Under -p 2 the slack features follow the joint features: their
    // share is the risk's, not the weights'.
    norm = 0;
    const std::size_t features = std::min(m->linear_weights.size(), static_cast<std::size_t>(size_psi_) + 1);
    for (std::size_t f = 0; f < features; ++f) norm += m->linear_weights[f] * m->linear_weights[f];
  }
  measured_at_ = opt_count_;
  measured_primal_ = 0.5 * norm + c_n_ * sweep_risk_;
  if (!(measured_primal_ < lowest_primal_)) return;
  lowest_primal_ = measured_primal_;
  // Under -p 2 the length printed includes the slack features, whose
  // squares are 2 C/n xi_i^2: it is the square root of twice the objective.
  lowest_length_ = std::sqrt(std::max(0.0, squared() ? 2 * measured_primal_ : norm));
  if (kparm_->kernel_type == LINEAR) {
    lowest_w_.assign(m->linear_weights.begin(), m->linear_weights.end());
  } else {
    // The model's documents are all in the working set: none retired
    // before is needed any more.
    lowest_model_ = borrowing_copy(m);
    retired_.clear();
  }
}

void n_slack_trainer::measure_current() {
  measuring_ = true;
  sweep_risk_ = sweep_norm_ = 0;
  if (kparm_->kernel_type != LINEAR)
    for (int j = 0; j < cset_.count; ++j)
      sweep_norm_ += alpha_[static_cast<std::size_t>(j)] *
                     classify_example(current(), cset_.left_sides[static_cast<std::size_t>(j)].get());
  for (int i = 0; i < n_; ++i) {
    svector_list f;
    double margin = 0;
    if (!violated_difference(i, &f, &margin)) continue;
    auto d = borrow_example(cset_.count, 0, i + 1, 1.0, f.get());
    const double xi = std::max(0.0, margin - classify_example(current(), d.get()));
    sweep_risk_ += squared() ? xi * xi : xi;
  }
  note_primal();
  measuring_ = false;
}

void n_slack_trainer::keep_best_at_stop() {
  // Under a kernel that is not positive semi-definite the objective has no
  // minimum, and the lowest one measured tells nothing of the model.
  if (!(lowest_primal_ < HUGE_VAL) || current()->indefinite) return;
  // The last QP's model has not been through a sweep yet: one more pass
  // tells its primal objective. It is no search for constraints, so its
  // argmax calls are not counted.
  if (measured_at_ != opt_count_) measure_current();
  if (!(lowest_primal_ < measured_primal_)) return;
  kept_lowest_ = true;
  trace_printf("         The last model is not the best one found: ending with the one of the lowest\n");
  trace_printf("         primal objective (pval=%.8g against %.8g).\n", lowest_primal_, measured_primal_);
}

double n_slack_trainer::qp_tolerance() const {
  // The right-hand sides of single rankings spread over orders of magnitude
  // (their propensities do): the typical one sets the scale.
  double sum = 0.0;
  for (double r : cset_.right_sides) sum += std::fabs(r);
  const double scale = cset_.right_sides.empty() ? 1.0 : std::max(1.0, sum / static_cast<double>(cset_.right_sides.size()));
  return std::max(eps_working_ / 2, tolerance_floor * scale);
}

bool n_slack_trainer::must_stop() {
  if (stopped_) return true;
  if (stale_ >= stale_sweep_limit) {
    trace_printf("\nWARNING: No progress in the last %d sweeps: the precision reached is CEps=%.8g, short\n", stale_,
                best_ceps_);
    trace_printf("         of epsilon=%g (below what double arithmetic resolves at this scale, or QPs\n", eps_);
    trace_printf("         the optimizer cannot solve to their tolerance: QPEps=%.8g). Stopping with the\n",
                current()->max_diff);
    trace_printf("         model found so far.\n");
    stopped_ = true;
    return true;
  }
  if (current()->indefinite) {
    trace_printf("\nWARNING: The kernel is not positive semi-definite on these constraints (the QP is\n");
    trace_printf("         not convex). Stopping with the model found so far (CEps=%.8g, epsilon=%g).\n", ceps_,
                eps_);
    stopped_ = true;
  } else if (current()->out_of_range) {
    out_of_range_warning(sparm_->tradeoff_c, ceps_, eps_);
    stopped_ = true;
  } else if (passes_ >= sparm_->iteration_limit) {
    trace_printf("\nWARNING: Stopped after %d iterations (--max-iterations) at CEps=%.8g, epsilon=%g:\n", passes_,
                ceps_, eps_);
    trace_printf("         stopping with the model found so far.\n");
    stopped_ = true;
  }
  return stopped_;
}

void n_slack_trainer::sweep() {
  ++passes_;
  if (struct_verbosity >= 1) {
    ++iterations_;
    trace_printf("Iter %i (%ld active): ", iterations_, active_);
    trace_flush();
  }
  ceps_ = 0;
  measuring_ = true;
  sweep_risk_ = sweep_norm_ = 0;
  const double k = sparm_->new_constraint_batch;
  for (int i = 0; i < n_; ++i) {
    const double start = get_runtime();
    const int sid = i + 1;
    const auto mark = [&] {
      if (marks_[static_cast<std::size_t>(i)] != cycle_) --active_;
      marks_[static_cast<std::size_t>(i)] = cycle_;
    };
    if (shrinking_ && marks_[static_cast<std::size_t>(i)] == cycle_) {
      measuring_ = false;
    } else {
      ++argmax_count_;
      svector_list f;
      double margin = 0;
      if (!violated_difference(i, &f, &margin)) {
        mark();
        measuring_ = false;
        if (struct_verbosity >= 2) trace_printf("no-incorrect-found(%i) ", i);
        continue;
      }

      const double slack = ranking_slack(i);
      auto d = borrow_example(cset_.count, 0, sid, 1.0, f.get());
      const double dist = classify_example(current(), d.get());
      ceps_ = std::max(ceps_, margin - dist - slack);
      if (measuring_) {
        const double xi = std::max(0.0, margin - dist);
        sweep_risk_ += squared() ? xi * xi : xi;
      }
      if (slack > margin - dist + 0.0001) {
        trace_printf("\nWARNING: Slack of most violated constraint is smaller than slack of working\n");
        trace_printf("         set! There is probably a bug in 'find_most_violated_constraint_*'.\n");
        trace_printf("Ex %d: slack=%f, newslack=%f\n", i, slack, margin - dist);
      }
      if (slack + dist < margin - eps_working_) {
        if (struct_verbosity >= 2) {
          trace_printf("(%i,eps=%.2f) ", i, margin - dist - slack);
          trace_flush();
        } else if (struct_verbosity == 1) {
          trace_printf(".");
          trace_flush();
        }
        svector_list lhs;
        if (kparm_->kernel_type == LINEAR) {
          lhs = add_list_ss(f.get());
          if (squared()) {
            const word slack_word[2] = {{static_cast<int32_t>(size_psi_ + 1 + i), static_cast<float>(slack_value_)},
                                        {0, 0.0f}};
            svector_list v = create_svector(slack_word, nullptr, 1.0);
            lhs = add_ss(lhs.get(), v.get());
          }
        } else {
          lhs = copy_svector(f.get());
        }
        append_constraint(&cset_, &alpha_, &last_active_, std::move(lhs), margin, sid, opt_count_);
        by_ranking_[static_cast<std::size_t>(i)].push_back(cset_.count - 1);
        ++new_constraints_;
        ++total_added_;
      } else {
        trace_printf("+");
        trace_flush();
        mark();
      }
    }
    t_total_ += elapsed_since(start);

    const bool last = i == n_ - 1;
    if (last && measuring_) note_primal();
    if (new_constraints_ >= k || (new_constraints_ > 0 && last) || (new_precision_ && last)) {
      if (struct_verbosity >= 1) {
        trace_printf("*");
        trace_flush();
      }
      const double t = get_runtime();
      // Every re-solve asks for the precision of the level: an earlier QP
      // the inner solver had to relax would otherwise leave its looser
      // tolerance to all that follow at this level, the last one included.
      lparm_->kt_epsilon = qp_tolerance();
      solve();
      ++opt_count_;
      stamp_activity(cset_, alpha_, &last_active_, opt_count_);
      measuring_ = false;  // the rankings that follow see another model
      const double qp = elapsed_since(t);
      t_qp_ += qp;
      t_total_ += qp;
      new_constraints_ = 0;
      if (new_precision_) {
        if (eps_working_ <= eps_) final_pass_ = true;
        new_precision_ = false;
      }
    }
  }
  const double start = get_runtime();
  const int min_inactive = std::max(50, opt_count_ - last_sweep_opt_count_);
  last_sweep_opt_count_ = opt_count_;
  if (struct_verbosity >= 1)
    trace_printf("(NumConst=%d, SV=%ld, CEps=%.4f, QPEps=%.4f)\n", cset_.count, current()->sv_count - 1, ceps_,
                current()->max_diff);
  if (struct_verbosity >= 2) trace_printf("Reducing working set...");
  trace_flush();
  remove_inactive_constraints(&cset_, &alpha_, opt_count_, &last_active_, min_inactive,
                              lowest_model_ ? &retired_ : nullptr);
  index_constraints();
  if (struct_verbosity >= 2) trace_printf("done. (NumConst=%d)\n", cset_.count);
  t_total_ += elapsed_since(start);
  // Only sweeps at the final precision count: above it the level, not the
  // arithmetic, sets how far the violations fall.
  if (eps_working_ <= eps_) {
    if (ceps_ < 0.99 * best_ceps_) {
      best_ceps_ = ceps_;
      stale_ = 0;
    } else {
      ++stale_;
    }
  }
}

void n_slack_trainer::run() {
  const double start = get_runtime();
  n_ = sample_.count;
  init_struct_model(sample_, sm_, sparm_, lparm_, kparm_);
  size_psi_ = sm_->size_psi;
  marks_.assign(static_cast<std::size_t>(n_), 0);
  c_n_ = sparm_->tradeoff_c / n_;
  slack_value_ = 1.0 / std::sqrt(2.0 * c_n_);
  if (sparm_->slack_norm == 1) {
    lparm_->c_bound = c_n_;
    lparm_->shared_slack = 1;
  } else if (sparm_->slack_norm == 2) {
    lparm_->c_bound = 999999999999999.0;
    lparm_->shared_slack = 0;
    if (kparm_->kernel_type != LINEAR) refuse("ERROR: Kernels are not implemented for L2 slack norm!");
  } else {
    refuse("ERROR: Slack norm must be L1 or L2!");
  }
  if (sparm_->line_search)
    refuse("ERROR: --line-search 1 applies to the linear kernel with margin rescaling and -w 2 or 3 only!");
  tolerance_ = std::min(n_ / 3, n_ <= 499 ? 5 : n_ / 100);
  lparm_->use_threshold = 0;
  cset_ = init_struct_constraints(sample_, sm_, sparm_);
  alpha_.assign(static_cast<std::size_t>(cset_.count), 0.0);
  last_active_.assign(static_cast<std::size_t>(cset_.count), -1);
  index_constraints();
  lparm_->kt_epsilon = 100.0;
  solve();
  psi_cache_ = build_psi_cache(sample_, sm_, sparm_, kparm_, psi_sum::pairwise);
  t_init_ = elapsed_since(start);
  t_total_ = t_init_;
  eps_ = sparm_->epsilon;
  eps_working_ = 100.0;
  shrinking_ = alg_ == 1;

  bool another = true;
  while (another) {
    // Precision step.
    eps_working_ = std::max(eps_working_ * 0.49999999999, eps_);
    if (eps_working_ == eps_) tolerance_ = 0;
    lparm_->kt_epsilon = qp_tolerance();
    if (struct_verbosity >= 1) trace_printf("Setting current working precision to %g.\n", eps_working_);
    new_precision_ = true;
    int cycle_start_total = total_added_;
    do {
      ++cycle_;
      active_ = n_;
      final_pass_ = false;
      cycle_start_total = total_added_;
      do {
        sweep();
      } while (shrinking_ && active_ > 0 && !must_stop());
    } while ((total_added_ - cycle_start_total > tolerance_ || final_pass_) && !must_stop());
    another = !must_stop() && (eps_working_ > eps_ ||
                               finalize_iteration(ceps_, 0, sample_, sm_, cset_, alpha_.data(), sparm_) != 0);
  }
  if (stopped_) keep_best_at_stop();
  if (current()->max_diff > eps_ / 2) {
    trace_printf("WARNING: The optimizer stopped at maxdiff=%.5f on the final working set, short of the\n",
                current()->max_diff);
    trace_printf("         requested %.5f: the model may be further than epsilon from the optimum.\n", eps_ / 2);
  }
  warn_if_beyond_float_products();
  final_report();
}

void n_slack_trainer::warn_if_beyond_float_products() {
  if (kparm_->kernel_type != LINEAR) return;
  // The constraint vectors keep their values as floats, so each product
  // w*Psi errs by up to half a float's unit in the last place of |w| times
  // the vector's length; a violation compares two such products. Once that
  // exceeds epsilon, the sweeps' verdict of convergence (and the "slack of
  // most violated constraint" warnings) are rounding, not the model.
  double length = 0;
  for (double w : current()->linear_weights) length += w * w;
  length = std::sqrt(length);
  const double reach =
      FLT_EPSILON * length * length_of_longest_document_vector(cset_.left_sides, cset_.count, kparm_);
  if (!(reach > eps_)) return;
  trace_printf("WARNING: At |w|=%.8g the products w*Psi carry rounding errors of up to %.8g\n", length, reach);
  trace_printf("         (constraint vectors are kept in single precision), above epsilon=%g: the\n", eps_);
  trace_printf("         model may be further than epsilon from the optimum.\n");
}

void n_slack_trainer::final_report() {
  model* m = current();
  if (struct_verbosity >= 1) {
    std::vector<double> slacks(static_cast<std::size_t>(n_) + 1, 0.0);
    for (int j = 0; j < cset_.count; ++j) {
      document* d = cset_.left_sides[static_cast<std::size_t>(j)].get();
      const auto s = static_cast<std::size_t>(d->sid);
      double rhs = cset_.right_sides[static_cast<std::size_t>(j)];
      if (squared()) rhs += sm_->w[size_psi_ + static_cast<long>(s)] * slack_value_;
      slacks[s] = std::max(slacks[s], rhs - classify_example(m, d));
    }
    double sigma = 0;
    for (int s = 1; s <= n_; ++s) sigma += slacks[static_cast<std::size_t>(s)];
    double dual_sum = 0;
    for (int j = 0; j < cset_.count; ++j)
      dual_sum += alpha_[static_cast<std::size_t>(j)] * cset_.right_sides[static_cast<std::size_t>(j)];
    // Under the linear kernel the weights are at hand: their length costs
    // one walk over the features instead of a product of every pair of
    // support vectors. Under -p 2 they include the slack features.
    double length = 0;
    if (kparm_->kernel_type == LINEAR) {
      for (double w : m->linear_weights) length += w * w;
      length = std::sqrt(length);
    } else {
      length = model_length_s(m);
    }
    const double q = 0.5 * length * length;
    trace_printf("Final epsilon on KKT-Conditions: %.5f\n", std::max(eps_working_, m->max_diff));
    // A run that ended with the best model a sweep measured reports that
    // model's objective and length; the working set's figures stay the
    // last QP's.
    trace_printf("Upper bound on duality gap: %.5f\n", kept_lowest_ ? lowest_primal_ - (dual_sum - q)
                                                                   : q + (c_n_ * (sigma + n_ * ceps_) - dual_sum) + q);
    trace_printf("Dual objective value: dval=%.5f\n", dual_sum - q);
    trace_printf("Total number of constraints in final working set: %i (of %i)\n", cset_.count, total_added_);
    trace_printf("Number of iterations: %d\n", iterations_);
    trace_printf("Number of calls to 'find_most_violated_constraint': %ld\n", argmax_count_);
    if (!squared()) {
      trace_printf("Number of SV: %ld \n", m->sv_count - 1);
      trace_printf("Number of non-zero slack variables: %ld (out of %ld)\n", m->bounded_count,
                  static_cast<long>(n_));
      trace_printf("Norm of weight vector: |w|=%.5f\n", kept_lowest_ ? lowest_length_ : length);
    } else {
      trace_printf("Number of SV: %ld (including %ld at upper bound)\n", m->sv_count - 1, m->bounded_count);
      trace_printf("Norm of weight vector (including L2-loss): |w|=%.5f\n", kept_lowest_ ? lowest_length_ : length);
    }
    trace_printf("Norm. sum of slack variables (on working set): sum(xi_i)/n=%.5f\n", sigma / n_);
    trace_printf("Norm of longest difference vector: ||Psi(x,y)-Psi(x,ybar)||=%.5f\n",
                length_of_longest_document_vector(cset_.left_sides, cset_.count, kparm_));
    const auto share = [this](double t) { return 100.0 * t / t_total_; };
    trace_printf("Runtime in cpu-seconds: %.2f (%.2f%% for QP, %.2f%% for Argmax, %.2f%% for Psi, %.2f%% for init)\n",
                t_total_ * 0.01, share(t_qp_), share(t_argmax_), share(t_psi_), share(t_init_));
    if (struct_verbosity >= 4)
      // Scaled by C/n, which is the bound under -p 1; under -p 2 the bound is
      // set out of reach and would show every slack as 0.
      printW(sm_->w, size_psi_ + 1, n_, c_n_, static_cast<long>(m->linear_weights.size()) - 1);
  }

  std::unique_ptr<model> chosen;
  if (!kept_lowest_) chosen = copy_model(m);
  else if (kparm_->kernel_type == LINEAR) chosen = linear_model_of(m, lowest_w_);
  else chosen = copy_model(lowest_model_.get());
  lowest_model_.reset();
  std::unique_ptr<model> working = set_inner_model(sm_, std::move(chosen));
  print_struct_learning_stats(sample_, sm_, cset_, alpha_.data(), sparm_);
  if (squared()) {
    // The slack weights sit beyond the joint feature space; a test document
    // with such a feature number would be scored by a training slack. The
    // model keeps features 1..size_psi only.
    std::unique_ptr<model> out = set_inner_model(sm_, nullptr);
    out->highest_feature = size_psi_;
    out->linear_weights.resize(static_cast<std::size_t>(size_psi_) + 1);
    out->support_vectors[1] =
        adopt(create_example(-1, 0, 0, 0.0, create_svector_n(out->linear_weights.data(), size_psi_, nullptr, 1.0)));
    (void)set_inner_model(sm_, std::move(out));
  }
}

}  // namespace

void svm_learn_struct(const struct_sample& sample, struct_learning_parms* sparm, learning_parms* lparm,
                      kernel_parms* kparm, struct_model* sm, int alg_type) {
  n_slack_trainer(sample, sparm, lparm, kparm, sm, alg_type).run();
}

}  // namespace korvan
