#include "api/most_violated.h"

#include <cstdio>

#include "api/joint_feature.h"
#include "api/pair_counts.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/run_context.h"

namespace korvan {

namespace {

void trace_violation(const pattern& x, const label& y, const label& ybar, struct_model* sm,
                     struct_learning_parms* sparm) {
  auto truth = create_example(0, 0, 1, 1.0, psi(x, y, sm, sparm));
  auto violator = create_example(
      0, 0, 1, 1.0, psi_with_factors(x, ybar.factors.data(), ybar.doc_count, sm, sparm));
  const double score_truth = classify_example(sm->inner_model.get(), truth.get());
  const double score_violator = classify_example(sm->inner_model.get(), violator.get());
  trace_printf(" -> w*Psi(x,y_i)=%f, w*Psi(x,ybar)=%f, loss(y,ybar)=%f\n", score_truth,
              score_violator, ybar.loss);
}

}  // namespace

label find_most_violated_constraint_marginrescaling(const pattern& x, const label& y,
                                                   struct_model* sm, struct_learning_parms* sparm) {
  const int n = x.doc_count;
  const double d = x.propensity * 0.5;
  label ybar;
  ybar.doc_count = n;
  ybar.factors.assign(static_cast<std::size_t>(n), 0.0);
  ybar.values.resize(static_cast<std::size_t>(n));
  double* factors = ybar.factors.data();
  double* scores = ybar.values.data();
  model* m = sm->inner_model.get();
  for (int i = 0; i < n; ++i) scores[i] = classify_example(m, x.docs[static_cast<std::size_t>(i)].get());

  double swapped = 0;
  for_each_pair(y.values.data(), n, [&](int i, int j) {
    if (!(scores[i] - scores[j] < 1)) {  // margin met (a NaN difference counts as met)
      factors[i] += d;
      factors[j] -= d;
    } else {
      factors[j] += d;
      factors[i] -= d;
      swapped += d;
    }
  });
  ybar.loss = 2 * swapped;
  if (struct_verbosity >= 3) trace_violation(x, y, ybar, sm, sparm);
  return ybar;
}

label find_most_violated_constraint_slackrescaling(const pattern&, const label&, struct_model*,
                                                   struct_learning_parms*) {
  fail(1, "ERROR: Slack-rescaling is not implemented for this loss function!\n");
}

}  // namespace korvan
