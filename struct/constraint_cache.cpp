/*
 * Keeps, for each training example, a linked list of constraints found earlier, and builds a joint
 * constraint from the list fronts without a new search. Refreshing rescores the entries under a
 * model and moves the most violated one to the front; adding puts a new constraint there if it
 * gains enough. The readers look only at the fronts and their stored violations, so after a model
 * change the refresh has to come before adding or reading. Lists start with one entry and never
 * become empty, which lets the code dereference a front unchecked.
 */
#include "struct/constraint_cache.h"

#include <utility>

#include "api/joint_feature.h"
#include "common/communicator.h"
#include "common/dense.h"
#include "common/exact_sum.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/sparse_arith.h"
#include "struct/constraint_steps.h"

namespace korvan {

namespace {

// The one selection rule of both readers of the fronts, so that the sum and
// the joint constraint always speak of the same rankings.
bool selected(const constraint_cache* cache, double violation, double threshold) {
  // Stored violations carry the factor 1 / num_examples, which is multiplied out before the
  // comparison: with 100 examples, 0.002 counts as 0.2 and passes a threshold of 0.1. A negative
  // threshold selects every front, even one with a negative violation.
  return threshold < 0 || cache->num_examples * violation > threshold;
}

// The violation is the right side minus the model's score of the difference vector, so a positive
// value means the constraint is not met. The caller keeps ownership of the vector.
double violation_of(model* m, double right_side, svector* difference) {
  auto d = borrow_example(1, 0, 1, 1.0, difference);
  return right_side - classify_example(m, d.get());
}

}  // namespace

std::unique_ptr<constraint_cache> create_constraint_cache(const struct_sample& sample,
                                                          struct_learning_parms* sparm, struct_model* sm) {
  auto cache = std::make_unique<constraint_cache>();
  cache->num_examples = ranking_total(sample);
  cache->first = sample.first;
  cache->model = sm;
  cache->lists.resize(static_cast<std::size_t>(sample.count));
  // Each list is seeded with a constraint that has no features and the loss of the correct label
  // against itself as its right side.
  const double none = 0.0;
  for (std::size_t i = 0; i < cache->lists.size(); ++i) {
    auto e = std::make_unique<constraint_cache_entry>();
    e->difference = create_svector_n(&none, 0, nullptr, 1.0);
    const struct_example& ex = sample.examples[i];
    e->right_side = loss(ex.y, ex.y, sparm) * (1.0 / cache->num_examples);
    e->violation = 0.0;
    cache->lists[i] = std::move(e);
  }
  return cache;
}

void update_constraint_cache_for_model(constraint_cache* cache, model* m) {
  long progress = cache->first;
  for (auto& head : cache->lists) {
    if (struct_verbosity >= 3) print_percent_progress(&progress, cache->num_examples, 10, "+");
    constraint_cache_entry* best = head.get();
    constraint_cache_entry* before_best = nullptr;
    constraint_cache_entry* before = nullptr;
    for (constraint_cache_entry* e = head.get(); e; before = e, e = e->next.get()) {
      e->violation = violation_of(m, e->right_side, e->difference.get());
      // The strict comparison leaves the earlier entry in place on a tie. If the front is already
      // the best, before_best stays null and nothing is relinked; violations 1, 3, 2 are reordered
      // to 3, 1, 2.
      if (e->violation > best->violation) {
        best = e;
        before_best = before;
      }
    }
    if (before_best) {  // unlink the best entry and put it in front
      std::unique_ptr<constraint_cache_entry> moved = std::move(before_best->next);
      before_best->next = std::move(moved->next);
      moved->next = std::move(head);
      head = std::move(moved);
    }
  }
}

double add_constraint_to_constraint_cache(constraint_cache* cache, model* m, int example_index,
                                          svector_list difference, double right_side, double min_gain,
                                          int max_entries, double* sum_time) {
  std::unique_ptr<constraint_cache_entry>& head = cache->lists[static_cast<std::size_t>(example_index)];
  const double v = violation_of(m, right_side, difference.get());
  const double h = head->violation;
  // The return value counts a negative front as 0, while the acceptance test uses the front as it
  // is. With h = -0.1 and v = 0.05 the result is 0.05, but 0.15 is compared with min_gain.
  const double result = v - (h > 0 ? h : 0.0);
  if (v - h <= min_gain) return result;  // `difference` is freed on the way out

  const bool timed = struct_verbosity >= 2;
  const double start = timed ? get_runtime() : 0.0;
  // A linear score depends only on the sum of the list's vectors, so they are merged into one
  // before being stored; v was already computed from the unmerged list.
  if (m->kernel.kernel_type == LINEAR) difference = add_list_ss_r(difference.get(), 1e-14);
  if (timed) *sum_time += elapsed_since(start);

  auto e = std::make_unique<constraint_cache_entry>();
  e->difference = std::move(difference);
  e->right_side = right_side;
  e->violation = v;
  e->next = std::move(head);
  head = std::move(e);

  int count = 0;
  constraint_cache_entry* before_last = nullptr;
  for (constraint_cache_entry* x = head.get(); x; x = x->next.get()) {
    ++count;
    if (x->next && !x->next->next) before_last = x;
  }
  // One entry at most is added per call, so dropping one keeps a list within max_entries. New and
  // promoted entries go to the front, so the tail is the one that has gone longest without being
  // there. The new entry itself survives even if max_entries is 0.
  if (count > max_entries && before_last) before_last->next.reset();
  return result;
}

double compute_violation_of_constraint_in_cache(const constraint_cache* cache, double threshold) {
  exact_sum sum;
  for (const auto& head : cache->lists)
    if (selected(cache, head->violation, threshold)) sum.add(head->violation);
  sum_over_processes(&sum);
  return sum.value();
}

int count_selected_in_cache(const constraint_cache* cache, double threshold) {
  int count = 0;
  for (const auto& head : cache->lists)
    if (selected(cache, head->violation, threshold)) ++count;
  return static_cast<int>(sum_over_processes(count));
}

double find_most_violated_joint_constraint_in_cache(const constraint_cache* cache, double threshold,
                                                    joint_sum* dense_sum, svector_list* joint_out,
                                                    double* right_side_out) {
  svector_list joint;
  exact_sum right_side, violation;
  for (const auto& head : cache->lists) {
    if (!selected(cache, head->violation, threshold)) continue;
    right_side.add(head->right_side);
    violation.add(head->violation);
    if (dense_sum) {
      // Adds the vectors straight into the dense sum, scaled by their factors; a feature number of
      // 0 ends the words, and numbers beyond the size of the sum are skipped.
      for (const svector* v = head->difference.get(); v; v = v->next.get())
        for (const word* w = v->words.get(); w->featnum; ++w)
          if (w->featnum <= dense_sum->size()) dense_sum->add(w->featnum, v->factor * w->value);
    } else {
      // The cached vectors are copied because the joint list is handed to the caller while the
      // cache keeps its own. Each copy goes in front of what was gathered so far.
      svector_list copy = copy_svector(head->difference.get());
      append_svector_list(copy.get(), std::move(joint));
      joint = std::move(copy);
    }
  }
  // Only the dense path combines the right side and violation over the processes; otherwise both
  // cover this process's lists alone.
  if (dense_sum) {
    joint = dense_sum->finish();
    sum_over_processes(&right_side);
    sum_over_processes(&violation);
  }
  *right_side_out = right_side.value();
  *joint_out = std::move(joint);
  return violation.value();
}

// Counts whole lists, not just fronts, and includes the seed entries that have not been dropped
// yet.
long constraint_cache_entries(const constraint_cache* cache) {
  long entries = 0;
  for (const auto& head : cache->lists)
    for (const constraint_cache_entry* e = head.get(); e; e = e->next.get()) ++entries;
  return static_cast<long>(sum_over_processes(entries));
}

}  // namespace korvan
