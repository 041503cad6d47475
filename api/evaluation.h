// Predicting rankings and the classifier's ranking statistics.
#pragma once

#include <cstdio>
#include <string>

#include "api/ranking.h"
#include "common/parameters.h"

namespace korvan {

// Scores every document of x under the model (factors empty, loss -1, propensity -1).
// Only reads the model, so rankings may be scored on several threads.
label classify_struct_example(const pattern& x, const struct_model* sm,
                              const struct_learning_parms* sparm);

// One "%.8f\n" line per document score; returns false on a write error.
bool write_label(std::FILE* file, const label& y);
// The same lines, appended to `text`.
void append_label_text(const label& y, std::string* text);

double swappedpairs(const label& y, const label& ypred);
double fracswappedpairs(const label& y, const label& ypred);
// Sum of the ranks of the documents whose target is exactly 1; the rank of a
// document is the number of other documents scored at least as high.
double rankofpos(const label& y, const label& ypred);

void eval_prediction(long example_number, const struct_example& ex, const label& ypred,
                     struct_model* sm, struct_learning_parms* sparm, struct_testing_stats* stats);
void print_struct_testing_stats(const struct_sample& sample, struct_model* sm,
                                struct_learning_parms* sparm, struct_testing_stats* stats);

}  // namespace korvan
