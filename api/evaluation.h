// Predicting rankings and the classifier's ranking statistics.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

// The full-information report (--eval full): every document of a query
// carries its graded relevance, and a document is relevant when its target
// is above 0.
struct full_information_query {
  bool evaluated = false;  // the query holds a relevant document
  bool has_pairs = false;  // and two documents of different targets
  double ndcg = 0;         // at the cutoff
  double mean_rank = 0;    // of its relevant documents
  double swapped_fraction = 0;
};

// nDCG at `cutoff` (gain 2^t - 1, discount 1 / log2(1 + position), positions
// from 1; among equal scores the less relevant document comes first, and a
// score that is not finite comes after every finite one), the mean rank of
// the relevant documents (as rankofpos counts it) and the fraction of
// swapped pairs. `order` is scratch.
full_information_query evaluate_full_information(const label& y, const label& ypred, int cutoff,
                                                 std::vector<int>* order);

struct full_information_stats {
  long evaluated = 0;    // queries with a relevant document
  long skipped = 0;      // queries without one
  long with_pairs = 0;   // evaluated queries holding a pair
  double ndcg_sum = 0;
  double rank_sum = 0;
  double swapped_sum = 0;
};

void add_full_information(const full_information_query& q, full_information_stats* stats);
void print_full_information_stats(const full_information_stats& stats, int cutoff);

}  // namespace korvan
