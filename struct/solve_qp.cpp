#include "struct/solve_qp.h"

#include "common/kernel.h"
#include "optimizer/svm_learn.h"

namespace korvan {

std::unique_ptr<model> solve_working_set(constraint_set* cset, std::vector<double>* alpha, long feature_count,
                                         learning_parms* lparm, kernel_parms* kparm, bool gram_lookup,
                                         kernel_cache* cache, qp_solver_state* solver) {
  std::vector<document*> docs(static_cast<std::size_t>(cset->count));
  for (std::size_t i = 0; i < docs.size(); ++i) docs[i] = cset->left_sides[i].get();
  if (alpha->size() < docs.size()) alpha->resize(docs.size(), 0.0);
  auto m = std::make_unique<model>();
  const int user_kernel = kparm->kernel_type;
  if (gram_lookup) kparm->kernel_type = GRAM;
  svm_learn_optimization(docs.data(), cset->right_sides.data(), cset->count, static_cast<int32_t>(feature_count),
                         lparm, kparm, cache, m.get(), alpha->data(), solver);
  kparm->kernel_type = user_kernel;
  m->kernel.kernel_type = user_kernel;
  add_weight_vector_to_linear_model(m.get());
  return m;
}

}  // namespace korvan
