#include "api/evaluation.h"

#include <charconv>
#include <cmath>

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

}  // namespace korvan
