// The 1-slack cutting-plane trainer: all constraints share one slack, and
// every iteration adds at most one joint constraint, the average over all
// rankings of each ranking's most violated constraint.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "api/joint_feature.h"
#include "api/most_violated.h"
#include "api/ranking_data.h"
#include "common/communicator.h"
#include "common/dense.h"
#include "common/exact_sum.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/run_context.h"
#include "common/sparse_arith.h"
#include "struct/constraint_cache.h"
#include "struct/constraint_steps.h"
#include "struct/document_kernel.h"
#include "struct/gram_matrix.h"
#include "struct/joint_pass.h"
#include "struct/joint_sum.h"
#include "struct/solve_qp.h"
#include "struct/trainers.h"

namespace korvan {

namespace {

struct joint_times {
  double total = 0, init = 0, qp = 0, kernel = 0, argmax = 0, psi = 0;
  double cache_update = 0, cache_const = 0, cache_add = 0, sum = 0;
};

[[noreturn]] void refuse(const char* message) { fail(1, "%s", message); }

// Re-solves in a row that may end short of their tolerance, leaving no
// support vector, before the run stops: each adds a constraint the
// optimizer could not take in, so the next iteration finds the same one and
// nothing ever changes.
constexpr int missed_qp_limit = 20;
// Fresh iterations in a row that may leave the best precision of a fresh
// candidate where it is (by less than 1%), and the working set's dual
// objective too (linear kernel), before the run stops: the cutting planes
// no longer get tighter in double arithmetic.
constexpr int stale_iteration_limit = 1000;
// Smallest Kuhn-Tucker tolerance asked of the optimizer, relative to the
// largest right-hand side.
constexpr double tolerance_floor = 1e-7;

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
  // The iteration of the line-search variant: see search_and_cut().
  double search_and_cut(double slack);
  double objective_along(double t, double* slope, double* risk = nullptr);
  std::unique_ptr<model> best_model() const;
  // Kernel training on the documents (see document_kernel.h).
  void refresh_model_scores();
  double model_value(const document* constraint) const;
  void document_pass();
  void cache_step(double slack);
  void solve(double tolerance, bool lookup);
  void check_same_weights();
  void add_and_resolve(double ceps);
  double violation_of(svector* lhs, double right_side);
  double dual_objective();
  // Ranking i's constraint under the current model, timed and counted.
  void most_violated(int i, svector_list* difference, double* rhs);
  void final_report(double ceps);
  // Whether the loop must end although the stop test asks for more: the
  // optimizer cannot serve the working set, or the iteration limit is reached.
  bool must_stop(double ceps);
  // Whether a fresh pass tells the primal objective of the current model
  // at little extra cost: the risk is its violation, and |w|^2 is at hand.
  bool measures_primal() const;
  // The primal objective of the current model from the last pass, kept as
  // the best so far when it is lower; returns it.
  double note_primal();
  // Measures how fast the QPs' dual objective closes the gap to the lowest
  // primal objective, over spans of stale_iteration_limit iterations.
  void note_closing_rate(double dual);
  // At a stop before convergence: the last QP's model against the best one
  // a pass has seen.
  void keep_best_at_stop();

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
  std::optional<joint_sum> cache_sum_;  // -w 4, linear kernel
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

  // The line-search variant: the best point so far, w_b, with its documents'
  // scores and objective; the QP solution's scores; the step between them.
  bool line_search_ = false;
  bool have_best_ = false;
  // The model of the lowest primal objective a pass has measured (see
  // measures_primal): a cutting-plane step can end far above an earlier
  // point, and a run that a stop ends early returns the best one. Under a
  // kernel the model is kept instead of its weights: it borrows the working
  // set's documents, and those pruned while it may use them are held in
  // retired_.
  std::vector<double> lowest_w_;
  std::unique_ptr<model> lowest_model_;
  std::vector<std::unique_ptr<document>> retired_;
  double lowest_primal_ = HUGE_VAL, lowest_violation_ = 0, lowest_length_ = 0;
  bool kept_lowest_ = false;  // the run ends with that model, not the last
  bool measuring_ = false;    // a pass that only measures: nothing counted or shown
  std::vector<double> best_w_;
  std::vector<double> best_scores_, qp_scores_, step_;
  double best_value_ = 0, best_violation_ = 0;
  double base_norm_ = 0, base_dot_ = 0, step_norm_ = 0;  // |w_b|^2, w_b.(w_c - w_b), |w_c - w_b|^2

  // Kernel training on the documents: beta (the model's coefficient of each
  // document), K beta, the documents' scores, each working-set
  // constraint's coefficients by Gram slot, the candidate's, and K times them.
  std::optional<document_kernel> documents_;
  std::vector<double> beta_, model_scores_, document_scores_, candidate_coefficients_, product_;
  std::vector<std::vector<double>> coefficients_by_slot_;

  int iterations_ = 0;
  int passes_ = 0;       // loop iterations at every verbosity
  int missed_qps_ = 0;   // re-solves in a row that ended short of their tolerance
  double best_ceps_ = HUGE_VAL;  // smallest precision of a fresh candidate so far
  int stale_ = 0;                // fresh iterations since it last fell by 1%
  double stale_dual_ = 0.0;      // the dual objective when stale_ was last reset
  // The dual objective at the start of the current span of the gap's
  // closing rate, the iteration it was taken at, and what the last full
  // span projected (0 while none says the run cannot end in its budget).
  double span_dual_ = 0.0;
  int span_start_ = 0;
  double span_rise_ = 0.0, projected_ = 0.0;
  int span_length_ = 0;
  int flat_span_ = 0;  // a span's length when the dual did not rise over it
  long argmax_count_ = 0;
  int total_added_ = 0;
  int opt_count_ = 0;
  joint_times t_;
};

double one_slack_trainer::dual_objective() {
  // sum_j alpha_j r_j - |w|^2 / 2 of the last QP's solution.
  double sum = 0.0;
  for (int j = 0; j < cset_.count; ++j)
    sum += alpha_[static_cast<std::size_t>(j)] * cset_.right_sides[static_cast<std::size_t>(j)];
  double norm = 0.0;
  for (double w : current()->linear_weights) norm += w * w;
  return sum - 0.5 * norm;
}

double one_slack_trainer::violation_of(svector* lhs, double right_side) {
  auto d = borrow_example(cset_.count, 0, 1, 1.0, lhs);
  return right_side - classify_example(current(), d.get());
}

void one_slack_trainer::solve(double tolerance, bool lookup) {
  // Never ask for an exact solution: a cached constraint of zero precision
  // (-w 4, a cached candidate whose violation equals the working set's
  // slack) would otherwise ask the optimizer for a tolerance of 0, which
  // double arithmetic does not reach, so that the QP would run to its
  // watchdog. eps/2 is the precision the stop test relies on anyway.
  if (!(tolerance > 0)) tolerance = eps_ / 2;
  if (final_precision_) tolerance = std::min(tolerance, eps_ / 2);
  // Kernel rows are cached in single precision and the inner solver holds
  // a j-step's equality only to 1e-5: a Kuhn-Tucker tolerance far below the
  // scale of the right-hand sides costs the optimizer 10^5 steps and more
  // to certify, and the cutting planes built on it get no tighter. The run
  // then ends on the precision reached.
  double scale = 1.0;
  for (double r : cset_.right_sides) scale = std::max(scale, std::fabs(r));
  tolerance = std::max(tolerance, tolerance_floor * scale);
  lparm_->kt_epsilon = tolerance;
  tolerance_asked_ = tolerance;
  std::unique_ptr<model> previous =
      set_inner_model(sm_, solve_working_set(&cset_, &alpha_, size_psi_ + 1, lparm_, kparm_, lookup, nullptr, &solver_));
#ifndef NDEBUG
  constexpr bool debug = true;
#else
  constexpr bool debug = false;
#endif
  if (debug) check_same_weights();
}

void one_slack_trainer::check_same_weights() {
  // Every process solves the same QP on the same constraints and must come
  // to the same bits; a difference would mean a sum that depends on the
  // split after all.
  if (!distributed()) return;
  uint64_t hash = 1469598103934665603u;
  for (double w : current()->linear_weights) {
    uint64_t bits = 0;
    std::memcpy(&bits, &w, sizeof bits);
    hash = (hash ^ bits) * 1099511628211u;
  }
  const auto h = static_cast<int64_t>(hash >> 1);
  if (max_over_processes(h) != -max_over_processes(-h))
    fail(1, "ERROR: The processes disagree on the weight vector after a QP (iteration %d)!\n", iterations_);
}

void one_slack_trainer::initialise() {
  const double start = get_runtime();
  n_ = ranking_total(sample_);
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
  line_search_ = sparm_->line_search != 0;
  if (line_search_ && (!linear() || sparm_->loss_type != 2 || alg_ == 4))
    refuse("ERROR: --line-search 1 applies to the linear kernel with margin rescaling and -w 2 or 3 only!");
  if (distributed()) {
    // Only the linear passes sum the rankings of several processes.
    if (!linear() || sparm_->loss_type == 1)
      refuse("ERROR: Training on several processes needs the linear kernel (-t 0) and margin rescaling (-o 2)!\n");
    if (alg_ == 4 && batch_ < n_)
      refuse("ERROR: Training on several processes refreshes the whole constraint cache (-b 100)!\n");
    // The search's hinge sums along a segment are those of one process's
    // rankings (struct/joint_pass.h).
    if (line_search_) refuse("ERROR: --line-search 1 runs on one process only!\n");
  }
  if (threaded) pass_.emplace(sample_, size_psi_);
  else
    psi_cache_ = linear() ? build_linear_psi_cache(sample_, sm_, sparm_)
                          : build_psi_cache(sample_, sm_, sparm_, kparm_, psi_sum::sorting);
  if (!linear() && alg_ == 3 && sparm_->loss_type == 2 && document_kernel::applies(sample_)) {
    documents_.emplace(sample_, kparm_, static_cast<long>(lparm_->kernel_cache_mb) * 1024 * 1024);
    const auto docs = static_cast<std::size_t>(documents_->documents());
    beta_.assign(docs, 0.0);
    model_scores_.assign(docs, 0.0);
    document_scores_.assign(docs, 0.0);
    candidate_coefficients_.assign(docs, 0.0);
    product_.assign(docs, 0.0);
  }
  if (line_search_) {
    const auto docs = static_cast<std::size_t>(pass_->document_count());
    best_scores_.assign(docs, 0.0);
    qp_scores_.assign(docs, 0.0);
    step_.assign(docs, 0.0);
  }

  if (alg_ == 4) {
    cache_ = create_constraint_cache(sample_, sparm_, sm_);
    if (linear()) cache_sum_.emplace(joint_scales(sample_, size_psi_));
    // The first ranking of all whose loss against itself is not 0.
    int64_t first_bad = n_;
    for (int i = 0; i < sample_.count; ++i) {
      const label& y = sample_.examples[static_cast<std::size_t>(i)].y;
      if (loss(y, y, sparm_) != 0) {
        first_bad = sample_.first + i;
        break;
      }
    }
    first_bad = -max_over_processes(-first_bad);
    if (first_bad < n_) {
      const int i = static_cast<int>(first_bad);
      fail(1,
           "ERROR: Loss function returns non-zero value loss(y_%d,y_%d)\n"
           "       W4 algorithm assumes that loss(y_i,y_i)=0 for all i.\n",
           i, i);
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
      const document* lhs = cset_.left_sides[static_cast<std::size_t>(j)].get();
      const double xi =
          cset_.right_sides[static_cast<std::size_t>(j)] - (documents_ ? model_value(lhs) : classify_example(current(), lhs));
      return std::max(0.0, xi);
    }
  }
  return 0.0;
}

void one_slack_trainer::refresh_model_scores() {
  std::fill(beta_.begin(), beta_.end(), 0.0);
  const model* m = current();
  for (long i = 1; i < m->sv_count; ++i) {
    const double a = m->alphas[static_cast<std::size_t>(i)];
    const auto slot = static_cast<std::size_t>(m->support_vectors[static_cast<std::size_t>(i)]->gram_index);
    const std::vector<double>& c = coefficients_by_slot_[slot];
    for (std::size_t d = 0; d < beta_.size(); ++d) beta_[d] += a * c[d];
  }
  documents_->multiply(beta_.data(), model_scores_.data());
}

double one_slack_trainer::model_value(const document* constraint) const {
  const std::vector<double>& c = coefficients_by_slot_[static_cast<std::size_t>(constraint->gram_index)];
  double sum = 0.0;
  for (std::size_t d = 0; d < c.size(); ++d) sum += c[d] * model_scores_[d];
  return sum - sm_->inner_model->threshold;
}

void one_slack_trainer::document_pass() {
  const bool timed = struct_verbosity >= 2;
  double start = timed ? get_runtime() : 0.0;
  const double threshold = current()->threshold;
  for (std::size_t d = 0; d < document_scores_.size(); ++d)
    document_scores_[d] = documents_->factor(static_cast<long>(d)) * model_scores_[d] - threshold;
  std::fill(candidate_coefficients_.begin(), candidate_coefficients_.end(), 0.0);
  if (timed) t_.argmax += elapsed_since(start);
  long progress = 0;
  right_side_ = 0;
  svector_list joint;
  const double scale = 1.0 / n_;
  for (int i = 0; i < n_; ++i) {
    if (struct_verbosity >= 1 && !measuring_) print_percent_progress(&progress, n_, 10, ".");
    const struct_example& ex = sample_.examples[static_cast<std::size_t>(i)];
    const long first = documents_->first_document(i);
    if (timed) start = get_runtime();
    if (!measuring_) ++argmax_count_;
    label ybar = most_violated_from_scores(ex.x, ex.y, document_scores_.data() + first, sparm_);
    if (struct_verbosity >= 3 && !measuring_) trace_violation(ex.x, ex.y, ybar, sm_, sparm_);
    for (int k = 0; k < ex.x.doc_count; ++k)
      candidate_coefficients_[static_cast<std::size_t>(first + k)] +=
          scale * ex.y.factors[static_cast<std::size_t>(k)] - scale * ybar.factors[static_cast<std::size_t>(k)];
    if (timed) t_.argmax += elapsed_since(start);
    if (timed) start = get_runtime();
    svector_list difference;
    double rhs = 0;
    difference_for_label(&difference, &rhs, ex, std::move(ybar), psi_cache_[static_cast<std::size_t>(i)].get(), n_,
                         sm_, sparm_);
    if (timed) t_.psi += elapsed_since(start);
    append_svector_list(difference.get(), std::move(joint));
    joint = std::move(difference);
    right_side_ += rhs;
  }
  candidate_ = std::move(joint);
  double value = 0.0;
  for (std::size_t d = 0; d < candidate_coefficients_.size(); ++d) value += candidate_coefficients_[d] * model_scores_[d];
  violation_ = right_side_ - (value - threshold);
}

void one_slack_trainer::full_pass() {
  if (documents_) {
    cached_ = false;
    selected_ = n_;
    document_pass();
    return;
  }
  cached_ = false;
  selected_ = n_;
  const bool timed = struct_verbosity >= 2;
  if (pass_) {
    const double start = timed ? get_runtime() : 0.0;
    // With the argmax trace (one thread) the pass prints its dots between
    // the trace lines, as a one-by-one pass does; otherwise the dots follow
    // the pass.
    long progress = 0;
    const bool traced = struct_verbosity >= 3;
    candidate_ = pass_->run(sm_, sparm_, &right_side_, &argmax_count_, traced ? &progress : nullptr);
    if (timed) t_.argmax += elapsed_since(start);
    if (struct_verbosity >= 1 && !traced) print_all_percent_progress(n_, 10, ".");
  } else {
    if (linear()) clear_nvector(dense_.data(), size_psi_);
    long progress = 0;
    right_side_ = 0;
    svector_list joint;
    for (int i = 0; i < n_; ++i) {
      if (struct_verbosity >= 1 && !measuring_) print_percent_progress(&progress, n_, 10, ".");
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

// A cutting-plane step moves to the minimum of the planes found so far, which
// can be far worse than an earlier point; on a large feature space the
// planes approximate the objective slowly and the plain iteration zigzags for
// a hundred iterations and more. This variant keeps the best point w_b, moves
// it to the minimum of the true objective on the segment towards the QP
// solution w_c, and takes the next plane at w_b + mu (w_c - w_b): a plane
// close to the best point, which is where the optimum is sought. The
// documents' scores are linear in w, so the whole search is on the scores of
// w_b and w_c, without a further pass over the words. It stops once the
// objective at w_b is within C eps of the working set's minimum.
double one_slack_trainer::objective_along(double t, double* slope, double* risk) {
  const double c = sparm_->tradeoff_c;
  double risk_slope = 0;
  const double r = pass_->violation_on_segment(t, &risk_slope);
  if (risk) *risk = r;
  *slope = base_dot_ + t * step_norm_ + c * risk_slope;
  return 0.5 * base_norm_ + t * base_dot_ + 0.5 * t * t * step_norm_ + c * r;
}

double one_slack_trainer::search_and_cut(double slack) {
  constexpr double mu = 0.1;
  constexpr int bisections = 30;
  cached_ = false;
  selected_ = n_;
  const bool timed = struct_verbosity >= 2;
  const double start = timed ? get_runtime() : 0.0;
  const model* m = current();
  const std::size_t features = std::min(m->linear_weights.size(), static_cast<std::size_t>(size_psi_) + 1);
  const double* wc = m->linear_weights.data();
  pass_->score(m, qp_scores_.data());
  const std::size_t docs = qp_scores_.size();
  double qp_norm = 0;
  for (std::size_t f = 0; f < features; ++f) qp_norm += wc[f] * wc[f];

  double t = 1;
  if (!have_best_) {
    best_w_.assign(static_cast<std::size_t>(size_psi_) + 1, 0.0);
    std::copy(wc, wc + features, best_w_.begin());
    best_scores_ = qp_scores_;
    std::fill(step_.begin(), step_.end(), 0.0);
    base_norm_ = qp_norm;
    base_dot_ = step_norm_ = 0;
    have_best_ = true;
  } else {
    base_norm_ = base_dot_ = step_norm_ = 0;
    for (std::size_t f = 0; f < features; ++f) {
      const double b = best_w_[f], d = wc[f] - b;
      base_norm_ += b * b;
      base_dot_ += b * d;
      step_norm_ += d * d;
    }
    for (std::size_t f = features; f < best_w_.size(); ++f) {
      const double b = best_w_[f];
      base_norm_ += b * b;
      base_dot_ -= b * b;
      step_norm_ += b * b;
    }
    for (std::size_t d = 0; d < docs; ++d) step_[d] = qp_scores_[d] - best_scores_[d];
    // The objective is convex along the segment: bisect on its slope. Its
    // risk part only grows in slope, so the slope rises at least at the
    // rate of the quadratic part; that bounds the zero from both sides of
    // the bracket, and the bisection probes the middle of those bounds.
    double lo = 0, hi = 1, slope_lo = 0, slope_hi = 0;
    pass_->set_segment(best_scores_.data(), step_.data(), lo, hi);
    (void)objective_along(lo, &slope_lo);
    (void)objective_along(hi, &slope_hi);
    if (slope_lo >= 0) {
      t = 0;
    } else {
      while (slope_hi < 0 && hi < 1024) {
        lo = hi;
        slope_lo = slope_hi;
        hi *= 2;
        pass_->set_segment(best_scores_.data(), step_.data(), lo, hi);
        (void)objective_along(hi, &slope_hi);
      }
      t = hi;
      if (slope_hi >= 0) {
        for (int k = 0; k < bisections; ++k) {
          double low = lo, high = hi;
          if (step_norm_ > 0) {
            low = std::max(low, hi - slope_hi / step_norm_);
            high = std::min(high, lo - slope_lo / step_norm_);
          }
          t = 0.5 * (low + high);
          if (high - low <= 1e-9 * high) break;
          double slope = 0;
          (void)objective_along(t, &slope);
          if (slope < 0) {
            lo = t;
            slope_lo = slope;
          } else {
            hi = t;
            slope_hi = slope;
          }
          pass_->narrow(lo, hi);
        }
      }
    }
    for (std::size_t f = 0; f < features; ++f) best_w_[f] += t * (wc[f] - best_w_[f]);
    for (std::size_t f = features; f < best_w_.size(); ++f) best_w_[f] -= t * best_w_[f];
    for (std::size_t d = 0; d < docs; ++d) best_scores_[d] += t * step_[d];
    base_norm_ = 0;
    for (double b : best_w_) base_norm_ += b * b;
    base_dot_ = step_norm_ = 0;
  }
  std::fill(step_.begin(), step_.end(), 0.0);
  pass_->set_segment(best_scores_.data(), step_.data(), 0, 0);
  double slope = 0;
  best_value_ = objective_along(0, &slope, &best_violation_);

  // The next plane: at w_b + mu (w_c - w_b), or at w_c when the search went
  // all the way there.
  const double towards = t >= 1 ? 1.0 : mu;
  for (std::size_t d = 0; d < docs; ++d) step_[d] = best_scores_[d] + towards * (qp_scores_[d] - best_scores_[d]);
  candidate_ = pass_->run_at(step_.data(), sm_, sparm_, &right_side_, &argmax_count_);
  violation_ = best_violation_;
  if (timed) t_.argmax += elapsed_since(start);
  if (struct_verbosity >= 1) print_all_percent_progress(n_, 10, ".");
  const double c = sparm_->tradeoff_c;
  return std::max(0.0, (best_value_ - 0.5 * qp_norm) / c - slack);
}

bool one_slack_trainer::measures_primal() const {
  if (line_search_) return false;
  // Under a kernel |w|^2 comes from the documents' scores or from the
  // constraints' Gram matrix; without either (-w 2) it would cost a kernel
  // product of every pair of support vectors, each a sum over all rankings.
  // -w 4 measures the models of its full refreshes (its cache then holds
  // every ranking's most violated constraint), and the last one with a
  // linear pass it sets up only then.
  if (linear()) return pass_.has_value() || alg_ == 4;
  return documents_.has_value() || gram_ != nullptr;
}

double one_slack_trainer::note_primal() {
  const model* m = current();
  double length = 0;
  if (linear()) {
    length = model_length_n(m);
  } else {
    double square = 0;
    if (documents_) {
      for (std::size_t d = 0; d < beta_.size(); ++d) square += beta_[d] * model_scores_[d];
    } else {
      for (long i = 1; i < m->sv_count; ++i) {
        const int gi = m->support_vectors[static_cast<std::size_t>(i)]->gram_index;
        double row = 0;
        for (long j = 1; j < m->sv_count; ++j)
          row += m->alphas[static_cast<std::size_t>(j)] * (*gram_)(gi, m->support_vectors[static_cast<std::size_t>(j)]->gram_index);
        square += m->alphas[static_cast<std::size_t>(i)] * row;
      }
    }
    length = std::sqrt(std::max(0.0, square));
  }
  const double primal = 0.5 * length * length + sparm_->tradeoff_c * violation_;
  if (primal < lowest_primal_) {
    lowest_primal_ = primal;
    lowest_violation_ = violation_;
    lowest_length_ = length;
    if (linear()) {
      lowest_w_.assign(m->linear_weights.begin(), m->linear_weights.end());
    } else {
      // The model's documents are all in the working set: none retired
      // before is needed any more.
      lowest_model_ = borrowing_copy(m);
      retired_.clear();
    }
  }
  return primal;
}

void one_slack_trainer::keep_best_at_stop() {
  // Under a kernel that is not positive semi-definite the objective has no
  // minimum, and the lowest one measured tells nothing of the model.
  if (!measures_primal() || !(lowest_primal_ < HUGE_VAL) || current()->indefinite) return;
  // The last QP's model has not been through a pass yet: one more tells its
  // primal objective. It is no search for a constraint, so it is not counted
  // as one.
  if (linear()) {
    if (!pass_) pass_.emplace(sample_, size_psi_);
    long evaluations = 0;
    double right_side = 0;
    svector_list joint = pass_->run(sm_, sparm_, &right_side, &evaluations, nullptr);
    violation_ = violation_of(joint.get(), right_side);
  } else {
    measuring_ = true;
    if (documents_) refresh_model_scores();
    const double right_side = right_side_;
    full_pass();
    free_svector(std::move(candidate_));
    right_side_ = right_side;
    measuring_ = false;
  }
  const double last = note_primal();
  if (!(lowest_primal_ < last)) return;
  kept_lowest_ = true;
  violation_ = lowest_violation_;
  trace_printf("         The last model is not the best one found: ending with the one of the lowest\n");
  trace_printf("         primal objective (pval=%.8g against %.8g).\n", lowest_primal_, last);
}

std::unique_ptr<model> one_slack_trainer::best_model() const {
  return linear_model_of(sm_->inner_model.get(), best_w_);
}

void one_slack_trainer::most_violated(int i, svector_list* difference, double* rhs) {
  const auto k = static_cast<std::size_t>(i);
  long uncounted = 0;
  find_most_violated_constraint(difference, rhs, sample_.examples[k], psi_cache_[k].get(), n_, sm_, sparm_,
                                &t_.argmax, &t_.psi, measuring_ ? &uncounted : &argmax_count_);
}

void one_slack_trainer::cache_step(double slack) {
  const bool timed = struct_verbosity >= 2;
  double start = timed ? get_runtime() : 0.0;
  // -v 3 traces the update ranking by ranking.
  const auto update = [&] { update_constraint_cache_for_model(cache_.get(), current()); };
  if (struct_verbosity >= 3) gathered_trace(update);
  else update();
  if (timed) t_.cache_update += elapsed_since(start);
  joint_sum* dense = cache_sum_ ? &*cache_sum_ : nullptr;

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

  exact_sum estimated;
  v = compute_violation_of_constraint_in_cache(cache_.get(), 0);
  // On several processes every one refreshes all its rankings (a partial
  // refresh is refused there), its progress counted from its first ranking's
  // position, and the traces follow in file order.
  const int held = sample_.count;
  const int batch = batch_ >= n_ ? held : batch_;
  long progress = sample_.first;
  int j = 0;
  const auto refresh = [&] {
    while (j < batch || (j < held && v - slack < eps_)) {
      if (struct_verbosity >= 1) print_percent_progress(&progress, n_, 10, ".");
      refresh_position_ %= held;
      const int i = order_.empty() ? refresh_position_ : order_[static_cast<std::size_t>(refresh_position_)];
      svector_list difference;
      double rhs = 0;
      most_violated(i, &difference, &rhs);
      if (timed) start = get_runtime();
      v += add_constraint_to_constraint_cache(cache_.get(), current(), i, std::move(difference), rhs,
                                              0.0001 * eps_ / n_, sparm_->constraint_cache_size, &t_.sum);
      if (timed) t_.cache_add += elapsed_since(start);
      estimated.add(cache_->lists[static_cast<std::size_t>(i)]->violation);
      ++j;
      ++refresh_position_;
    }
  };
  if (struct_verbosity >= 1) gathered_trace(refresh);
  else refresh();
  j = static_cast<int>(sum_over_processes(j));
  sum_over_processes(&estimated);
  cached_ = j < n_;
  if (timed) start = get_runtime();
  double threshold = cached_ ? eps_estimate_ / 2 : 0;
  // A partial refresh stops only once the fronts hold a violation; when the
  // estimate's threshold leaves out every front, the candidate is built from
  // all violated fronts rather than from none: an empty candidate would be
  // skipped, and the iteration would have changed nothing.
  if (cached_ && count_selected_in_cache(cache_.get(), threshold) == 0) threshold = 0;
  selected_ = count_selected_in_cache(cache_.get(), threshold);
  violation_ = find_most_violated_joint_constraint_in_cache(cache_.get(), threshold, dense, &candidate_,
                                                           &right_side_);
  if (timed) t_.cache_const += elapsed_since(start);

  if (j == 0) return;  // nothing visited, nothing to extrapolate from
  const double share = static_cast<double>(j) / static_cast<double>(n_);
  const double reachable = static_cast<double>(n_) / static_cast<double>(j) * estimated.value() - slack;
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
    if (documents_) {
      documents_->multiply(candidate_coefficients_.data(), product_.data());
      const auto dot = [this](const std::vector<double>& c) {
        double sum = 0.0;
        for (std::size_t d = 0; d < c.size(); ++d) sum += c[d] * product_[d];
        return sum;
      };
      gram_ = update_kernel_matrix(std::move(gram_), cset_.count - 1, &cset_,
                                   [&](const document* fresh, const document* other) {
                                     return dot(other == fresh ? candidate_coefficients_
                                                               : coefficients_by_slot_[static_cast<std::size_t>(
                                                                     other->gram_index)]);
                                   });
      const auto slot = static_cast<std::size_t>(cset_.left_sides.back()->gram_index);
      if (coefficients_by_slot_.size() <= slot) coefficients_by_slot_.resize(slot + 1);
      coefficients_by_slot_[slot] = candidate_coefficients_;
    } else {
      gram_ = update_kernel_matrix(std::move(gram_), cset_.count - 1, &cset_, kparm_);
    }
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
  missed_qps_ = current()->max_diff > tolerance_asked_ ? missed_qps_ + 1 : 0;

  if (struct_verbosity >= 3) {
    trace_printf("Reducing working set...");
    trace_flush();
  }
  remove_inactive_constraints(&cset_, &alpha_, opt_count_, &last_active_, 50,
                              lowest_model_ ? &retired_ : nullptr);
  if (struct_verbosity >= 3) trace_printf("done. ");
}

void one_slack_trainer::note_closing_rate(double dual) {
  if (span_start_ == 0) {
    span_start_ = passes_;
    span_dual_ = dual;
    return;
  }
  const int span = passes_ - span_start_;
  if (span < stale_iteration_limit) return;
  const double rise = dual - span_dual_;
  const double needed = lowest_primal_ - dual - 1.5 * sparm_->tradeoff_c * eps_;
  span_start_ = passes_;
  span_dual_ = dual;
  if (!(needed > 0)) return;
  // A whole span in which the dual objective did not rise at all made no
  // progress, whatever its candidates were: under -w 4 every iteration may
  // take a cached constraint (which the count of stale fresh iterations
  // does not see) whose violation no QP at this scale can reduce.
  if (!(rise > 0)) {
    flat_span_ = span;
    return;
  }
  // The rate is that of the last span only, and a rise can quicken: the
  // run is given up only when even ten times its budget would not do.
  const double more = needed / rise * span;
  if (more > 10.0 * static_cast<double>(sparm_->iteration_limit - passes_)) {
    projected_ = more;
    span_rise_ = rise;
    span_length_ = span;
  }
}

bool one_slack_trainer::must_stop(double ceps) {
  if (current()->indefinite) {
    trace_printf("\nWARNING: The kernel is not positive semi-definite on these constraints (the QP is\n");
    trace_printf("         not convex). Stopping with the model found so far (CEps=%.8g, epsilon=%g).\n", ceps, eps_);
    return true;
  }
  if (current()->out_of_range) {
    out_of_range_warning(sparm_->tradeoff_c, ceps, eps_);
    return true;
  }
  // With support vectors a QP that misses its tolerance still moves the
  // model; the stop on a precision that no longer improves covers those.
  if (missed_qps_ >= missed_qp_limit && current()->sv_count <= 1) {
    trace_printf("\nWARNING: The last %d QPs ended short of their precision with no support vector: the\n",
                missed_qps_);
    trace_printf("         scale of C (%g) or of the data is out of the range double arithmetic resolves.\n",
                sparm_->tradeoff_c);
    trace_printf("         Stopping with the model found so far.\n");
    return true;
  }
  if (stale_ >= stale_iteration_limit || flat_span_ > 0) {
    trace_printf("\nWARNING: No progress in the last %d iterations: the precision reached is CEps=%.8g,\n",
                stale_ >= stale_iteration_limit ? stale_ : flat_span_, best_ceps_);
    trace_printf("         short of epsilon=%g (below what double arithmetic resolves at this scale, or\n", eps_);
    trace_printf("         QPs the optimizer cannot solve to their tolerance: QPEps=%.8g). Stopping with\n",
                current()->max_diff);
    trace_printf("         the model found so far.\n");
    return true;
  }
  if (projected_ > 0) {
    trace_printf("\nWARNING: In the last %d iterations the dual objective rose by %.8g to %.8g, against\n",
                span_length_, span_rise_, span_dual_);
    trace_printf("         the lowest primal objective of %.8g: at that rate the gap takes about %.2g\n",
                lowest_primal_, projected_);
    trace_printf("         more iterations to close to 1.5*C*epsilon, far beyond --max-iterations (%d). At\n",
                sparm_->iteration_limit);
    trace_printf("         C=%g the cutting planes gain too little per iteration. Stopping with the model\n",
                sparm_->tradeoff_c);
    trace_printf("         found so far (CEps=%.8g, epsilon=%g).\n", ceps, eps_);
    return true;
  }
  if (passes_ >= sparm_->iteration_limit) {
    trace_printf("\nWARNING: Stopped after %d iterations (--max-iterations) at CEps=%.8g, epsilon=%g:\n", passes_,
                ceps, eps_);
    trace_printf("         stopping with the model found so far.\n");
    return true;
  }
  return false;
}

void one_slack_trainer::run() {
  initialise();
  double ceps = 0;
  bool again = true;
  while (again) {
    check_cancel();
    ++passes_;
    const double start = get_runtime();
    if (struct_verbosity >= 1) {
      ++iterations_;
      trace_printf("Iter %i: ", iterations_);
      trace_flush();
    }
    if (documents_) {
      const double scoring = struct_verbosity >= 2 ? get_runtime() : 0.0;
      refresh_model_scores();
      if (struct_verbosity >= 2) t_.argmax += elapsed_since(scoring);
    }
    const double slack = working_set_slack();
    if (line_search_) {
      ceps = search_and_cut(slack);
      if (ceps > eps_) add_and_resolve(ceps);
      else free_svector(std::move(candidate_));
      if (struct_verbosity >= 1)
        trace_printf("(NumConst=%d, SV=%ld, CEps=%.4f, QPEps=%.4f)\n", cset_.count, current()->sv_count - 1, ceps,
                    current()->max_diff);
      again = ceps > eps_ || finalize_iteration(ceps, 0, sample_, sm_, cset_, alpha_.data(), sparm_) != 0;
      if (!again && !final_precision_ && tolerance_asked_ > eps_ / 2 && current()->max_diff > eps_ / 2) {
        final_precision_ = true;
        solve(eps_ / 2, dual());
        ++opt_count_;
        stamp_activity(cset_, alpha_, &last_active_, opt_count_);
        again = true;
      }
      t_.total += elapsed_since(start);
      continue;
    }
    if (alg_ == 4) cache_step(slack);
    else full_pass();
    const double w_l = right_side_ - violation_;
    if (slack > right_side_ - w_l + 0.000001) {
      trace_printf("\nWARNING: Slack of most violated constraint is smaller than slack of working\n");
      trace_printf("         set! There is probably a bug in 'find_most_violated_constraint_*'.\n");
      trace_printf("slack=%f, newslack=%f\n", slack, right_side_ - w_l);
    }
    ceps = std::max(0.0, right_side_ - w_l - slack);
    if (!cached_ && measures_primal()) note_primal();
    const double dual_value = linear() ? dual_objective() : 0.0;
    if (!cached_) {
      // At a large C on logs with heavy-tailed propensities the precision
      // of the candidates rises again for thousands of iterations after an
      // early low while every QP still raises the dual objective by a
      // steady amount: such a run converges and is not stalled.
      const bool dual_rose = dual_value > stale_dual_ + 0.01 * std::fabs(stale_dual_);
      if (ceps < 0.99 * best_ceps_) {
        best_ceps_ = ceps;
        stale_ = 0;
        stale_dual_ = dual_value;
      } else if (dual_rose) {
        stale_ = 0;
        stale_dual_ = dual_value;
      } else {
        ++stale_;
      }
    }
    // -w 4 can go thousands of iterations on its cache alone.
    if (linear() && lowest_primal_ < HUGE_VAL) note_closing_rate(dual_value);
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
      const double qp_start = struct_verbosity >= 2 ? get_runtime() : 0.0;
      solve(eps_ / 2, dual());
      if (struct_verbosity >= 2) t_.qp += elapsed_since(qp_start);
      ++opt_count_;
      stamp_activity(cset_, alpha_, &last_active_, opt_count_);
      again = true;
    }
    if (again && must_stop(ceps)) {
      again = false;
      keep_best_at_stop();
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
    if (documents_) refresh_model_scores();
    double slack = 0, dual_sum = 0;
    for (int j = 0; j < cset_.count; ++j) {
      const auto uj = static_cast<std::size_t>(j);
      const document* lhs = cset_.left_sides[uj].get();
      slack = std::max(slack, cset_.right_sides[uj] - (documents_ ? model_value(lhs) : classify_example(m, lhs)));
      dual_sum += alpha_[uj] * cset_.right_sides[uj];
    }
    double length = 0;
    if (documents_) {
      double square = 0;
      for (std::size_t d = 0; d < beta_.size(); ++d) square += beta_[d] * model_scores_[d];
      length = std::sqrt(std::max(0.0, square));
    } else {
      length = linear() ? model_length_n(m) : model_length_s(m);
    }
    const double q = 0.5 * length * length;
    const double c = sparm_->tradeoff_c;
    // The line search returns its best point, not the QP's: the primal
    // figures are its own, the dual ones the working set's.
    // So does a run that ended with the best model a pass has seen.
    const double primal = line_search_ ? best_value_ : kept_lowest_ ? lowest_primal_ : q + c * violation_;
    trace_printf("Upper bound on duality gap: %.5f\n", line_search_ || kept_lowest_ ? primal - (dual_sum - q)
                                                                                 : (c * violation_ - dual_sum) + q + q);
    trace_printf("Dual objective value: dval=%.5f\n", dual_sum - q);
    trace_printf("Primal objective value: pval=%.5f\n", primal);
    trace_printf("Total number of constraints in final working set: %i (of %i)\n", cset_.count, total_added_);
    trace_printf("Number of iterations: %d\n", iterations_);
    trace_printf("Number of calls to 'find_most_violated_constraint': %ld\n",
                 static_cast<long>(sum_over_processes(argmax_count_)));
    trace_printf("Number of SV: %ld \n", m->sv_count - 1);
    trace_printf("Norm of weight vector: |w|=%.5f\n",
                 line_search_ ? std::sqrt(base_norm_) : kept_lowest_ ? lowest_length_ : length);
    trace_printf("Value of slack variable (on working set): xi=%.5f\n", slack);
    trace_printf("Value of slack variable (global): xi=%.5f\n", violation_);
    double longest = 0;
    if (documents_) {
      for (int j = 0; j < cset_.count; ++j) {
        const int g = cset_.left_sides[static_cast<std::size_t>(j)]->gram_index;
        const double l = std::sqrt((*gram_)(g, g));
        if (l > longest) longest = l;
      }
    } else {
      longest = length_of_longest_document_vector(cset_.left_sides, cset_.count, kparm_);
    }
    trace_printf("Norm of longest difference vector: ||Psi(x,y)-Psi(x,ybar)||=%.5f\n", longest);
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
  std::unique_ptr<model> chosen;
  if (kept_lowest_ && lowest_model_) {
    chosen = copy_model(lowest_model_.get());
  } else {
    if (kept_lowest_) best_w_ = std::move(lowest_w_);
    chosen = line_search_ || kept_lowest_ ? best_model() : copy_model(m);
  }
  lowest_model_.reset();
  std::unique_ptr<model> working = set_inner_model(sm_, std::move(chosen));
  print_struct_learning_stats(sample_, sm_, cset_, alpha_.data(), sparm_);
  kparm_->gram_matrix = nullptr;
}

}  // namespace

void svm_learn_struct_joint(const struct_sample& sample, struct_learning_parms* sparm, learning_parms* lparm,
                            kernel_parms* kparm, struct_model* sm, int alg_type) {
  one_slack_trainer(sample, sparm, lparm, kparm, sm, alg_type).run();
}

}  // namespace korvan
