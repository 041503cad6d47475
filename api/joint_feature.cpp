#include "api/joint_feature.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "api/pair_counts.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/model.h"
#include "common/run_context.h"
#include "common/sparse_accumulator.h"
#include "common/sparse_arith.h"
#include "common/sparse_vector.h"

namespace korvan {

namespace {

svector_list linear_psi(const pattern& x, const double* factors, int doc_count, long num_features,
                        sparse_accumulator& sum) {
  // Features beyond the training range carry no weight; the accumulator
  // covers exactly that range, so they are left out.
  if (sum.size() != num_features) sum.resize(num_features);
  sum.clear();
  for (int k = 0; k < doc_count; ++k)
    sum.add(*x.docs[static_cast<std::size_t>(k)]->vectors, factors[k]);
  svector_list v = create_svector_shallow(sum.sorted_words(), copy_comment(""), 1.0);
  sum.clear();
  v->dense_size = static_cast<int32_t>(num_features);
  return v;
}

// The list form copies the documents' vectors. A 1-slack constraint sums
// this over the whole training set at every iteration, so words a document
// borrows are borrowed again rather than copied: those of documents read
// from a file live in the reader's store until the process ends. Words a
// document owns go when it does, so they are copied.
svector_list copy_for_psi(const svector* v) {
  if (owns(v->words)) return copy_svector(v);
  svector_list c = create_svector_shallow(borrow<word[]>(v->words.get()), copy_comment(v->comment.get()),
                                          v->factor);
  c->kernel_tag = v->kernel_tag;
  if (v->dense) add_dense_vector_to_svector(c.get(), v->dense_size);
  c->next = copy_svector(v->next.get());
  return c;
}

svector_list list_psi(const pattern& x, const double* factors, int doc_count) {
  svector_list head;
  for (int k = 0; k < doc_count; ++k) {
    svector_list c = copy_for_psi(x.docs[static_cast<std::size_t>(k)]->vectors.get());
    c->factor = factors[k];
    svector* last = last_svector(c.get());
    last->next = std::move(head);
    head = std::move(c);
  }
  return head;
}

}  // namespace

svector_list psi_with_factors(const pattern& x, const double* factors, int doc_count,
                              struct_model* sm, struct_learning_parms* sparm,
                              sparse_accumulator& scratch) {
  if (sm->inner_model->kernel.kernel_type == LINEAR)
    return linear_psi(x, factors, doc_count, sparm->num_features, scratch);
  return list_psi(x, factors, doc_count);
}

svector_list psi_with_factors(const pattern& x, const double* factors, int doc_count,
                              struct_model* sm, struct_learning_parms* sparm) {
  return psi_with_factors(x, factors, doc_count, sm, sparm, sm->psi_scratch);
}

svector_list psi(const pattern& x, const label& y, struct_model* sm, struct_learning_parms* sparm,
                 sparse_accumulator& scratch) {
  return psi_with_factors(x, y.factors.data(), y.doc_count, sm, sparm, scratch);
}

svector_list psi(const pattern& x, const label& y, struct_model* sm, struct_learning_parms* sparm) {
  return psi(x, y, sm, sparm, sm->psi_scratch);
}

double loss(const label& y, const label& ybar, struct_learning_parms* sparm) {
  return loss_of(y.values.data(), ybar.values.data(), y.doc_count, ybar.loss, sparm);
}

double loss_of(const double* targets, const double* scores, int n, double known, const struct_learning_parms* sparm) {
  if (sparm->loss_function != 1 && sparm->loss_function != 2) {
    fail(1, "Unknown loss function type: %d\n", sparm->loss_function);
  }
  if (known >= 0) return known;
  const pair_counts c = count_pairs(targets, scores, n);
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
    trace_printf("Compacting linear model...");
    trace_flush();
  }
  std::unique_ptr<model> compact = compact_linear_model(sm->inner_model.get());
  free_model(set_inner_model(sm, std::move(compact)), true);
  if (struct_verbosity >= 1) {
    trace_printf("done\n");
    trace_flush();
  }
}

}  // namespace korvan
