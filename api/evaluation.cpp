#include "api/evaluation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "api/pair_counts.h"
#include "common/kernel.h"
#include "common/run_context.h"

namespace korvan {

label classify_struct_example(const pattern& x, const struct_model* sm, const struct_learning_parms*) {
  label y;
  y.loss = -1.0;
  y.propensity = -1.0;
  y.doc_count = x.doc_count;
  y.values.resize(static_cast<std::size_t>(x.doc_count));
  const model* m = sm->inner_model.get();
  for (int i = 0; i < x.doc_count; ++i)
    y.values[static_cast<std::size_t>(i)] = classify_example(m, x.docs[static_cast<std::size_t>(i)].get());
  return y;
}

void append_label_text(const label& y, std::string* text) {
  // std::to_chars with a fixed precision prints exactly what "%.8f" prints,
  // without the format parsing of one printf call per document. A score
  // takes at most 309 digits before the point.
  char line[400];
  for (int i = 0; i < y.doc_count; ++i) {
    const auto r = std::to_chars(line, line + sizeof line - 1, y.values[static_cast<std::size_t>(i)],
                                 std::chars_format::fixed, 8);
    *r.ptr = '\n';
    text->append(line, static_cast<std::size_t>(r.ptr - line) + 1);
  }
}

bool write_label(std::FILE* file, const label& y) {
  std::string text;
  append_label_text(y, &text);
  return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

double swappedpairs(const label& y, const label& ypred) {
  return count_pairs(y.values.data(), ypred.values.data(), y.doc_count).swapped;
}

double fracswappedpairs(const label& y, const label& ypred) {
  const pair_counts c = count_pairs(y.values.data(), ypred.values.data(), y.doc_count);
  return c.pairs > 0 ? c.swapped / c.pairs : 0.0;
}

double rankofpos(const label& y, const label& ypred) {
  // Counted like the pairs (pair_counts.cpp): whole, without a branch, and
  // a document whose score, or the relevant one's, is not finite counts
  // as ranked above it.
  long sum = 0;
  const double* s = ypred.values.data();
  for (int i = 0; i < y.doc_count; ++i) {
    if (y.values[static_cast<std::size_t>(i)] != 1) continue;
    const bool finite = std::isfinite(s[i]);
    for (int j = 0; j < y.doc_count; ++j) sum += (j != i) & !(finite & std::isfinite(s[j]) & (s[i] > s[j]));
  }
  return static_cast<double>(sum);
}

void eval_prediction(long example_number, const struct_example& ex, const label& ypred,
                     struct_model*, struct_learning_parms*, struct_testing_stats* stats) {
  if (example_number == 0) *stats = struct_testing_stats{};
  // swappedpairs and fracswappedpairs of one count of the pairs.
  const pair_counts c = count_pairs(ex.y.values.data(), ypred.values.data(), ex.y.doc_count);
  stats->swapped_pairs += c.swapped;
  stats->rank_sum += ex.y.propensity * rankofpos(ex.y, ypred);
  stats->propensity_sum += ex.y.propensity;
  stats->swapped_fraction += c.pairs > 0 ? c.swapped / c.pairs : 0.0;
}

void print_struct_testing_stats(const struct_sample& sample, struct_model*, struct_learning_parms*,
                                struct_testing_stats* stats) {
  trace_printf("NOTE: The loss reported above is the fraction of swapped pairs averaged over\n");
  trace_printf("      all rankings. The zero/one-error is fraction of perfectly correct\n");
  trace_printf("      rankings!\n");
  stats->swapped_fraction = stats->swapped_fraction / sample.count;
  trace_printf("Total Num Swappedpairs  : %6.0f\n", stats->swapped_pairs);
  trace_printf("Avg Swappedpairs Percent: %6.2f\n", stats->swapped_fraction * 100);
  trace_printf("Avg Rank of Positive Examples: %6.2f (via SNIPS Estimator "
              "[self-normalized inverse propensity scoring, see the references of korvan_learn -?])\n",
              stats->rank_sum / stats->propensity_sum);
}

namespace {

// The score by which documents are ordered: one that is not finite orders
// nothing and goes below every finite one.
double order_score(double s) { return std::isfinite(s) ? s : -HUGE_VAL; }

double gain(double target) { return std::exp2(target) - 1.0; }

double discount(std::size_t position) { return 1.0 / std::log2(1.0 + static_cast<double>(position)); }

}  // namespace

full_information_query evaluate_full_information(const label& y, const label& ypred, int cutoff,
                                                 std::vector<int>* order) {
  full_information_query q;
  const int n = y.doc_count;
  const double* t = y.values.data();
  const double* s = ypred.values.data();
  int relevant = 0;
  for (int i = 0; i < n; ++i) relevant += t[i] > 0;
  if (relevant == 0) return q;
  q.evaluated = true;

  const std::size_t depth = std::min(static_cast<std::size_t>(n), static_cast<std::size_t>(cutoff));
  order->resize(static_cast<std::size_t>(n));
  std::iota(order->begin(), order->end(), 0);
  // Ties go against the model: the less relevant document first. The file
  // order breaks what is left, so the result is the same on every run.
  std::stable_sort(order->begin(), order->end(), [&](int a, int b) {
    const double sa = order_score(s[a]), sb = order_score(s[b]);
    if (sa != sb) return sa > sb;
    return t[a] < t[b];
  });
  double dcg = 0;
  for (std::size_t p = 0; p < depth; ++p) dcg += gain(t[(*order)[p]]) * discount(p + 1);
  std::stable_sort(order->begin(), order->end(), [&](int a, int b) { return t[a] > t[b]; });
  double ideal = 0;
  for (std::size_t p = 0; p < depth; ++p) ideal += gain(t[(*order)[p]]) * discount(p + 1);
  q.ndcg = dcg / ideal;

  long ranks = 0;
  for (int i = 0; i < n; ++i) {
    if (!(t[i] > 0)) continue;
    const bool finite = std::isfinite(s[i]);
    for (int j = 0; j < n; ++j) ranks += (j != i) & !(finite & std::isfinite(s[j]) & (s[i] > s[j]));
  }
  q.mean_rank = static_cast<double>(ranks) / relevant;

  const pair_counts c = count_pairs(t, s, n);
  q.has_pairs = c.pairs > 0;
  if (q.has_pairs) q.swapped_fraction = c.swapped / c.pairs;
  return q;
}

void add_full_information(const full_information_query& q, full_information_stats* stats) {
  if (!q.evaluated) {
    ++stats->skipped;
    return;
  }
  ++stats->evaluated;
  stats->ndcg_sum += q.ndcg;
  stats->rank_sum += q.mean_rank;
  if (q.has_pairs) {
    ++stats->with_pairs;
    stats->swapped_sum += q.swapped_fraction;
  }
}

void print_full_information_stats(const full_information_stats& stats, int cutoff) {
  trace_printf("NOTE: Full-information evaluation: %ld queries with a relevant document,\n", stats.evaluated);
  trace_printf("      %ld queries without one skipped.\n", stats.skipped);
  if (stats.evaluated == 0) return;
  const double queries = static_cast<double>(stats.evaluated);
  trace_printf("Avg NDCG@%d: %.4f\n", cutoff, stats.ndcg_sum / queries);
  trace_printf("Avg Rank of Relevant Documents: %.4f\n", stats.rank_sum / queries);
  if (stats.with_pairs > 0)
    trace_printf("Avg Swappedpairs Percent: %6.2f (over the %ld queries with a pair of different labels)\n",
                stats.swapped_sum / static_cast<double>(stats.with_pairs) * 100, stats.with_pairs);
}

}  // namespace korvan
