// The pass over all rankings that every iteration of the 1-slack trainers
// makes under the linear kernel: each ranking's most violated label, its
// scaled difference psi(x, y)/n - psi(x, ybar)/n and right-hand side loss/n,
// summed into one joint constraint.
//
// The rankings are cut into a fixed number of chunks that does not depend on
// the number of threads; each chunk sums its rankings in order into an
// accumulator of its own, and the chunks' sums are added feature by feature
// in chunk order. Every figure is therefore the same on one processor and on
// many, whichever thread ran which chunk.
#pragma once

#include <vector>

#include "api/ranking.h"
#include "common/parameters.h"
#include "common/sparse_accumulator.h"
#include "common/sparse_vector.h"

namespace korvan {

class linear_joint_pass {
 public:
  // `psi_cache`: psi(x_i, y_i) of every ranking, each one summed vector.
  linear_joint_pass(const struct_sample& sample, const std::vector<svector_list>& psi_cache, long size_psi);

  // One pass under the current model of `sm`: the joint constraint's vector
  // (the features whose magnitude exceeds 1e-14) and, in *right_side, its
  // right-hand side. Counts one argmax call per ranking.
  svector_list run(struct_model* sm, struct_learning_parms* sparm, double* right_side, long* argmax_count);

  // Rankings per chunk are about n / chunk_count.
  int chunk_count() const { return chunks_; }

 private:
  void sum_chunk(int k, struct_model* sm, struct_learning_parms* sparm);

  const struct_sample& sample_;
  long size_psi_;
  int chunks_;
  long documents_ = 0;
  std::vector<sparse_accumulator> partial_;  // -(1/n) sum of psi(x_i, ybar_i) over each chunk
  std::vector<double> chunk_right_side_;
  std::vector<double> truth_;                // (1/n) sum of psi(x_i, y_i), dense
};

}  // namespace korvan
