#include "common/kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/cancel.h"
#include "common/dense.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/sparse_arith.h"

namespace korvan {

namespace {

[[noreturn]] void unknown_kernel() { fail(1, "Error: Unknown kernel function\n"); }

// The squared norm of an element's words, computed at its first use and kept
// in the element, so that every later kernel with it costs a single merge.
// Threads that score against the same support vector may both compute it;
// they store the same value.
double squared_norm(const svector* v) {
  double n = v->norm_sq.load(std::memory_order_relaxed);
  if (n < 0) {
    n = sprod_ss(v, v);
    v->norm_sq.store(n, std::memory_order_relaxed);
  }
  return n;
}

// x to a whole power by repeated squaring: the polynomial kernel's usual
// degrees cost a multiplication or two instead of a call of pow (for degree
// 2 the result is the same to the bit; for higher ones it may differ from
// pow's in the last bits). Negative degrees stay with pow.
inline double whole_power(double x, int degree) {
  if (degree < 0) return std::pow(x, static_cast<double>(degree));
  double result = 1.0;
  for (unsigned n = static_cast<unsigned>(degree); n; n >>= 1) {
    if (n & 1) result *= x;
    if (n > 1) x *= x;
  }
  return result;
}

// Where this thread counts its kernel evaluations.
thread_local long* evaluations = &kernel_cache_statistic;

// k(a, b) of kernel type `type` without counting; the caller has counted the
// pair. The type is passed rather than read from kp, so that the
// user-defined kernel names a built-in one without rewriting the record.
inline double element_kernel(int type, const kernel_parms* kp, const svector* a, const svector* b) {
  switch (type) {
    case LINEAR:
      return sprod_ss(a, b);
    case POLY:
      return whole_power(kp->coef_lin * sprod_ss(a, b) + kp->coef_const, kp->degree);
    case RBF:
      return std::exp(-kp->rbf_gamma * (squared_norm(a) - 2.0 * sprod_ss(a, b) + squared_norm(b)));
    case SIGMOID:
      return std::tanh(kp->coef_lin * sprod_ss(a, b) + kp->coef_const);
    case CUSTOM:
      return custom_kernel(kp, a, b);
    default:
      unknown_kernel();
  }
}

double gram_lookup(const kernel_parms* kp, const document* d1, const document* d2) {
  const int32_t i1 = d1->gram_index;
  const int32_t i2 = d2->gram_index;
  if (i1 < 0 || i2 < 0) return 0.0;
  // The trainer writes both triangles alike; the lookup reads the lower one.
  return kp->gram_matrix->row(maxl(i1, i2))[minl(i1, i2)];
}

}  // namespace

void count_kernel_evaluations(long count) { *evaluations += count; }

kernel_count_scope::kernel_count_scope() : outer_(evaluations) { evaluations = &count_; }
kernel_count_scope::~kernel_count_scope() { evaluations = outer_; }

double single_kernel(const kernel_parms* kp, const svector* a, const svector* b) {
  ++*evaluations;
  return element_kernel(kp->kernel_type, kp, a, b);
}

double custom_kernel(const kernel_parms* kp, const svector* a, const svector* b) {
  if (a->kernel_tag != b->kernel_tag) fail_with(1, [](failure_report&) {});  // a failure without a message
  // The tag names a built-in kernel; tag 4 would name this kernel again and
  // never end, so it is as unknown as any other number.
  const int tag = a->kernel_tag;
  if (tag < LINEAR || tag > SIGMOID) unknown_kernel();
  ++*evaluations;
  return element_kernel(tag, kp, a, b);
}

double kernel_s(const kernel_parms* kp, const svector* a, const svector* b) {
  double sum = 0.0;
  for (const svector* x = a; x; x = x->next.get()) {
    for (const svector* y = b; y; y = y->next.get()) {
      if (x->kernel_tag != y->kernel_tag) continue;
      ++*evaluations;
      sum += x->factor * y->factor * element_kernel(kp->kernel_type, kp, x, y);
    }
    // Between two joint constraints (lists as long as the training set) one
    // value takes minutes: a cancelled run must not wait for it. A
    // document's single vector does not come here.
    if (a->next) check_cancel();
  }
  return sum;
}

double kernel(const kernel_parms* kp, const document* d1, const document* d2) {
  if (kp->kernel_type == GRAM) return gram_lookup(kp, d1, d2);
  return kernel_s(kp, d1->vectors.get(), d2->vectors.get());
}

double single_kernel_s(const kernel_parms* kp, const svector* a, const svector* b) {
  if (a->kernel_tag != b->kernel_tag) return 0.0;
  ++*evaluations;
  return a->factor * b->factor * element_kernel(kp->kernel_type, kp, a, b);
}

namespace {

// Weights of a linear model cover features 1..highest_feature only; a word
// beyond them has no weight and contributes nothing.
double dense_value(const model* m, const document* doc) {
  const double* w = m->linear_weights.data();
  const long last = static_cast<long>(m->linear_weights.size()) - 1;
  double sum = 0.0;
  for (const svector* s = doc->vectors.get(); s; s = s->next.get())
    sum += s->factor * sprod_ns_boundcheck(w, s, last);
  return sum - m->threshold;
}

// Adds x * factor * value of every word of every element of `list` into
// vec[1..last], leaving out features beyond `last`.
void add_list_bounded(double* vec, const svector* list, double x, long last) {
  for (const svector* s = list; s; s = s->next.get()) {
    const double f = x * s->factor;
    for (const word* w = s->words.get(); w->featnum && w->featnum <= last; ++w)
      vec[w->featnum] += f * w->value;
  }
}

}  // namespace

double classify_example(const model* m, const document* doc) {
  if (m->kernel.kernel_type == LINEAR && !m->linear_weights.empty()) return dense_value(m, doc);
  if (m->sv_count < 2) return -m->threshold;
  double sum = 0.0;
  for (long i = 1; i < m->sv_count; ++i)
    sum += m->alphas[static_cast<std::size_t>(i)] *
           kernel(&m->kernel, m->support_vectors[static_cast<std::size_t>(i)].get(), doc);
  return sum - m->threshold;
}

double classify_example_linear(const model* m, const document* doc) { return dense_value(m, doc); }

void add_weight_vector_to_linear_model(model* m) {
  m->linear_weights.assign(static_cast<std::size_t>(m->highest_feature) + 1, 0.0);
  for (long i = 1; i < m->sv_count; ++i)
    add_list_bounded(m->linear_weights.data(), m->support_vectors[static_cast<std::size_t>(i)]->vectors.get(),
                     m->alphas[static_cast<std::size_t>(i)], m->highest_feature);
}

void add_weight_vector_to_loaded_model(model* m) {
  long largest = 0;
  for (long i = 1; i < m->sv_count; ++i)
    for (const svector* s = m->support_vectors[static_cast<std::size_t>(i)]->vectors.get(); s; s = s->next.get())
      for (const word* w = s->words.get(); w->featnum; ++w) largest = std::max<long>(largest, w->featnum);
  largest = std::min(largest, m->highest_feature);
  m->linear_weights.assign(static_cast<std::size_t>(largest) + 1, 0.0);
  for (long i = 1; i < m->sv_count; ++i)
    add_list_bounded(m->linear_weights.data(), m->support_vectors[static_cast<std::size_t>(i)]->vectors.get(),
                     m->alphas[static_cast<std::size_t>(i)], largest);
}

double model_length_s(const model* m) {
  if (m->sv_count < 2) return 0.0;
  double sum = 0.0;
  for (long i = 1; i < m->sv_count; ++i) {
    const document* di = m->support_vectors[static_cast<std::size_t>(i)].get();
    const double ai = m->alphas[static_cast<std::size_t>(i)];
    for (long j = 1; j < m->sv_count; ++j)
      sum += ai * m->alphas[static_cast<std::size_t>(j)] *
             kernel(&m->kernel, di, m->support_vectors[static_cast<std::size_t>(j)].get());
  }
  return std::sqrt(sum);
}

double model_length_n(const model* m) {
  if (m->kernel.kernel_type != LINEAR) {
    fail(1, "ERROR: model_length_n applies only to linear kernel!\n");
  }
  const long n = m->highest_feature + 1;
  nvector weights(static_cast<std::size_t>(n) + 1, 0.0);
  for (long i = 1; i < m->sv_count; ++i)
    add_list_bounded(weights.data(), m->support_vectors[static_cast<std::size_t>(i)]->vectors.get(),
                     m->alphas[static_cast<std::size_t>(i)], n);
  svector_list w = create_svector_n_r(weights.data(), n, nullptr, 1.0, 0.0);
  return std::sqrt(sprod_ss(w.get(), w.get()));
}

void add_dense_vectors_to_model(model* m) {
  for (long i = 1; i < m->sv_count; ++i)
    add_dense_vector_to_svector(m->support_vectors[static_cast<std::size_t>(i)]->vectors.get(),
                                m->highest_feature);
}

}  // namespace korvan
