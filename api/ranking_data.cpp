#include "api/ranking_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/example_reader.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/run_context.h"
#include "common/sparse_vector.h"

namespace korvan {

namespace {

// Groups the documents into rankings by query id, in file order. Each run
// is released as soon as its documents have moved, so that the rankings and
// the reader's arrays of the whole file are never held at once.
std::vector<struct_example> group_rankings(std::vector<document_run>& runs) {
  // Sized at once: growing by doubling would hold the old and the new array
  // of a million rankings side by side.
  std::size_t ranking_count = 0;
  long highest_qid = -1;
  for (const document_run& run : runs)
    for (const auto& d : run.docs)
      if (d->qid > highest_qid) {
        highest_qid = d->qid;
        ++ranking_count;
      }
  std::vector<struct_example> rankings;
  rankings.reserve(ranking_count);

  long current_qid = -1;
  long first = 0;  // position in the file of the run's first document
  for (document_run& run : runs) {
    std::vector<std::unique_ptr<document>>& docs = run.docs;
    const std::size_t count = docs.size();
    for (std::size_t i = 0; i < count;) {
      const document& d = *docs[i];
      if (d.qid < 0) {
        fail(1, "ERROR: Query ID's in data file have to be positive!\n");
      }
      if (d.qid < current_qid) {
        fail(1, "ERROR: Query ID's in data file have to be in increasing order (line %ld)!\n",
             first + static_cast<long>(i));
      }
      // The stretch of documents with this query id goes into its ranking at
      // once. A query id equal to the last one continues its ranking, which
      // is also how a ranking carries on across runs.
      std::size_t stop = i + 1;
      while (stop < count && docs[stop]->qid == d.qid) ++stop;
      if (d.qid > current_qid) {
        rankings.emplace_back();
        rankings.back().y.loss = 0.0;
        current_qid = d.qid;
      }
      struct_example& r = rankings.back();
      // Exact for a ranking within one run; a ranking that spans many runs
      // grows geometrically so that it is not copied once per run.
      std::size_t want = r.x.docs.size() + (stop - i);
      if (want > r.x.docs.capacity() && !r.x.docs.empty()) want = std::max(want, r.x.docs.capacity() * 3 / 2);
      r.x.docs.reserve(want);
      r.y.values.reserve(want);
      for (; i < stop; ++i) {
        r.x.docs.push_back(std::move(docs[i]));
        r.y.values.push_back(run.targets[i]);
      }
    }
    first += static_cast<long>(count);
    run = document_run{};
  }
  for (auto& r : rankings) r.x.doc_count = r.y.doc_count = static_cast<int>(r.x.docs.size());
  return rankings;
}

// Ends every document's vector at its first feature above `num_features`.
void cut_features(std::vector<struct_example>& rankings, long num_features) {
  for (auto& r : rankings) {
    for (auto& d : r.x.docs) {
      svector* v = d->vectors.get();
      if (!v || !v->words) continue;
      for (word* w = v->words.get(); w->featnum; ++w) {
        if (w->featnum > num_features) {
          w->featnum = 0;
          w->value = 0;
          break;
        }
      }
    }
  }
}

// Per-document factor 0.5 * (#documents ranked below - #documents ranked
// above by target), and the number of ordered pairs. The counts are those
// of the walk over all n^2 pairs: done directly for a short ranking, where
// it costs less than sorting, and through a sorted copy (n log n) otherwise.
double pair_factors(const std::vector<double>& targets, std::vector<double>& sorted,
                    std::vector<double>& factors) {
  constexpr std::size_t direct_limit = 64;
  const std::size_t n = targets.size();
  factors.assign(n, 0.0);
  double pairs = 0;
  if (n <= direct_limit) {
    for (std::size_t k = 0; k < n; ++k) {
      const double t = targets[k];
      long below = 0, above = 0;  // a NaN target compares false: it is in no pair
      for (std::size_t j = 0; j < n; ++j) {
        below += targets[j] < t;
        above += targets[j] > t;
      }
      factors[k] = 0.5 * static_cast<double>(below) - 0.5 * static_cast<double>(above);
      pairs += static_cast<double>(below);
    }
    return pairs;
  }
  sorted.clear();
  for (double t : targets)
    if (!std::isnan(t)) sorted.push_back(t);  // a NaN target is in no pair
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t k = 0; k < n; ++k) {
    const double t = targets[k];
    if (std::isnan(t)) continue;
    const auto below = std::lower_bound(sorted.begin(), sorted.end(), t) - sorted.begin();
    const auto above = sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), t);
    factors[k] = 0.5 * static_cast<double>(below) - 0.5 * static_cast<double>(above);
    pairs += static_cast<double>(below);
  }
  return pairs;
}

}  // namespace

struct_sample read_rankings(const char* file, long num_features, double* total_pairs_out, word_store* words) {
  std::vector<document_run> runs;
  long max_feature = 0, count = 0;
  read_document_runs(file, &runs, &max_feature, &count, words);
  if (count == 0) {
    fail(1, "ERROR: no examples in file %s\n", file);
  }

  struct_sample sample;
  sample.examples = group_rankings(runs);
  sample.count = static_cast<int>(sample.examples.size());
  // No vector can reach past the bound when the file's highest feature stays within it.
  if (num_features > 0 && max_feature > num_features) cut_features(sample.examples, num_features);

  double total_pairs = 0;
  std::vector<double> sorted;
  for (auto& r : sample.examples) {
    const long qid = r.x.docs.front()->qid;
    r.x.propensity = 0;
    int relevant = 0;
    for (int k = 0; k < r.x.doc_count; ++k) {
      if (!(r.y.values[static_cast<std::size_t>(k)] > 0)) continue;
      // Counted rather than inferred from a non-zero propensity, so that a
      // second relevant document is caught even when the first has cost 0.
      if (++relevant > 1) {
        fail(1,
             "Multiple relevant documents were found in qid %ld.\n"
             "ERROR: Only one relevant doc per qid allowed.\n",
             qid);
      }
      r.x.propensity = r.y.propensity = r.x.docs[static_cast<std::size_t>(k)]->cost;
    }
    total_pairs += pair_factors(r.y.values, sorted, r.y.factors);
    if (!(r.x.propensity > 0)) {
      fail(1, "ERROR: Missing propensity weight in qid %ld\n", qid);
    }
  }

  for (auto& r : sample.examples)
    for (double& f : r.y.factors) f *= r.x.propensity;
  *total_pairs_out = total_pairs;
  return sample;
}

double loss_function_epsilon(int loss_function, double epsilon, double total_pairs, int rankings) {
  if (loss_function == 1) return epsilon * (total_pairs / rankings);
  if (loss_function != 2) fail_as(error_kind::bad_parameter, 1, "Unknown loss function type: %d\n", loss_function);
  return epsilon;
}

struct_sample read_struct_examples(const char* file, struct_learning_parms* sparm) {
  double total_pairs = 0;
  struct_sample sample = read_rankings(file, sparm->num_features, &total_pairs);
  sparm->epsilon = loss_function_epsilon(sparm->loss_function, sparm->epsilon, total_pairs, sample.count);
  return sample;
}

void init_struct_model(const struct_sample& sample, struct_model* sm, struct_learning_parms* sparm,
                       learning_parms*, kernel_parms*) {
  int highest = 0;
  long total_docs = 0;
  for (const auto& r : sample.examples) {
    for (const auto& d : r.x.docs) {
      const svector* v = d->vectors.get();
      if (!v || !v->words) continue;
      const long n = word_count(v->words.get());
      if (n > 0) highest = std::max(highest, static_cast<int>(v->words[n - 1].featnum));
    }
    total_docs += r.x.doc_count;
  }
  sparm->num_features = highest;
  if (struct_verbosity >= 0) {
    trace_printf("Training set properties: %d features, %d rankings, %ld examples\n", highest,
                sample.count, total_docs);
    if (sparm->loss_function == 1)
      trace_printf("NOTE: Adjusted stopping criterion relative to maximum loss: eps=%lf\n",
                  sparm->epsilon);
  }
  sm->size_psi = sparm->num_features;
  if (struct_verbosity >= 2) trace_printf("Size of Phi: %ld\n", sm->size_psi);
}

constraint_set init_struct_constraints(const struct_sample&, struct_model*, struct_learning_parms*) {
  return constraint_set{};
}

}  // namespace korvan
