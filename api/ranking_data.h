// Reading rankings from an example file, and the application's start-of-training hooks.
#pragma once

#include "api/constraint_set.h"
#include "api/ranking.h"
#include "common/parameters.h"

namespace korvan {

class word_store;

// Reads the file and groups it into rankings; cuts features above
// num_features when that is above 0; `total_pairs` receives the number of
// ordered pairs of all rankings. Every error is a korvan::error with its
// message. The documents borrow their words from `words` (the process's
// word store when null), which must outlive them.
struct_sample read_rankings(const char* file, long num_features, double* total_pairs,
                            word_store* words = nullptr);

// The tolerance a loss function trains to: loss function 1 scales epsilon by
// the ordered pairs per ranking, 2 keeps it; any other is refused.
double loss_function_epsilon(int loss_function, double epsilon, double total_pairs, int rankings);

// read_rankings, then epsilon as the loss function wants it.
struct_sample read_struct_examples(const char* file, struct_learning_parms* sparm);

// Sets sparm->num_features and sm->size_psi and reports the set's properties.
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
