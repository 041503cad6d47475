// Rankings: the structural examples of the ranking application. All
// documents of one query form a ranking; exactly one of them is relevant and
// its cost is the propensity weight of the whole ranking.
#pragma once

#include <memory>
#include <cstdint>
#include <vector>

#include "common/mapped_allocator.h"
#include "common/mapped_array.h"
#include "common/model.h"
#include "common/parameters.h"
#include "common/sparse_accumulator.h"
#include "common/sparse_vector.h"

namespace korvan {

struct pattern {
  std::vector<std::unique_ptr<document>> docs;  // in file order; empty in a flat sample
  double propensity = 0.0;
  int doc_count = 0;
  // In a flat sample: where the ranking's documents begin in its arrays.
  long first = 0;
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

// The documents of a flat sample, rankings after each other: each ranking
// is a range of these arrays instead of records of its own. A sample of
// millions of documents would otherwise pay for a `document` and an
// `svector` record, a pointer and two label arrays per document, more than
// the words themselves; and the pass over the rankings reads these arrays
// in order instead of chasing the records.
using ranking_array = std::vector<struct_example, sample_allocator<struct_example>>;
template <class T>
using flat_array = mapped_array<T>;
struct flat_documents {
  flat_array<word*> words;     // each document's words (borrowed, ended by featnum 0)
  flat_array<double> targets;  // each document's target
  flat_array<double> factors;  // each document's factor in psi(x, y)
};

struct struct_sample {
  int count = 0;  // rankings held here (examples.size())
  ranking_array examples;
  // A flat sample (read for the linear 1-slack trainers) holds its documents
  // in `flat`; its rankings carry no documents and their true labels no
  // values or factors (pattern::first locates them).
  bool flat_layout = false;
  flat_documents flat;
  // The highest feature number the documents carry, as the reader found it;
  // 0 when not known.
  long highest_feature = 0;
  // After compact_feature_numbers(): the feature number in the file of each
  // feature the documents now carry (entry 0 is 0); empty when the documents
  // carry the file's numbers.
  std::vector<int32_t> file_features;
  // A sample spread over several processes (common/communicator.h) holds a
  // contiguous share of the rankings: `first` is the position of examples[0]
  // among all of them, `total` their number (0: this sample is all of them).
  long first = 0;
  int total = 0;
};

// A ranking's targets and factors of its true label, and its documents'
// words, whichever way the sample holds them.
inline const double* targets_of(const struct_sample& s, const struct_example& ex) {
  return s.flat_layout ? s.flat.targets.data() + ex.x.first : ex.y.values.data();
}
inline const double* factors_of(const struct_sample& s, const struct_example& ex) {
  return s.flat_layout ? s.flat.factors.data() + ex.x.first : ex.y.factors.data();
}
inline word* words_of(const struct_sample& s, const struct_example& ex, int k) {
  return s.flat_layout ? s.flat.words[static_cast<std::size_t>(ex.x.first + k)]
                       : ex.x.docs[static_cast<std::size_t>(k)]->vectors->words.get();
}

// Documents held here. A flat sample has an entry per document; a sample of
// records is walked, which for millions of rankings is worth avoiding.
inline long document_count(const struct_sample& s) {
  if (s.flat_layout) return static_cast<long>(s.flat.words.size());
  long documents = 0;
  for (const struct_example& ex : s.examples) documents += ex.x.doc_count;
  return documents;
}

// Calls f(word*) with the words of every document, rankings in order.
template <class F>
void for_each_document_words(const struct_sample& s, F f) {
  if (s.flat_layout) {
    for (word* w : s.flat.words) f(w);
    return;
  }
  for (const struct_example& ex : s.examples)
    for (const auto& d : ex.x.docs)
      if (d->vectors && d->vectors->words) f(d->vectors->words.get());
}

// Rankings of the whole training set, on every process alike.
inline int ranking_total(const struct_sample& s) { return s.total > 0 ? s.total : s.count; }

struct struct_model {
  double* w = nullptr;                 // the inner model's linear_weights; set by set_inner_model
  std::unique_ptr<model> inner_model;  // owned
  long size_psi = 0;
  // Scratch of the joint feature map on the thread that owns the model
  // (clean between calls); passes on other threads bring their own.
  sparse_accumulator psi_scratch;
};

// Makes `m` the inner model and points w at its linear weights (null when
// it has none). Every replacement of the inner model goes through here, so
// that w cannot be left pointing into a model that is gone; a change of the
// weights' storage is a replacement too (take the model out, change it, put
// it back). Returns the model replaced, for the caller to release.
[[nodiscard]] inline std::unique_ptr<model> set_inner_model(struct_model* sm, std::unique_ptr<model> m) {
  std::unique_ptr<model> old = std::move(sm->inner_model);
  sm->inner_model = std::move(m);
  sm->w = sm->inner_model && !sm->inner_model->linear_weights.empty()
              ? sm->inner_model->linear_weights.data()
              : nullptr;
  return old;
}

struct struct_testing_stats {
  double swapped_pairs = 0;
  double rank_sum = 0;
  double propensity_sum = 0;
  double swapped_fraction = 0;
};

}  // namespace korvan
