#include "api/most_violated.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "api/joint_feature.h"
#include "api/pair_counts.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/run_context.h"

namespace korvan {

void trace_violation(const pattern& x, const label& y, const label& ybar, struct_model* sm,
                     struct_learning_parms* sparm) {
  auto truth = create_example(0, 0, 1, 1.0, psi(x, y, sm, sparm));
  auto violator = create_example(
      0, 0, 1, 1.0, psi_with_factors(x, ybar.factors.data(), ybar.doc_count, sm, sparm));
  const double score_truth = classify_example(sm->inner_model.get(), truth.get());
  const double score_violator = classify_example(sm->inner_model.get(), violator.get());
  trace_printf(" -> w*Psi(x,y_i)=%f, w*Psi(x,ybar)=%f, loss(y,ybar)=%f\n", score_truth,
              score_violator, ybar.loss);
}

namespace {

// One pair that may be swapped under the squared slack norm: its score
// difference and its position in the pair order.
struct pair_margin {
  double margin;
  long position;
};

// Under the squared slack norm a label that swaps the pair set S is violated
// by sqrt(p |S|) - p * (sum of S's score differences). For a given |S| = k
// the k smallest differences are best, and the gain of the k-th of them,
// sqrt(pk) - sqrt(p(k-1)) - p * margin_k, falls with k: the best label
// swaps the sorted pairs while each still gains. Since no gain exceeds
// sqrt(p) - p * margin, only pairs below 1/sqrt(p) can be swapped, which
// keeps the sort to the pairs that miss the margin. Marks the swapped pairs
// by their position in `swap`.
void choose_squared_swaps(const double* targets, const double* scores, int n, double p,
                          std::vector<char>* swap) {
  std::vector<pair_margin> candidates;
  swap->clear();
  const double reach = 1.0 / std::sqrt(p);
  long position = 0;
  for_each_pair(targets, n, [&](int i, int j) {
    const double m = scores[i] - scores[j];
    if (m < reach) candidates.push_back({m, position});  // a NaN difference is never swapped
    ++position;
  });
  swap->assign(static_cast<std::size_t>(position), 0);
  // Ties keep the pair order, so that the label does not depend on the sort.
  std::sort(candidates.begin(), candidates.end(), [](const pair_margin& a, const pair_margin& b) {
    return a.margin < b.margin || (a.margin == b.margin && a.position < b.position);
  });
  double root_before = 0;
  for (std::size_t k = 1; k <= candidates.size(); ++k) {
    const double root = std::sqrt(p * static_cast<double>(k));
    if (!(root - root_before - p * candidates[k - 1].margin > 0)) break;
    (*swap)[static_cast<std::size_t>(candidates[k - 1].position)] = 1;
    root_before = root;
  }
}

// The pairs kept or swapped go into factors (n entries, cleared here) in
// pair order; returns the loss.
template <class Keep>
double place_pairs(const double* targets, int n, double propensity, double* factors, Keep keep) {
  const double d = propensity * 0.5;
  std::fill(factors, factors + n, 0.0);
  double swapped = 0;
  // Without a branch, whose direction no processor could predict: adding
  // -d is subtracting d, and adding 0 leaves the (never negative zero)
  // count as it is.
  for_each_pair(targets, n, [&](int i, int j) {
    const bool kept = keep(i, j);
    const double step = kept ? d : -d;
    factors[i] += step;
    factors[j] -= step;
    swapped += kept ? 0.0 : d;
  });
  return 2 * swapped;
}

// Sets the factors and loss of ybar, whose values hold the documents' scores.
// Under the squared slack norm a constraint's margin is the square root of
// its loss, so the pairs that miss the margin of 1 are not the most
// violated label there.
void pick_violator(const pattern& x, const label& y, bool squared, label* ybar) {
  const int n = x.doc_count;
  ybar->doc_count = n;
  ybar->factors.resize(static_cast<std::size_t>(n));
  const double* scores = ybar->values.data();
  if (!squared) {
    ybar->loss = most_violated_factors(y.values.data(), n, x.propensity, scores, ybar->factors.data());
    return;
  }
  std::vector<char> squared_swap;
  choose_squared_swaps(y.values.data(), scores, n, x.propensity, &squared_swap);
  long position = 0;
  ybar->loss = place_pairs(y.values.data(), n, x.propensity, ybar->factors.data(),
                           [&](int, int) { return !squared_swap[static_cast<std::size_t>(position++)]; });
}

}  // namespace

double most_violated_factors(const double* targets, int n, double propensity, const double* scores,
                             double* factors) {
  // The margin is met (a NaN difference counts as met) or the pair swaps.
  return place_pairs(targets, n, propensity, factors,
                     [scores](int i, int j) { return !(scores[i] - scores[j] < 1); });
}

double most_violated_factors(const double* targets, int n, double propensity, const double* scores,
                             double* factors, std::uint64_t* decisions, long* position) {
  // The bits gather in a register, a word at a time: a store per pair into
  // the same word would make every pair wait for the one before.
  long at = *position;
  std::uint64_t bits = (at & 63) ? decisions[at >> 6] & ((std::uint64_t{1} << (at & 63)) - 1) : 0;
  const double loss = place_pairs(targets, n, propensity, factors, [&](int i, int j) {
    const bool kept = !(scores[i] - scores[j] < 1);
    bits |= static_cast<std::uint64_t>(kept) << (at & 63);
    if ((++at & 63) == 0) {
      decisions[(at >> 6) - 1] = bits;
      bits = 0;
    }
    return kept;
  });
  if (at & 63) decisions[at >> 6] = bits;
  *position = at;
  return loss;
}

void most_violated_decisions(const double* targets, int n, const double* scores, std::uint64_t* decisions,
                             long* position) {
  long at = *position;
  std::uint64_t bits = (at & 63) ? decisions[at >> 6] & ((std::uint64_t{1} << (at & 63)) - 1) : 0;
  for_each_pair(targets, n, [&](int i, int j) {
    bits |= static_cast<std::uint64_t>(!(scores[i] - scores[j] < 1)) << (at & 63);
    if ((++at & 63) == 0) {
      decisions[(at >> 6) - 1] = bits;
      bits = 0;
    }
  });
  if (at & 63) decisions[at >> 6] = bits;
  *position = at;
}

double factors_of_decisions(const double* targets, int n, double propensity, const std::uint64_t* decisions,
                            long position, double* factors) {
  return place_pairs(targets, n, propensity, factors, [&](int, int) {
    const bool kept = (decisions[position >> 6] >> (position & 63)) & 1;
    ++position;
    return kept;
  });
}

label most_violated_from_scores(const pattern& x, const label& y, const double* scores,
                                const struct_learning_parms* sparm) {
  label ybar;
  ybar.values.assign(scores, scores + x.doc_count);
  pick_violator(x, y, sparm->slack_norm == 2, &ybar);
  return ybar;
}

label find_most_violated_constraint_marginrescaling(const pattern& x, const label& y,
                                                   struct_model* sm, struct_learning_parms* sparm) {
  const int n = x.doc_count;
  label ybar;
  ybar.values.resize(static_cast<std::size_t>(n));
  double* scores = ybar.values.data();
  model* m = sm->inner_model.get();
  for (int i = 0; i < n; ++i) scores[i] = classify_example(m, x.docs[static_cast<std::size_t>(i)].get());
  pick_violator(x, y, sparm->slack_norm == 2, &ybar);
  if (struct_verbosity >= 3) trace_violation(x, y, ybar, sm, sparm);
  return ybar;
}

label find_most_violated_constraint_slackrescaling(const pattern&, const label&, struct_model*,
                                                   struct_learning_parms*) {
  fail(1, "ERROR: Slack-rescaling is not implemented for this loss function!\n");
}

}  // namespace korvan
