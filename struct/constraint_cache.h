// The per-ranking cache of earlier constraints of the 1-slack trainer with
// constraint cache: after every QP the cached constraints are re-evaluated
// and each ranking's most violated one moves to the front, so that a joint
// constraint can be built from the fronts without an argmax per ranking.
#pragma once

#include <memory>
#include <vector>

#include "api/ranking.h"
#include "common/model.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"
#include "struct/joint_sum.h"

namespace korvan {

// One cached constraint w*difference >= right_side - xi of one ranking.
struct constraint_cache_entry {
  svector_list difference;  // owned; one summed vector under the linear kernel
  double right_side = 0.0;
  double violation = 0.0;   // right_side - w*difference under the model last applied
  std::unique_ptr<constraint_cache_entry> next;
};

struct constraint_cache {
  int num_examples = 0;  // n: the rankings of every process
  long first = 0;        // the position among them of the first one here
  // Head of the list of every ranking held here; never null (each list
  // keeps at least one entry).
  std::vector<std::unique_ptr<constraint_cache_entry>> lists;
  struct_model* model = nullptr;  // not owned; read for size_psi
};

// One initial entry per ranking: an empty vector, right side loss(y_i, y_i)/n, violation 0.
std::unique_ptr<constraint_cache> create_constraint_cache(const struct_sample& sample,
                                                          struct_learning_parms* sparm, struct_model* sm);
inline void free_constraint_cache(std::unique_ptr<constraint_cache> cache) { cache.reset(); }

// Re-evaluates every entry under `m` and moves each ranking's most violated
// entry (the first of equally violated ones) to the front.
void update_constraint_cache_for_model(constraint_cache* cache, model* m);

// Offers a new constraint of ranking `example_index` and takes `difference`
// over (stores or frees it). It is stored in front when its violation v
// exceeds the front's h by more than min_gain; a list longer than
// max_entries then loses its last entry. Returns v - max(0, h) either way.
double add_constraint_to_constraint_cache(constraint_cache* cache, model* m, int example_index,
                                          svector_list difference, double right_side, double min_gain,
                                          int max_entries, double* sum_time);

// The three readers of the fronts below count the rankings of every process
// of the group (common/communicator.h), and their sums are exact, so that
// they do not depend on how the rankings are split.

// Sum of the front violations of the rankings the threshold selects: every
// front when threshold < 0, else those with n*h > threshold.
double compute_violation_of_constraint_in_cache(const constraint_cache* cache, double threshold);

// Number of rankings whose front the threshold selects (as above).
int count_selected_in_cache(const constraint_cache* cache, double threshold);

// The joint constraint of the fronts the threshold selects (as above), in
// ranking order: its list in *joint_out (one summed vector when a sum over
// features 0..size_psi is given, which must be clear and is left clear), the
// sum of their right sides in *right_side_out; returns the sum of their
// violations. Without a sum it takes the fronts of this process only.
double find_most_violated_joint_constraint_in_cache(const constraint_cache* cache, double threshold,
                                                    joint_sum* dense_sum, svector_list* joint_out,
                                                    double* right_side_out);

// Entries over all rankings.
long constraint_cache_entries(const constraint_cache* cache);

}  // namespace korvan
