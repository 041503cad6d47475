// Scoring a set with a model and summing the classifier's statistics, in
// the pieces the classifier runs on several threads (for the library's own
// files and the classifier).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/evaluation.h"
#include "api/ranking.h"
#include "common/model.h"
#include "common/parameters.h"
#include "korvan/korvan.h"

namespace korvan {

// The rankings cut into consecutive ranges, one per thread. The cut depends
// on the thread count; nothing computed from it does.
class ranking_ranges {
 public:
  ranking_ranges(long rankings, int count);
  int count() const { return static_cast<int>(bounds_.size()) - 1; }
  long first(int k) const { return bounds_[static_cast<std::size_t>(k)]; }
  long end(int k) const { return bounds_[static_cast<std::size_t>(k) + 1]; }

  // Runs task(k) for every range on threads of their own; a range that
  // failed is done again on this thread, where its failure is reported.
  void for_each(const std::function<void(int)>& task) const;

 private:
  std::vector<long> bounds_;
};

// The threads worth scoring on: a linear model scores a document with one
// product against its dense weights, a kernel model with one kernel per
// support vector. Scoring only reads the model.
int scoring_threads(const model& m, long documents);

// Scores every ranking in one timed pass (reading the processor clock
// around every ranking would cost more than scoring a linear model does).
// Each range counts its kernel evaluations on its own, added in range order.
std::vector<label> score_rankings(const struct_sample& sample, const struct_model& sm,
                                  const struct_learning_parms& sparm, const ranking_ranges& ranges,
                                  double* runtime);

struct test_statistics {
  double loss_sum = 0;
  long correct = 0;
  long incorrect = 0;
  bool no_accuracy = false;
  struct_testing_stats stats;
  full_information_stats full;  // the full-information report (--eval full), when asked for
};

// Sums the statistics in file order, as one thread would, with the progress
// counts at -v 2; with sparm.full_eval_cutoff above 0 the full-information
// report instead of the click-log one. Allocates nothing but that report's
// scratch (a failure there is met again on the calling thread).
test_statistics evaluate_predictions(const struct_sample& sample, const std::vector<label>& predicted,
                                     const struct_model& sm, const struct_learning_parms& sparm);

// Formats the ranges' predictions ("%.8f" lines) on threads of their own
// while this thread sums the statistics. A piece that failed (formatting can
// run out of memory) is done again here, where the failure is reported.
test_statistics format_and_evaluate(const struct_sample& sample, const std::vector<label>& predicted,
                                    const ranking_ranges& ranges, const struct_model& sm,
                                    const struct_learning_parms& sparm, std::vector<std::string>* text);

// The figures the classifier prints for the statistics of `sample`.
evaluation_report report_of(const struct_sample& sample, const test_statistics& t);

}  // namespace korvan
