// Rankings: the structural examples of the ranking application. All
// documents of one query form a ranking; exactly one of them is relevant and
// its cost is the propensity weight of the whole ranking.
#pragma once

#include <memory>
#include <vector>

#include "common/model.h"
#include "common/parameters.h"
#include "common/sparse_accumulator.h"
#include "common/sparse_vector.h"

namespace korvan {

struct pattern {
  std::vector<std::unique_ptr<document>> docs;  // in file order
  double propensity = 0.0;
  int doc_count = 0;
};

struct label {
  std::vector<double> factors;  // per-document factors; empty in a predicted label
  double loss = 0.0;            // -1.0 when not computed
  std::vector<double> values;   // targets (read) or scores (predicted, most violated)
  double propensity = 0.0;      // -1.0 in a predicted label
  int doc_count = 0;
};

struct struct_example {
  pattern x;
  label y;
};

struct struct_sample {
  int count = 0;
  std::vector<struct_example> examples;
};

struct struct_model {
  double* w = nullptr;                 // the inner model's linear_weights, not owned separately
  std::unique_ptr<model> inner_model;  // owned
  long size_psi = 0;
  // Scratch of the joint feature map on the thread that owns the model
  // (clean between calls); passes on other threads bring their own.
  sparse_accumulator psi_scratch;
};

struct struct_testing_stats {
  double swapped_pairs = 0;
  double rank_sum = 0;
  double propensity_sum = 0;
  double swapped_fraction = 0;
};

}  // namespace korvan
