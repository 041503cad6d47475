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

  // Rankings per chunk are about n / chunk_count.
  int chunk_count() const { return chunks_; }

 private:
  void sum_chunk(int k, struct_model* sm, struct_learning_parms* sparm, long* progress);

  const struct_sample& sample_;
  long size_psi_;
  int chunks_;
  long documents_ = 0;
  // Small feature spaces: each chunk's dense sum of its differences
  // (features 0..size_psi); the merge reads every entry and sets it back to 0.
  std::vector<std::vector<double>> partial_;
  // Large ones: the documents' words by feature (each feature's in document
  // order), so that the sum is one walk down every feature's column with
  // the documents' coefficients of the pass, and no chunk needs a sum of
  // its own.
  struct column_entry {
    int32_t doc;
    float value;
  };
  bool columns_ = false;
  std::vector<long> first_doc_;         // of each ranking, in the numbering of all documents
  std::vector<long> column_start_;      // features 0..size_psi+1
  std::vector<column_entry> column_;
  std::vector<double> coefficient_;     // of each document in this pass
  std::vector<double> chunk_right_side_;
  std::vector<char> dirty_;  // a chunk began summing since the last merge
};

// psi(x_i, y_i) of every ranking under the linear kernel, each summed and
// sorted into one vector (threshold 1e-14), computed on the threads.
std::vector<svector_list> build_linear_psi_cache(const struct_sample& sample, struct_model* sm,
                                                 struct_learning_parms* sparm);

}  // namespace korvan
