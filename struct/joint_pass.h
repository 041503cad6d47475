// The pass over all rankings that every iteration of the 1-slack trainers
// makes under the linear kernel: each ranking's most violated label, its
// scaled difference psi(x, y)/n - psi(x, ybar)/n and right-hand side loss/n,
// summed into one joint constraint. Also the parallel building of the psi
// cache.
//
// Every sum is exact (struct/joint_sum.h): each thread adds its rankings'
// terms into integers of its own, which are added feature by feature, and
// the processes' sums are added the same way. Every figure is therefore the
// same on one processor and on many, and on any number of processes.
#pragma once

#include <cstdint>
#include <vector>

#include "api/ranking.h"
#include "common/exact_sum.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"
#include "struct/joint_sum.h"

namespace korvan {

class linear_joint_pass {
 public:
  linear_joint_pass(const struct_sample& sample, long size_psi);

  // One pass under the current model of `sm`: the joint constraint's vector
  // (the features whose magnitude exceeds 1e-14) and, in *right_side, its
  // right-hand side, both over the rankings of every process. Counts one
  // argmax call per ranking held here.
  svector_list run(struct_model* sm, struct_learning_parms* sparm, double* right_side, long* argmax_count);

  // Rankings per chunk are about n / chunk_count.
  int chunk_count() const { return chunks_; }

 private:
  void sum_chunk(int k, int slot, struct_model* sm, struct_learning_parms* sparm);

  const struct_sample& sample_;
  long size_psi_;
  int chunks_;
  long documents_ = 0;
  joint_sum total_;
  // Small feature spaces: each thread's dense sum of its differences
  // (features 0..size_psi) in units; the merge reads every entry and sets it
  // back to 0.
  std::vector<std::vector<int128>> partial_;
  std::vector<std::vector<std::pair<int32_t, double>>> special_;  // per thread or merge block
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
  std::vector<exact_sum> chunk_right_side_;
};

// psi(x_i, y_i) of every ranking under the linear kernel, each summed and
// sorted into one vector (threshold 1e-14), computed on the threads.
std::vector<svector_list> build_linear_psi_cache(const struct_sample& sample, struct_model* sm,
                                                 struct_learning_parms* sparm);

}  // namespace korvan
