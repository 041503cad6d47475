#include "struct/solve_qp.h"

#include "common/kernel.h"
#include "optimizer/svm_learn.h"

namespace korvan {

std::unique_ptr<model> solve_working_set(constraint_set* cset, std::vector<double>* alpha, long feature_count,
                                         learning_parms* lparm, const kernel_parms* kparm, bool gram_lookup,
                                         kernel_cache* cache, qp_solver_state* solver) {
  std::vector<document*> docs(static_cast<std::size_t>(cset->count));
  for (std::size_t i = 0; i < docs.size(); ++i) docs[i] = cset->left_sides[i].get();
  if (alpha->size() < docs.size()) alpha->resize(docs.size(), 0.0);
  auto m = std::make_unique<model>();
  // The kernel the optimizer evaluates: the Gram lookup, or the user's.
  kernel_parms evaluated = *kparm;
  if (gram_lookup) evaluated.kernel_type = GRAM;
  const optimizer_outcome outcome =
      svm_learn_optimization(docs.data(), cset->right_sides.data(), cset->count, static_cast<int32_t>(feature_count),
                             *lparm, evaluated, cache, m.get(), alpha->data(), solver);
  // What the optimizer adapted carries over to this training's next call,
  // as it always has; the trainer's C is its own and never 0.
  lparm->kt_epsilon = outcome.kt_epsilon;
  lparm->max_qp_size = outcome.max_qp_size;
  lparm->new_vars_in_qp = outcome.new_vars_in_qp;
  m->kernel.kernel_type = kparm->kernel_type;
  add_weight_vector_to_linear_model(m.get());
  return m;
}

}  // namespace korvan
