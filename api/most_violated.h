// The most violated ranking constraint of one ranking under the current model.
#pragma once

#include <cstdint>

#include "api/ranking.h"
#include "common/parameters.h"

namespace korvan {

// The label ybar maximising loss(y, ybar) + w*psi(x, ybar) - w*psi(x, y)
// under margin rescaling: each ordered pair is kept when its score
// difference meets the margin of 1 and swapped otherwise. Under the squared
// slack norm (margin sqrt(loss)) it is the label of the largest
// sqrt-margin violation instead: the pairs of smallest score difference.
label find_most_violated_constraint_marginrescaling(const pattern& x, const label& y,
                                                   struct_model* sm, struct_learning_parms* sparm);

// The argmax trace of -v 3: the scores of psi(x, y) and psi(x, ybar) under
// the model, and the loss.
void trace_violation(const pattern& x, const label& y, const label& ybar, struct_model* sm,
                     struct_learning_parms* sparm);

// The same label from the documents' scores given in doc order (the
// label's values are those scores).
label most_violated_from_scores(const pattern& x, const label& y, const double* scores,
                                const struct_learning_parms* sparm);

// The most violated label under margin rescaling and the plain slack norm
// from the documents' scores (doc order) and targets, without a label: its
// factors go into `factors` (n entries), and its loss is returned. It is
// what the label forms compute, for passes that keep their own arrays.
double most_violated_factors(const double* targets, int n, double propensity, const double* scores,
                             double* factors);

// The same, also writing each pair's decision (1: kept, 0: swapped) in pair
// order into the bits of `decisions` from bit *position on; *position moves
// past them. The bits are written in sequence: those of the last word
// written beyond *position are cleared.
double most_violated_factors(const double* targets, int n, double propensity, const double* scores,
                             double* factors, std::uint64_t* decisions, long* position);

// The decisions alone, written as the form above writes them.
void most_violated_decisions(const double* targets, int n, const double* scores, std::uint64_t* decisions,
                             long* position);

// The factors (n entries) and the loss of the label whose pairs' decisions
// are the bits of `decisions` from `position` on, as the forms above wrote
// them: bit for bit the factors and loss most_violated_factors gave with
// them.
double factors_of_decisions(const double* targets, int n, double propensity, const std::uint64_t* decisions,
                            long position, double* factors);

// The usual ranking: one document, `top`, above all the others, which share
// the lowest target. Its pairs are (top, j) for every other j in order, and
// its decisions (n - 1 below 64; bit k that of the pair with the k-th other
// document, as the forms above write them) come without a branch or a walk
// over the targets.
inline std::uint64_t usual_decisions(int top, int n, const double* scores) {
  const double above = scores[top];
  std::uint64_t v = 0;
  for (int j = 0; j < n; ++j) v |= static_cast<std::uint64_t>(!(above - scores[j] < 1)) << j;
  return (v & ((std::uint64_t{1} << top) - 1)) | ((v >> (top + 1)) << top);
}

// The factors (n entries) and the loss of the usual ranking's label whose
// decisions are v: the additions of most_violated_factors in the same order,
// so bit for bit its factors and loss.
inline double usual_factors(int top, int n, double propensity, std::uint64_t v, double* factors) {
  const double d = propensity * 0.5;
  double above = 0, swapped = 0;
  int k = 0;
  const auto pair = [&](int j) {
    const bool kept = (v >> k++) & 1;
    const double step = kept ? d : -d;
    above += step;
    factors[j] = 0.0 - step;
    swapped += kept ? 0.0 : d;
  };
  for (int j = 0; j < top; ++j) pair(j);
  for (int j = top + 1; j < n; ++j) pair(j);
  factors[top] = above;
  return 2 * swapped;
}

// The loss-augmented violation max_ybar loss(y, ybar) - (w*psi(x, y) -
// w*psi(x, ybar)) of a ranking is a sum of pair hinges: with the documents'
// scores s, the sum over the ordered pairs (i, j) of
// propensity * max(0, 1 - (s_i - s_j)). For the scores base + t * step
// (each in doc order; targets and their lowest_target() given) this calls
// visit(weight, margin, rate) for every pair, whose hinge is
// weight * max(0, 1 - (margin + t * rate)).
template <class Visit>
void for_each_pair_hinge(const double* targets, double lowest, int n, double propensity, const double* base,
                         const double* step, Visit visit) {
  for (int i = 0; i < n; ++i) {
    const double ti = targets[i];
    if (!(ti > lowest)) continue;  // nothing lies below it (NaN included)
    for (int j = 0; j < n; ++j)
      if (ti > targets[j]) visit(propensity, base[i] - base[j], step[i] - step[j]);
  }
}

// Not available for this loss: an error.
[[noreturn]] label find_most_violated_constraint_slackrescaling(const pattern& x, const label& y,
                                                                struct_model* sm,
                                                                struct_learning_parms* sparm);

}  // namespace korvan
