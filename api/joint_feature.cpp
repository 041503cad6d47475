#include "api/joint_feature.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "api/pair_counts.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/model.h"
#include "common/sparse_arith.h"
#include "common/sparse_vector.h"

namespace korvan {

namespace {

// Scratch for the linear joint feature map: a dense accumulator that stays
// all zero between calls, and the list of features touched by one call, so
// that a call costs the ranking's words rather than the feature space.
struct psi_scratch {
  std::vector<double> dense;
  std::vector<int32_t> touched;
};

svector_list linear_psi(const pattern& x, const double* factors, int doc_count, long num_features) {
  static psi_scratch scratch;
  if (scratch.dense.size() < static_cast<std::size_t>(num_features) + 1)
    scratch.dense.resize(static_cast<std::size_t>(num_features) + 1, 0.0);
  double* dense = scratch.dense.data();
  auto& touched = scratch.touched;
  touched.clear();
  for (int k = 0; k < doc_count; ++k) {
    const svector* v = x.docs[static_cast<std::size_t>(k)]->vectors.get();
    const double f = factors[k];
    // Features beyond the training range carry no weight; they are left out.
    for (const word* w = v->words.get(); w->featnum && w->featnum <= num_features; ++w) {
      dense[w->featnum] += f * w->value;
      touched.push_back(w->featnum);
    }
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

  // Kept exactly when non-zero and a number, as the dense-to-sparse conversion does.
  const auto nonzero = [](double d) { return d > 0.0 || d < 0.0; };
  long kept = 0;
  for (int32_t f : touched)
    if (nonzero(dense[f])) ++kept;
  auto words = my_malloc<word>(static_cast<std::size_t>(kept) + 1);
  long n = 0;
  for (int32_t f : touched) {
    if (nonzero(dense[f])) words[n++] = word{f, static_cast<float>(dense[f])};
    dense[f] = 0.0;
  }
  words[n] = word{0, 0.0f};
  svector_list v = create_svector_shallow(handle<word[]>(words.release()), copy_comment(""), 1.0);
  v->dense_size = static_cast<int32_t>(num_features);
  return v;
}

svector_list list_psi(const pattern& x, const double* factors, int doc_count) {
  svector_list head;
  for (int k = 0; k < doc_count; ++k) {
    svector_list c = copy_svector(x.docs[static_cast<std::size_t>(k)]->vectors.get());
    c->factor = factors[k];
    svector* last = last_svector(c.get());
    last->next = std::move(head);
    head = std::move(c);
  }
  return head;
}

}  // namespace

svector_list psi_with_factors(const pattern& x, const double* factors, int doc_count,
                              struct_model* sm, struct_learning_parms* sparm) {
  if (sm->inner_model->kernel.kernel_type == LINEAR)
    return linear_psi(x, factors, doc_count, sparm->num_features);
  return list_psi(x, factors, doc_count);
}

svector_list psi(const pattern& x, const label& y, struct_model* sm, struct_learning_parms* sparm) {
  return psi_with_factors(x, y.factors.data(), y.doc_count, sm, sparm);
}

double loss(const label& y, const label& ybar, struct_learning_parms* sparm) {
  if (sparm->loss_function != 1 && sparm->loss_function != 2) {
    std::printf("Unknown loss function type: %d\n", sparm->loss_function);
    exit_process(1);
  }
  if (ybar.loss >= 0) return ybar.loss;
  const pair_counts c = count_pairs(y.values.data(), ybar.values.data(), y.doc_count);
  if (sparm->loss_function == 1) return c.swapped;
  return c.pairs > 0 ? c.swapped / c.pairs : 0.0;
}

int finalize_iteration(double, int, const struct_sample&, struct_model*, const constraint_set&,
                       const double*, struct_learning_parms*) {
  return 0;
}

void print_struct_learning_stats(const struct_sample&, struct_model* sm, const constraint_set&,
                                 const double*, struct_learning_parms*) {
  if (sm->inner_model->kernel.kernel_type != LINEAR) return;
  if (struct_verbosity >= 1) {
    std::printf("Compacting linear model...");
    std::fflush(stdout);
  }
  std::unique_ptr<model> compact = compact_linear_model(sm->inner_model.get());
  free_model(std::move(sm->inner_model), true);
  sm->inner_model = std::move(compact);
  sm->w = sm->inner_model->linear_weights.data();
  if (struct_verbosity >= 1) {
    std::printf("done\n");
    std::fflush(stdout);
  }
}

}  // namespace korvan
