// The pass over all rankings that every iteration of the 1-slack trainers
// makes under the linear kernel: each ranking's most violated label, its
// scaled difference psi(x, y)/n - psi(x, ybar)/n and right-hand side loss/n,
// summed into one joint constraint. Also the parallel building of the psi
// cache.
//
// The rankings are cut into a fixed number of chunks that does not depend on
// the number of threads; each chunk sums its rankings in order into an
// accumulator of its own, and the chunks' sums are added feature by feature
// in chunk order. Every figure is therefore the same on one processor and on
// many, whichever thread ran which chunk.
#pragma once

#include <cstdint>
#include <vector>

#include "api/ranking.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"

namespace korvan {

class linear_joint_pass {
 public:
  linear_joint_pass(const struct_sample& sample, long size_psi);

  // One pass under the current model of `sm`: the joint constraint's vector
  // (the features whose magnitude exceeds 1e-14) and, in *right_side, its
  // right-hand side. Counts one argmax call per ranking.
  svector_list run(struct_model* sm, struct_learning_parms* sparm, double* right_side, long* argmax_count,
                   long* progress = nullptr);

  // The same pass with the documents' scores given (one per document, the
  // rankings' documents in sample order) instead of the model's.
  svector_list run_at(const double* scores, struct_model* sm, struct_learning_parms* sparm, double* right_side,
                      long* argmax_count);

  // Every document's score under m, in that order.
  long document_count() const { return documents_; }
  void score(const model* m, double* scores);

  // The joint violation (the sum over rankings of each one's most violated
  // constraint, divided by n) along the scores base + t * step for t in
  // [lo, hi]. It is a sum of pair hinges: set_segment() sums those that are
  // linear over the whole range once and keeps the others apart, narrow()
  // moves the ones that became linear in a smaller range to the sums, so a
  // line search that narrows its range visits fewer pairs at each probe.
  void set_segment(const double* base, const double* step, double lo, double hi);
  void narrow(double lo, double hi);
  // The violation at t (within the range) and its derivative in t from the
  // right in *slope.
  double violation_on_segment(double t, double* slope);

  // Rankings per chunk are about n / chunk_count.
  int chunk_count() const { return chunks_; }

 private:
  // The chunk's rankings against the documents' `scores` (null: the
  // model's); `progress` takes the -v 3 dots on a pass on one thread.
  void sum_chunk(int k, struct_model* sm, struct_learning_parms* sparm, const double* scores, long* progress);
  svector_list collect(int threads);

  const struct_sample& sample_;
  long size_psi_;
  int chunks_;
  long documents_ = 0;
  // Small feature spaces: each chunk's dense sum of its differences
  // (features 0..size_psi); the merge reads every entry and sets it back to 0.
  std::vector<std::vector<double>> partial_;
  // Large ones: each document's coefficient in this pass, summed after the
  // pass into one dense sum (features 0..size_psi) from the documents whose
  // coefficient is not 0; no chunk needs a sum of its own.
  bool by_document_ = false;
  std::vector<long> first_doc_;         // of each ranking, in the numbering of all documents (all spaces)
  std::vector<const word*> words_;      // of every document, in that numbering
  std::vector<double> coefficient_;     // of each document in this pass
  std::vector<double> sum_;             // left at 0 between passes
  std::vector<double> chunk_right_side_;
  std::vector<double> chunk_slope_;
  // For the segments, built by the first: every document's target, in the
  // numbering of all documents, and each ranking's lowest target.
  std::vector<double> targets_;
  std::vector<double> lowest_;
  struct hinge {
    double margin, rate, weight;  // weight * max(0, 1 - (margin + t * rate))
  };
  // Of each chunk: the hinges not linear over the range, and the sums
  // sum weight * (1 - margin) and sum weight * rate of those active on all of it.
  std::vector<std::vector<hinge>> open_;
  std::vector<double> active_value_, active_rate_;
  std::vector<char> dirty_;  // a chunk began summing since the last merge
};

// psi(x_i, y_i) of every ranking under the linear kernel, each summed and
// sorted into one vector (threshold 1e-14), computed on the threads.
std::vector<svector_list> build_linear_psi_cache(const struct_sample& sample, struct_model* sm,
                                                 struct_learning_parms* sparm);

}  // namespace korvan
