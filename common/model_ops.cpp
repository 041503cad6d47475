// Copying a model and folding a linear model into one support vector.
#include <cassert>

#include "common/kernel.h"
#include "common/model.h"

namespace korvan {

namespace {

// Every field but the support vectors, their coefficients and the
// training-document index, which each operation builds on its own.
std::unique_ptr<model> copy_fields(const model* m) {
  auto c = std::make_unique<model>();
  c->sv_count = m->sv_count;
  c->bounded_count = m->bounded_count;
  c->threshold = m->threshold;
  c->highest_feature = m->highest_feature;
  c->training_doc_count = m->training_doc_count;
  c->kernel = m->kernel;
  // The Gram matrix belongs to the trainer that made it, and goes when its
  // working set does; a copy that outlives it must not point at it.
  c->kernel.gram_matrix = nullptr;
  c->loo_error_est = m->loo_error_est;
  c->loo_recall_est = m->loo_recall_est;
  c->loo_precision_est = m->loo_precision_est;
  c->xialpha_error_est = m->xialpha_error_est;
  c->xialpha_recall_est = m->xialpha_recall_est;
  c->xialpha_precision_est = m->xialpha_precision_est;
  c->linear_weights = m->linear_weights;
  c->max_diff = m->max_diff;
  return c;
}

}  // namespace

void free_model(std::unique_ptr<model> m, bool release_documents) {
#ifndef NDEBUG
  if (m)
    for (const handle<document>& d : m->support_vectors)
      assert((!d || owns(d) == release_documents) &&
             "the release flag disagrees with the model's ownership of its documents");
#endif
  (void)release_documents;
  m.reset();
}

std::unique_ptr<model> copy_model(const model* m) {
  auto c = copy_fields(m);
  const std::size_t n = static_cast<std::size_t>(m->sv_count);
  c->support_vectors.resize(n);
  c->alphas.assign(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) {
    c->alphas[i] = m->alphas[i];
    const document* src = m->support_vectors[i].get();
    if (!src) continue;
    auto doc = create_example(src->docnum, src->qid, 0, src->cost, copy_svector(src->vectors.get()));
    // The copy keeps the link to its training document through gram_index.
    doc->gram_index = src->docnum;
    c->support_vectors[i] = adopt(std::move(doc));
  }
  return c;
}

std::unique_ptr<model> borrowing_copy(const model* m) {
  auto c = copy_fields(m);
  c->support_vectors.resize(m->support_vectors.size());
  for (std::size_t i = 1; i < m->support_vectors.size(); ++i)
    c->support_vectors[i] = borrow<document>(m->support_vectors[i].get());
  c->alphas = m->alphas;
  c->indefinite = m->indefinite;
  c->out_of_range = m->out_of_range;
  return c;
}

std::unique_ptr<model> compact_linear_model(const model* m) {
  auto c = copy_fields(m);
  // The weights are summed from the argument's vectors, which the new model
  // only looks at while doing so.
  const std::size_t n = static_cast<std::size_t>(m->sv_count);
  c->support_vectors.resize(n);
  for (std::size_t i = 1; i < n; ++i) c->support_vectors[i] = borrow<document>(m->support_vectors[i].get());
  c->alphas = m->alphas;
  add_weight_vector_to_linear_model(c.get());

  svector_list weights = create_svector_n(c->linear_weights.data(), c->highest_feature, nullptr, 1.0);
  c->support_vectors.clear();
  c->support_vectors.resize(2);
  c->support_vectors[1] = adopt(create_example(-1, 0, 0, 0.0, std::move(weights)));
  c->alphas.assign({0.0, 1.0});
  c->sv_count = 2;
  return c;
}

}  // namespace korvan
