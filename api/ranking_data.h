// Reading rankings from an example file, and the application's start-of-training hooks.
#pragma once

#include "api/constraint_set.h"
#include "api/ranking.h"
#include "common/example_reader.h"
#include "common/parameters.h"

namespace korvan {

class word_store;

// How an example file becomes rankings.
struct ranking_read {
  long num_features = 0;       // features above it are cut, when above 0
  double propensity_clip = 0;  // propensities above it are capped, when above 0
  bool graded = false;         // a fully labelled test file: any number of relevant documents
  // A flat sample (struct_sample::flat): no document records. For the
  // linear 1-slack trainers' passes only (see flat_training).
  bool flat = false;
};

// What the read found besides the rankings.
struct ranking_read_result {
  double total_pairs = 0;  // ordered pairs of all rankings
  long clipped = 0;        // rankings whose propensity was capped
};

// Reads the file and groups it into rankings. Every error is a
// korvan::error with its message. The documents borrow their words from
// `words` (the process's word store when null), which must outlive them.
struct_sample read_rankings(const char* file, const ranking_read& how, ranking_read_result* result,
                            word_store* words = nullptr);

// The second half of read_rankings, for documents read some other way: groups
// the runs (numbered from 0 in order, as the reader numbers them; released as
// they are used) into rankings and checks and weighs them as the file's are.
// `max_feature` is the highest feature number of the documents, which
// decides whether how.num_features cuts any.
struct_sample rank_documents(std::vector<document_run>& runs, long max_feature, const ranking_read& how,
                             ranking_read_result* result);

// The tolerance a loss function trains to: loss function 1 scales epsilon by
// the ordered pairs per ranking, 2 keeps it; any other is refused.
double loss_function_epsilon(int loss_function, double epsilon, double total_pairs, int rankings);

// read_rankings, then epsilon as the loss function wants it.
struct_sample read_struct_examples(const char* file, struct_learning_parms* sparm);

// A file may use a few features with large numbers (hashed words, ids):
// every dense buffer indexed by feature number (the weights, the joint sums,
// the optimizer's) would follow the highest number. This renumbers the
// features the documents use 1..k in their order, which leaves every sum
// over features in the same order and so every figure the same, and keeps
// the numbers of the file in sample->file_features. Does nothing when the
// documents use every feature up to their highest, or when that is below
// 2^20 (buffers of at most 8 MB).
void compact_feature_numbers(struct_sample* sample);

// Gives the trained model's vectors back the numbers of the file and its
// header the highest feature it would have had without the renumbering;
// drops its dense weights, which are indexed by the internal numbers.
void restore_feature_numbers(const struct_sample& sample, struct_model* sm);

// Sets sparm->num_features and sm->size_psi and reports the set's properties
// (in the numbers of the file).
void init_struct_model(const struct_sample& sample, struct_model* sm, struct_learning_parms* sparm,
                       learning_parms* lparm, kernel_parms* kparm);

// The application adds no constraints of its own: an empty set.
constraint_set init_struct_constraints(const struct_sample& sample, struct_model* sm,
                                       struct_learning_parms* sparm);

inline void free_struct_sample(struct_sample sample) { (void)sample; }
inline void free_pattern(pattern x) { (void)x; }
inline void free_label(label y) { (void)y; }

// Every ranking carries its targets.
inline bool empty_label(const label&) { return false; }

}  // namespace korvan
