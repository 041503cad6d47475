#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/dense.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/run_context.h"
#include "common/sparse_vector.h"
#include "optimizer/alpha_file.h"
#include "optimizer/loops.h"
#include "optimizer/shrinking.h"
#include "optimizer/subproblem.h"
#include "optimizer/svm_learn.h"

namespace korvan {

namespace {

// A document with one empty vector: the origin of the kernel's feature space.
std::unique_ptr<document> origin_document() {
  const word end{0, 0.0f};
  return create_example(-2, 0, 0, 0.0, create_svector(&end, "", 1.0));
}

double distance_from_origin(kernel_parms* kp, document* x, document* origin) {
  return std::sqrt(kernel(kp, x, x) - 2.0 * kernel(kp, x, origin) + kernel(kp, origin, origin));
}

// Everything one call owns besides the caller's records.
struct entry_arrays {
  std::vector<int32_t> signs;
  std::vector<double> rhs;
  std::vector<double> a;
  std::vector<double> scores;
  std::vector<int32_t> inconsistent;
};

void prepare_model(model* m, int32_t n, int32_t feature_count, const kernel_parms* kp) {
  const auto slots = static_cast<std::size_t>(n) + 2;
  m->support_vectors.clear();
  m->support_vectors.resize(slots);
  m->alphas.assign(slots, 0.0);
  m->doc_index.assign(slots, -1);
  m->bounded_count = 0;
  m->threshold = 0.0;
  m->linear_weights.clear();
  m->highest_feature = feature_count;
  m->training_doc_count = n;
  m->kernel = *kp;
  m->sv_count = 1;
  m->loo_error_est = m->loo_recall_est = m->loo_precision_est = -1.0;
  m->xialpha_error_est = m->xialpha_recall_est = m->xialpha_precision_est = -1.0;
  m->max_diff = 0.0;
  m->indefinite = false;
  m->out_of_range = false;
}

// The default bound 1/r² for a C given as 0, applied only where it
// is a number: with no documents, or all of them at the origin, it is not.
void apply_default_c(learning_parms* lp, double r) {
  if (lp->c_bound != 0.0) return;
  const double c = 1.0 / (r * r);
  if (!(std::isfinite(c) && c > 0.0)) return;
  lp->c_bound = c;
  if (verbosity >= 1) trace_printf("Setting default regularization parameter C=%.4f\n", lp->c_bound);
}

// The scores, the model and the values of a given starting point.
void set_starting_state(document** docs, int32_t n, int32_t feature_count, learning_parms* lp, kernel_parms* kp,
                        kernel_cache* cache, model* m, shrink_state* shrink, entry_arrays& w, double* alpha) {
  if (verbosity >= 1) {
    trace_printf("Computing starting state...");
    trace_flush();
  }
  const double* upper = lp->upper_bounds.data();
  for (int32_t i = 0; i < n; ++i) {
    double v = std::fabs(alpha[i]);
    if (std::isnan(v)) v = 0.0;  // no usable starting value
    if (v > upper[i]) v = upper[i];
    alpha[i] = v;
  }
  if (cache != nullptr && kp->kernel_type != LINEAR) {
    // The rows of the variables between their bounds are the first ones the
    // loop needs, then those at the upper bound.
    for (int32_t i = 0; i < n && kernel_cache_space_available(cache); ++i) {
      if (alpha[i] > 0 && alpha[i] < upper[i]) cache_kernel_row(cache, docs, i, kp);
    }
    for (int32_t i = 0; i < n && kernel_cache_space_available(cache); ++i) {
      if (alpha[i] == upper[i]) cache_kernel_row(cache, docs, i, kp);
    }
  }
  std::vector<int32_t> all(static_cast<std::size_t>(n) + 11);
  compute_index(shrink->active.data(), n, all.data());
  nvector weights;
  std::vector<double> row;
  if (kp->kernel_type == LINEAR) {
    int32_t highest = feature_count;
    for (int32_t i = 0; i < n; ++i) highest = std::max(highest, maxfeatnum_svector(docs[i]->vectors.get()));
    weights = create_nvector(highest);
  } else {
    row.assign(static_cast<std::size_t>(n), 0.0);
  }
  update_linear_component(docs, w.signs.data(), all.data(), alpha, w.a.data(), all.data(), kp, cache,
                          w.scores.data(), row.data(), weights.data());
  calculate_svm_model(docs, w.signs.data(), alpha, w.a.data(), lp, all.data(), m);
  std::copy(alpha, alpha + n, w.a.begin());
  if (verbosity >= 1) trace_printf("done.\n");
}

double percent(double part, double whole) { return whole > 0.0 ? 100.0 * part / whole : 0.0; }

// The run's summary, and the loss of the plain problem.
double print_summary(int32_t n, learning_parms* lp, model* m, const entry_arrays& w,
                     int32_t iterations, double maxdiff, double start, const time_profile& tp) {
  if (verbosity < 1) return 0.0;
  if (verbosity == 1) trace_printf("done. (%ld iterations)\n", static_cast<long>(iterations));
  trace_printf("Optimization finished (maxdiff=%.5f).\n", maxdiff);
  const double t = get_runtime() - start;
  if (verbosity == 1) {
    trace_printf("Runtime in cpu-seconds: %.2f\n", t / 100.0);
  } else {
    trace_printf(
        "Runtime in cpu-seconds: %.2f (%.2f%% for kernel/%.2f%% for optimizer/%.2f%% for final/%.2f%% for "
        "update/%.2f%% for model/%.2f%% for check/%.2f%% for select)\n",
        t / 100.0, percent(tp.kernel_time, t), percent(tp.optimizer_time, t), percent(tp.final_time, t),
        percent(tp.update_time, t), percent(tp.model_time, t), percent(tp.check_time, t),
        percent(tp.select_time, t));
  }
  double loss = 0.0;
  if (lp->skip_final_check) return loss;
  double norm_sq = 0.0;
  double dual_sum = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::size_t>(i);
    const double dist = (w.scores[s] - m->threshold) * w.signs[s];
    if (dist < w.rhs[s] - lp->kt_epsilon) loss += w.rhs[s] - dist;
    norm_sq += w.a[s] * w.signs[s] * w.scores[s];
    dual_sum += w.a[s] * w.rhs[s];
  }
  trace_printf("Dual objective value: dval=%.5f\n", dual_sum - 0.5 * norm_sq);
  trace_printf("Norm of weight vector: |w|=%.5f\n", std::sqrt(norm_sq));
  return loss;
}

struct slack_summary {
  double loss = 0.0;
  long with_alpha = 0;  // slack ids whose sum of a exceeds alpha_epsilon
};

// Per slack id, the slack and the sum of a.
slack_summary summarize_slacks(document** docs, int32_t n, const learning_parms* lp, model* m,
                               const entry_arrays& w) {
  int32_t max_sid = 0;
  for (int32_t i = 0; i < n; ++i) max_sid = std::max(max_sid, docs[i]->sid);
  std::vector<double> slack(static_cast<std::size_t>(max_sid) + 1, 0.0);
  std::vector<double> alphaslack(slack.size(), 0.0);
  for (int32_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::size_t>(i);
    const auto sid = static_cast<std::size_t>(docs[i]->sid);
    alphaslack[sid] += w.a[s];
    slack[sid] = std::max(slack[sid], w.signs[s] * w.rhs[s] - lp->tube_width - w.signs[s] * w.scores[s]);
  }
  slack_summary out;
  m->bounded_count = 0;
  for (std::size_t sid = 0; sid < slack.size(); ++sid) {
    if (alphaslack[sid] > lp->c_bound - lp->alpha_epsilon) ++m->bounded_count;
    if (alphaslack[sid] > lp->alpha_epsilon) ++out.with_alpha;
    out.loss += slack[sid];
  }
  return out;
}

// The counts, the loss and the lengths.
void print_statistics(document** docs, int32_t n, learning_parms* lp, kernel_parms* kp, model* m, double loss,
                      long with_alpha) {
  if (verbosity < 1) return;
  if (lp->skip_final_check) {
    trace_printf("Number of kernel evaluations: %ld\n", kernel_cache_statistic);
    return;
  }
  if (lp->shared_slack) {
    trace_printf("Number of SV: %ld\n", m->sv_count - 1);
    trace_printf("Number of non-zero slack variables: %ld (%ld slacks have non-zero alpha)\n", m->bounded_count,
                with_alpha);
  } else {
    long at_bound = 0;
    for (long k = 1; k < m->sv_count; ++k) {
      const int32_t d = m->support_vectors[static_cast<std::size_t>(k)]->docnum;
      if (std::fabs(m->alphas[static_cast<std::size_t>(k)]) >=
          lp->upper_bounds[static_cast<std::size_t>(d)] - lp->alpha_epsilon)
        ++at_bound;
    }
    trace_printf("Number of SV: %ld (including %ld at upper bound)\n", m->sv_count - 1, at_bound);
  }
  trace_printf("L1 loss: loss=%.5f\n", loss);
  (void)estimate_sphere(m);  // not printed, but its kernel evaluations count
  double longest = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double length = std::sqrt(kernel(kp, docs[i], docs[i]));
    if (length > longest) longest = length;
  }
  trace_printf("Norm of longest example vector: |x|=%.5f\n", longest);
  trace_printf("Number of kernel evaluations: %ld\n", kernel_cache_statistic);
}

}  // namespace

double estimate_r_delta_average(document** documents, int32_t n, kernel_parms* kp) {
  auto origin = origin_document();
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += distance_from_origin(kp, documents[i], origin.get());
  return sum / n;
}

double estimate_sphere(model* m) {
  auto origin = origin_document();
  double r = 0.0;
  for (long k = 1; k < m->sv_count; ++k) {
    const double d = distance_from_origin(&m->kernel, m->support_vectors[static_cast<std::size_t>(k)].get(), origin.get());
    if (d > r) r = d;
  }
  return r;
}

optimizer_outcome svm_learn_optimization(document** documents, const double* rhs, int32_t n,
                                         int32_t feature_count, const learning_parms& request,
                                         const kernel_parms& kernel, kernel_cache* cache, model* m, double* alpha,
                                         qp_solver_state* solver_state) {
  // The call's own working copy: the loops adjust the tolerances, the bounds
  // and the use of the threshold as they go, and the solver its subproblem
  // size; the caller's records are only read.
  learning_parms working = request;
  kernel_parms working_kernel = kernel;
  learning_parms* lp = &working;
  kernel_parms* kp = &working_kernel;
  // A call without a state of its training's starts the solver afresh.
  qp_solver_state fresh;
  qp_solver_state* solver = solver_state ? solver_state : &fresh;
  const double start = get_runtime();
  kernel_cache_statistic = 0;
  lp->feature_count = feature_count;
  if (lp->new_vars_in_qp < 2 || lp->new_vars_in_qp > lp->max_qp_size) lp->new_vars_in_qp = lp->max_qp_size;
  if (n < 0) n = 0;

  time_profile tp{};
  shrink_state shrink;
  init_shrink_state(&shrink, n, default_snapshot_capacity);

  const auto count = static_cast<std::size_t>(n);
  entry_arrays w;
  w.signs.assign(count, 1);
  w.rhs.assign(rhs, rhs + count);
  w.a.assign(count, 0.0);
  w.scores.assign(count, 0.0);
  w.inconsistent.assign(count, 0);
  lp->upper_bounds.assign(count, 0.0);

  prepare_model(m, n, feature_count, kp);
  apply_default_c(lp, estimate_r_delta_average(documents, n, kp));
  // The tolerance below which a dual value counts as 0 is absolute; with a
  // bound C near it every variable would count as 0 and at its bound at
  // once, the problem would look solved at 0, and the caller would add the
  // same constraint forever. Kept a small share of the smallest bound.
  double smallest_bound = lp->c_bound * lp->cost_ratio;
  for (int32_t i = 0; i < n; ++i) {
    const double bound = lp->c_bound * lp->cost_ratio * documents[i]->cost;
    if (bound > 0) smallest_bound = std::min(smallest_bound, bound);
  }
  if (smallest_bound > 0 && lp->alpha_epsilon > 1e-4 * smallest_bound) lp->alpha_epsilon = 1e-4 * smallest_bound;
  lp->use_threshold = 0;
  lp->tube_width = 0.0;

  for (int32_t i = 0; i < n; ++i) {
    documents[i]->docnum = i;
    lp->upper_bounds[static_cast<std::size_t>(i)] = (lp->c_bound * lp->cost_ratio) * documents[i]->cost;
  }
  if (lp->shared_slack) {
    for (int32_t i = 0; i < n; ++i) {
      // A slack id indexes the sums of each set, so it must be positive.
      if (documents[i]->sid <= 0) {
        fail_perror("Error: Missing shared slacks definitions in some of the examples.", EINVAL);
      }
    }
  }
  if (alpha != nullptr) set_starting_state(documents, n, feature_count, lp, kp, cache, m, &shrink, w, alpha);
  if (lp->remove_inconsistent) {
    lp->remove_inconsistent = 0;
    trace_printf("'remove inconsistent' not available in this mode. Switching option off!");
    trace_flush();
  }
  if (verbosity == 1) {
    trace_printf("Optimizing");
    trace_flush();
  }

  double maxdiff = 0.0;
  const int32_t iterations =
      lp->shared_slack
          ? optimize_to_convergence_sharedslack(documents, w.signs.data(), n, feature_count, lp, kp, cache, &shrink, m,
                                                w.a.data(), w.scores.data(), w.rhs.data(), &tp, &maxdiff, solver)
          : optimize_to_convergence(documents, w.signs.data(), n, feature_count, lp, kp, cache, &shrink, m,
                                    w.inconsistent.data(), w.a.data(), w.scores.data(), w.rhs.data(), &tp, &maxdiff,
                                    -1, 1, solver);

  double loss = print_summary(n, lp, m, w, iterations, maxdiff, start, tp);
  long with_alpha = 0;
  if (lp->shared_slack) {
    const slack_summary slacks = summarize_slacks(documents, n, lp, m, w);
    loss = slacks.loss;
    with_alpha = slacks.with_alpha;
  }
  print_statistics(documents, n, lp, kp, m, loss, with_alpha);

  if (alpha != nullptr) std::copy(w.a.begin(), w.a.end(), alpha);
  if (!lp->alpha_file.empty()) write_alpha_file(lp->alpha_file, w.a.data(), w.signs.data(), n);

  shrink_state_cleanup(&shrink);
  return optimizer_outcome{lp->c_bound, lp->kt_epsilon, lp->max_qp_size, lp->new_vars_in_qp};
}

}  // namespace korvan
