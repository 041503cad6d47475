#include "optimizer/subproblem.h"

#include <cmath>
#include <cstdio>

#include "common/fatal.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/run_context.h"
#include "common/sparse_arith.h"

namespace korvan {

int32_t compute_index(const int32_t* flags, int32_t n, int32_t* list) {
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (flags[i]) list[count++] = i;
  }
  for (int32_t k = 0; k < 4; ++k) list[count + k] = -1;
  return count;
}

void clear_index(int32_t* list) { list[0] = -1; }

void add_to_index(int32_t* list, int32_t v) {
  int32_t i = 0;
  while (list[i] >= 0) ++i;
  list[i] = v;
  list[i + 1] = -1;
}

int32_t index_length(const int32_t* list) {
  int32_t i = 0;
  while (list[i] >= 0) ++i;
  return i;
}

void non_finite_value(const char* where) {
  fail(1,
       "\nError: %s is not a finite number; the kernel overflows or the data hold "
       "values out of range, so no solution can be found.\n",
       where);
}

void add_document_ns(double* vec, const document* doc, double x) {
  for (const svector* f = doc->vectors.get(); f; f = f->next.get()) add_vector_ns(vec, f, f->factor * x);
}

void clear_document_ns(double* vec, const document* doc) {
  // Setting the entries (rather than multiplying them by 0) also clears a
  // value that is not a number.
  for (const svector* f = doc->vectors.get(); f; f = f->next.get()) {
    for (const word* w = f->words.get(); w->featnum; ++w) vec[w->featnum] = 0.0;
  }
}

void accumulate_document_ns(double* sum, const double* vec, const document* doc) {
  for (const svector* f = doc->vectors.get(); f; f = f->next.get()) *sum += sprod_ns(vec, f) * f->factor;
}

bool pair_values::prepare(document** docs, int32_t n, const kernel_parms* kp, const learning_parms* lp) {
  n_ = 0;
  values_.clear();
  if (kp->kernel_type != LINEAR || n <= 1) return false;
  const double bytes = static_cast<double>(n) * static_cast<double>(n) * sizeof(double);
  if (bytes > static_cast<double>(lp->kernel_cache_mb) * 1024.0 * 1024.0) return false;
  for (int32_t i = 0; i < n; ++i) {
    const svector* v = docs[i]->vectors.get();
    if (v == nullptr || v->next) return false;
  }
  values_.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), std::nan(""));
  n_ = n;
  return true;
}

double pair_values::value(const kernel_parms* kp, document** docs, int32_t i, int32_t j) {
  double& v = values_[static_cast<std::size_t>(i) * static_cast<std::size_t>(n_) + static_cast<std::size_t>(j)];
  if (std::isnan(v)) {
    // Not a number only until filled: a kernel value that is not one ends
    // the run where the subproblem is built.
    v = kernel(kp, docs[i], docs[j]);
    values_[static_cast<std::size_t>(j) * static_cast<std::size_t>(n_) + static_cast<std::size_t>(i)] = v;
  } else if (docs[i]->vectors->kernel_tag == docs[j]->vectors->kernel_tag) {
    count_kernel_evaluations(1);
  }
  return v;
}

void compute_matrices_for_optimization(document** docs, const int32_t* signs, const int32_t* excluded,
                                       double eq_target, const int32_t* chosen,
                                       const int32_t* working_set, const model* m, const double* a,
                                       const double* scores, const double* rhs, int32_t q,
                                       const learning_parms* lp, kernel_parms* kp, qp_problem* qp,
                                       pair_values* pairs) {
  if (verbosity >= 3) {
    trace_printf("Computing qp-matrices (type %ld kernel [degree %ld, rbf_gamma %f, coef_lin %f, coef_const %f])...",
                static_cast<long>(kp->kernel_type), static_cast<long>(kp->degree), kp->rbf_gamma, kp->coef_lin,
                kp->coef_const);
    trace_flush();
  }
  qp->size = q;
  qp->eq_count = lp->use_threshold ? 1 : 0;
  // The equality keeps the sum over the set at its target: the support
  // vectors outside the working set (and outside the excluded ones) are fixed.
  double eq = -eq_target;
  for (long s = 1; s < m->sv_count; ++s) {
    const int32_t d = m->support_vectors[static_cast<std::size_t>(s)]->docnum;
    if (chosen[d] == 0 && excluded[d] == 0) eq += m->alphas[static_cast<std::size_t>(s)];
  }
  qp->eq_const[0] = eq;

  const double t = lp->tube_width;
  const double* upper = lp->upper_bounds.data();
  double* linear = qp->linear;
  double* hessian = qp->hessian;
  const auto stride = static_cast<std::size_t>(q);
  const bool cached = pairs != nullptr && pairs->in_use();
  const auto pair = [&](int32_t i, int32_t j) { return cached ? pairs->value(kp, docs, i, j) : kernel(kp, docs[i], docs[j]); };
  for (int32_t p = 0; p < q; ++p) linear[p] = scores[working_set[p]];
  for (int32_t p = 0; p < q; ++p) {
    const int32_t kp_ = working_set[p];
    const auto row = static_cast<std::size_t>(p) * stride;
    qp->eq_coef[p] = signs[kp_];
    qp->lower[p] = 0.0;
    qp->upper[p] = upper[kp_];
    double value = pair(kp_, kp_);
    if (!std::isfinite(value)) non_finite_value("A kernel value");
    linear[p] -= signs[kp_] * a[kp_] * value;
    hessian[row + static_cast<std::size_t>(p)] = value;
    for (int32_t r = p + 1; r < q; ++r) {
      const int32_t kr = working_set[r];
      value = pair(kp_, kr);
      if (!std::isfinite(value)) non_finite_value("A kernel value");
      linear[p] -= a[kr] * value * signs[kr];
      linear[r] -= a[kp_] * value * signs[kp_];
      const double h = signs[kp_] * signs[kr] * value;
      hessian[row + static_cast<std::size_t>(r)] = h;
      hessian[static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(p)] = h;
    }
    if (verbosity >= 3 && p % 20 == 0) {
      trace_printf("%ld..", static_cast<long>(p));
      trace_flush();
    }
  }
  for (int32_t p = 0; p < q; ++p) {
    const int32_t k = working_set[p];
    qp->x_init[p] = a[k];
    linear[p] = signs[k] * linear[p] + (t - rhs[k] * signs[k]);
  }
  if (verbosity >= 3) {
    trace_printf("done\n");
    trace_flush();
  }
}

void optimize_svm(document** docs, const int32_t* signs, const int32_t* excluded, double eq_target,
                  const int32_t* chosen, const int32_t* working_set, model* m, double* a,
                  const double* scores, const double* rhs, int32_t q, learning_parms* lp,
                  kernel_parms* kp, qp_problem* qp, double* kt_epsilon_goal, qp_solver_state* solver,
                  double* curvature_scratch, pair_values* pairs) {
  compute_matrices_for_optimization(docs, signs, excluded, eq_target, chosen, working_set, m, a, scores,
                                    rhs, q, lp, kp, qp, pairs);
  if (has_negative_curvature(*qp, curvature_scratch)) {
    m->indefinite = true;  // the loop stops; the variables keep their values
    return;
  }
  if (verbosity >= 3) {
    trace_printf("Running optimizer...");
    trace_flush();
  }
  const double* result = optimize_qp(qp, kt_epsilon_goal, lp->max_qp_size, &m->threshold, lp, *solver);
  if (verbosity >= 3) trace_printf("done\n");
  for (int32_t p = 0; p < q; ++p) a[working_set[p]] = result[p];
}

void update_linear_component(document** docs, const int32_t* signs, const int32_t* active_list,
                             const double* a, const double* a_prev, const int32_t* working_set,
                             kernel_parms* kp, kernel_cache* cache, double* scores,
                             double* row_buffer, double* weight_buffer) {
  if (kp->kernel_type == GRAM && kp->gram_matrix != nullptr && cache == nullptr) {
    // The 1-slack QPs: each changed variable's Gram row is read straight
    // into the scores, without a pass through the row buffer (the values
    // and the arithmetic are those of the general path below).
    const matrix& gram = *kp->gram_matrix;
    for (const int32_t* w = working_set; *w >= 0; ++w) {
      const int32_t i = *w;
      if (a[i] == a_prev[i]) continue;
      const int32_t gi = docs[i]->gram_index;
      const double* row = gi < 0 ? nullptr : gram.row(gi);
      const double y = signs[i];
      const double now = a[i], before = a_prev[i];
      for (const int32_t* p = active_list; *p >= 0; ++p) {
        const int32_t gj = docs[*p]->gram_index;
        const double k = row == nullptr || gj < 0 ? 0.0 : row[gj];
        scores[*p] += y * (now * k - before * k);
      }
    }
    return;
  }
  if (kp->kernel_type != LINEAR) {
    for (const int32_t* w = working_set; *w >= 0; ++w) {
      const int32_t i = *w;
      if (a[i] == a_prev[i]) continue;
      get_kernel_row(cache, docs, i, 0, active_list, row_buffer, kp);
      const double y = signs[i];
      for (const int32_t* p = active_list; *p >= 0; ++p) {
        const double k = row_buffer[*p];
        scores[*p] += y * (a[i] * k - a_prev[i] * k);
      }
    }
    return;
  }
  bool changed = false;
  for (const int32_t* w = working_set; *w >= 0; ++w) {
    const int32_t i = *w;
    if (a[i] == a_prev[i]) continue;
    add_document_ns(weight_buffer, docs[i], (a[i] - a_prev[i]) * signs[i]);
    changed = true;
  }
  if (!changed) return;  // the buffer is all 0.0: every score would add 0
  for (const int32_t* p = active_list; *p >= 0; ++p) accumulate_document_ns(&scores[*p], weight_buffer, docs[*p]);
  for (const int32_t* w = working_set; *w >= 0; ++w) {
    if (a[*w] != a_prev[*w]) clear_document_ns(weight_buffer, docs[*w]);
  }
}

int32_t calculate_svm_model(document** docs, const int32_t* signs, const double* a,
                            const double* a_prev, const learning_parms* lp,
                            const int32_t* working_set, model* m) {
  if (verbosity >= 3) {
    trace_printf("Calculating model...");
    trace_flush();
  }
  if (!lp->use_threshold) m->threshold = 0.0;
  const double eps = lp->alpha_epsilon;
  for (const int32_t* w = working_set; *w >= 0; ++w) {
    const int32_t i = *w;
    const auto si = static_cast<std::size_t>(i);
    if (a_prev[i] > 0 && a[i] == 0) {
      const long k = m->doc_index[si];
      m->doc_index[si] = -1;
      --m->sv_count;
      const auto last = static_cast<std::size_t>(m->sv_count);
      if (k != m->sv_count) {
        const auto slot = static_cast<std::size_t>(k);
        m->support_vectors[slot] = std::move(m->support_vectors[last]);
        m->alphas[slot] = m->alphas[last];
        m->doc_index[static_cast<std::size_t>(m->support_vectors[slot]->docnum)] = k;
      }
      m->support_vectors[last].reset();
      m->alphas[last] = 0.0;
    } else if (a_prev[i] == 0 && a[i] > 0) {
      const auto slot = static_cast<std::size_t>(m->sv_count);
      m->support_vectors[slot] = borrow<document>(docs[i]);
      m->alphas[slot] = a[i] * signs[i];
      m->doc_index[si] = m->sv_count;
      ++m->sv_count;
    } else if (a_prev[i] == a[i]) {
      // unchanged
    } else if (m->doc_index[si] >= 0) {
      m->alphas[static_cast<std::size_t>(m->doc_index[si])] = a[i] * signs[i];
    }
    if (!lp->shared_slack) {
      const double e = lp->upper_bounds[si] - eps;
      if (a_prev[i] >= e && a[i] < e) {
        --m->bounded_count;
      } else if (a_prev[i] < e && a[i] >= e) {
        ++m->bounded_count;
      }
    }
  }
  if (verbosity >= 3) trace_printf("done\n");
  return static_cast<int32_t>(m->sv_count - 1);
}

int check_optimality(const model* m, const int32_t* signs, const double* a, const double* scores,
                     const double* rhs, learning_parms* lp, double* maxdiff,
                     double kt_epsilon_goal, const int32_t* inconsistent,
                     const int32_t* active_list, int32_t* last_unsettled, int32_t iteration,
                     const kernel_parms* kp) {
  if (kp->kernel_type == LINEAR) {
    lp->shrink_epsilon = kt_epsilon_goal - lp->kt_epsilon;
  } else {
    lp->shrink_epsilon = lp->shrink_epsilon * 0.7 + *maxdiff * 0.3;
  }
  const double eps = lp->alpha_epsilon;
  const double t = lp->tube_width;
  const double shrink = lp->shrink_epsilon;
  double largest = 0.0;
  for (const int32_t* p = active_list; *p >= 0; ++p) {
    const int32_t i = *p;
    if (inconsistent[i] || signs[i] == 0) continue;
    const double dist = (scores[i] - m->threshold) * signs[i];
    if (!std::isfinite(dist) || !std::isfinite(a[i]) || !std::isfinite(rhs[i]) ||
        !std::isfinite(lp->upper_bounds[static_cast<std::size_t>(i)]))
      non_finite_value("A score, right-hand side, bound or dual value");
    const double target = -(t - signs[i] * rhs[i]);
    const double e = lp->upper_bounds[static_cast<std::size_t>(i)] - eps;
    if (a[i] > eps && dist > target) {
      if (dist - target > largest) largest = dist - target;
    } else if (a[i] < e && dist < target) {
      if (target - dist > largest) largest = target - dist;
    }
    if ((a[i] > eps && a[i] < e) || (a[i] <= eps && dist < target + shrink) ||
        (a[i] >= e && dist > target - shrink)) {
      last_unsettled[i] = iteration;
    }
  }
  *maxdiff = largest;
  return largest > lp->kt_epsilon ? 1 : 0;
}

double compute_objective_function(const double* a, const double* scores, const double* rhs,
                                  double tube_width, const int32_t* signs,
                                  const int32_t* active_list) {
  double value = 0.0;
  for (const int32_t* p = active_list; *p >= 0; ++p) {
    const int32_t i = *p;
    value += a[i] * (tube_width - signs[i] * rhs[i]) + signs[i] * (a[i] * 0.5) * scores[i];
  }
  return value;
}

}  // namespace korvan
