#include "api/ranking_data.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

#include "common/communicator.h"
#include "common/example_reader.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/parallel.h"
#include "common/run_context.h"
#include "common/sparse_vector.h"

namespace korvan {

namespace {

// The query ids of the documents (which `first` is the position of the
// first of) rise, starting above `previous`: the first violation in file
// order ends the process with its message.
void check_query_ids(const std::vector<document_run>& runs, long first, long previous) {
  long current_qid = previous;
  const auto check = [&current_qid](long qid, long position) {
    if (qid < 0) {
      fail(1, "ERROR: Query ID's in data file have to be positive!\n");
    }
    if (qid < current_qid) {
      fail(1, "ERROR: Query ID's in data file have to be in increasing order (line %ld)!\n", position);
    }
    current_qid = qid;
  };
  for (const document_run& run : runs) {
    if (run.docs.empty()) {
      // A flat run: a stretch's first document is the one that can break them.
      long at = first;
      for (const query_stretch& s : run.stretches) {
        check(s.qid, at);
        at += s.count;
      }
    } else {
      for (std::size_t i = 0; i < run.docs.size(); ++i) check(run.docs[i]->qid, first + static_cast<long>(i));
    }
    first += static_cast<long>(run.size());
  }
}

// What grouping a flat read leaves for weighing: each ranking's query id,
// the cost of its first relevant document (in x.propensity) and how many
// relevant documents it has (2 for two or more).
struct flat_grouping {
  std::vector<long> qids;
  std::vector<unsigned char> relevant;
};

// One relevant document per ranking, and its propensity: the first ranking
// in file order that breaks either ends the process with its message.
void check_relevant(const ranking_array& rankings, const flat_grouping* grouping) {
  for (std::size_t i = 0; i < rankings.size(); ++i) {
    const struct_example& r = rankings[i];
    if (grouping) {
      const long qid = grouping->qids[i];
      if (grouping->relevant[i] > 1)
        fail(1,
             "Multiple relevant documents were found in qid %ld.\n"
             "ERROR: Only one relevant doc per qid allowed.\n",
             qid);
      if (!(grouping->relevant[i] == 1 && r.x.propensity > 0))
        fail(1, "ERROR: Missing propensity weight in qid %ld\n", qid);
      continue;
    }
    const long qid = r.x.docs.front()->qid;
    int relevant = 0;
    double propensity = 0;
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
      propensity = r.x.docs[static_cast<std::size_t>(k)]->cost;
    }
    if (!(propensity > 0)) {
      fail(1, "ERROR: Missing propensity weight in qid %ld\n", qid);
    }
  }
}

// Below this many documents per thread, grouping on one thread is faster.
constexpr long min_group_work = long{1} << 18;

// A stretch of consecutive documents of one run that share a query id.
struct stretch {
  std::size_t run;
  std::size_t begin;  // in the run
  std::size_t end;
  long ranking;       // index of the ranking it goes to
  std::size_t offset; // of its first document in that ranking
};

// The stretches of one run, in order; they only look at the query ids.
void find_stretches(const document_run& run, std::size_t r, std::vector<stretch>* out) {
  const std::size_t size = run.size();
  for (std::size_t i = 0; i < size;) {
    const long qid = run.docs[i]->qid;
    std::size_t stop = i + 1;
    while (stop < size && run.docs[stop]->qid == qid) ++stop;
    out->push_back({r, i, stop, 0, 0});
    i = stop;
  }
}

// Groups the documents into rankings by query id, in file order. The
// stretches of equal query ids are found on threads, checked and numbered
// in file order on this one (so the first fault is the one a single pass
// meets), and the documents then move to their rankings on threads, each
// run released as soon as its documents have moved, so that the rankings
// and the reader's arrays of the whole file are never held at once.
ranking_array group_rankings(std::vector<document_run>& runs) {
  long total = 0;
  for (const document_run& run : runs) total += static_cast<long>(run.size());
  const int threads = std::min<int>(worker_count(total, min_group_work), static_cast<int>(std::max<std::size_t>(runs.size(), 1)));
  // Thread k takes runs [bounds[k], bounds[k + 1]).
  std::vector<std::size_t> bounds(static_cast<std::size_t>(threads) + 1);
  for (int k = 0; k <= threads; ++k) bounds[static_cast<std::size_t>(k)] = runs.size() * static_cast<std::size_t>(k) / static_cast<std::size_t>(threads);
  const auto each_range = [&](const std::function<void(std::size_t)>& per_run) {
    const std::vector<bool> failed = run_tasks(threads, [&](int k) {
      for (std::size_t r = bounds[static_cast<std::size_t>(k)]; r < bounds[static_cast<std::size_t>(k) + 1]; ++r) per_run(r);
    });
    // A range that failed (memory) is done again here, where the failure is
    // reported; the work is made to be done twice without harm.
    for (int k = 0; k < threads; ++k)
      if (failed[static_cast<std::size_t>(k)])
        for (std::size_t r = bounds[static_cast<std::size_t>(k)]; r < bounds[static_cast<std::size_t>(k) + 1]; ++r) per_run(r);
  };

  std::vector<std::vector<stretch>> found(runs.size());
  each_range([&](std::size_t r) {
    found[r].clear();
    find_stretches(runs[r], r, &found[r]);
  });

  // The checks of one pass over the documents: only a stretch's first
  // document can break them.
  long current_qid = -1;
  long first = 0;  // position in the file of the run's first document
  long ranking_count = 0;
  std::vector<std::size_t> sizes;  // of each ranking
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (stretch& s : found[r]) {
      const long qid = runs[r].docs[s.begin]->qid;
      if (qid < 0) {
        fail(1, "ERROR: Query ID's in data file have to be positive!\n");
      }
      if (qid < current_qid) {
        fail(1, "ERROR: Query ID's in data file have to be in increasing order (line %ld)!\n",
             first + static_cast<long>(s.begin));
      }
      // A query id equal to the last one continues its ranking, which is
      // also how a ranking carries on across runs.
      if (qid > current_qid) {
        ++ranking_count;
        sizes.push_back(0);
        current_qid = qid;
      }
      s.ranking = ranking_count - 1;
      s.offset = sizes.back();
      sizes.back() += s.end - s.begin;
    }
    first += static_cast<long>(runs[r].size());
  }

  ranking_array rankings(static_cast<std::size_t>(ranking_count));

  // Each ranking's arrays are sized at once, by the thread of its first
  // stretch; one that carries on into a later run is sized here, before
  // the threads fill it from both runs.
  const auto size_ranking = [&](std::size_t k) {
    struct_example& e = rankings[k];
    if (e.x.docs.size() != sizes[k]) e.x.docs.resize(sizes[k]);
    if (e.y.values.size() != sizes[k]) e.y.values.resize(sizes[k]);
    e.x.doc_count = e.y.doc_count = static_cast<int>(sizes[k]);
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (found[r].empty()) continue;
    const stretch& s = found[r].back();
    if (s.offset + (s.end - s.begin) < sizes[static_cast<std::size_t>(s.ranking)])
      size_ranking(static_cast<std::size_t>(s.ranking));
  }
  each_range([&](std::size_t r) {
    document_run& run = runs[r];
    for (const stretch& s : found[r]) {
      const auto k = static_cast<std::size_t>(s.ranking);
      if (s.offset == 0) size_ranking(k);
      struct_example& e = rankings[k];
      for (std::size_t i = s.begin; i < s.end; ++i) {
        // Moved already when this range is done a second time.
        if (!run.docs[i]) continue;
        e.x.docs[s.offset + (i - s.begin)] = std::move(run.docs[i]);
        e.y.values[s.offset + (i - s.begin)] = run.targets[i];
      }
    }
    run = document_run{};
    std::vector<stretch>().swap(found[r]);
  });
  return rankings;
}

// The rankings of a flat read: the documents keep their file order, so a
// ranking is a range of the sample's arrays. One walk over the stretches
// checks the query ids (the first fault is the one a walk over the
// documents meets), counts the rankings and notes where each run's
// documents and rankings begin; then the runs are copied into the arrays
// and make their rankings on threads, each run given back once copied, so
// that the arrays grow as the runs go (the arrays of a lone run are the
// sample's as they are). A run makes the rankings that begin
// in it; the stretches that carry on a ranking of an earlier run (a run's
// first ones) are added afterwards in file order, as one walk adds them.
ranking_array group_flat(std::vector<document_run>& runs, flat_documents* flat,
                                       flat_grouping* grouping) {
  struct run_place {
    std::size_t at = 0;         // of its first document
    std::size_t first_new = 0;  // the first ranking that begins in it
    std::size_t carried = 0;    // its first stretches, which carry on ranking first_new - 1
  };
  std::vector<run_place> places(runs.size());
  std::vector<query_stretch> carried;  // those stretches, in file order
  long current_qid = -1, position = 0;
  std::size_t ranking_count = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    run_place& place = places[r];
    place.at = static_cast<std::size_t>(position);
    place.first_new = ranking_count;
    bool carrying = true;
    for (const query_stretch& s : runs[r].stretches) {
      if (s.qid < 0) {
        fail(1, "ERROR: Query ID's in data file have to be positive!\n");
      }
      if (s.qid < current_qid) {
        fail(1, "ERROR: Query ID's in data file have to be in increasing order (line %ld)!\n", position);
      }
      // A query id equal to the last one continues its ranking, also across runs.
      if (s.qid > current_qid) {
        ++ranking_count;
        carrying = false;
      } else if (carrying) {
        ++place.carried;
        carried.push_back(s);
      }
      current_qid = s.qid;
      position += s.count;
    }
  }
  ranking_array rankings(ranking_count);
  grouping->qids.resize(ranking_count);
  grouping->relevant.assign(ranking_count, 0);
  // A file read in one range is one run, whose arrays are the sample's.
  const bool adopted = runs.size() == 1;
  if (adopted) {
    flat->words = std::move(runs.front().words);
    flat->targets = std::move(runs.front().targets);
  } else {
    flat->words.resize(static_cast<std::size_t>(position));
    flat->targets.resize(static_cast<std::size_t>(position));
  }
  // A stretch added to its ranking k.
  const auto add_stretch = [&](const query_stretch& s, std::size_t k) {
    struct_example& e = rankings[k];
    e.x.doc_count += static_cast<int>(s.count);
    e.y.doc_count = e.x.doc_count;
    unsigned char& relevant = grouping->relevant[k];
    // The propensity is the cost of the ranking's first relevant document.
    if (s.relevant > 0 && relevant == 0) e.x.propensity = s.cost;
    relevant = static_cast<unsigned char>(std::min<unsigned>(2, relevant + s.relevant));
  };
  const auto place_run = [&](std::size_t r) {
    document_run& run = runs[r];
    // Placed already when this run is placed a second time.
    if (run.stretches.empty()) return;
    const run_place& place = places[r];
    if (!adopted) {
      std::copy(run.words.begin(), run.words.end(), flat->words.begin() + static_cast<std::ptrdiff_t>(place.at));
      std::copy(run.targets.begin(), run.targets.end(), flat->targets.begin() + static_cast<std::ptrdiff_t>(place.at));
      run_array<word*>().swap(run.words);
      run_array<double>().swap(run.targets);
    }
    std::size_t next = place.first_new, k = 0;
    std::size_t at = place.at;
    long qid = -1;
    for (std::size_t i = 0; i < run.stretches.size(); ++i) {
      const query_stretch& s = run.stretches[i];
      if (i >= place.carried) {
        if (s.qid > qid) {
          k = next++;
          qid = s.qid;
          rankings[k].x.first = static_cast<long>(at);
          grouping->qids[k] = s.qid;
        }
        add_stretch(s, k);
      }
      at += s.count;
    }
    run_array<query_stretch>().swap(run.stretches);
  };
  const int threads = std::min<int>(worker_count(position, min_group_work), static_cast<int>(std::max<std::size_t>(runs.size(), 1)));
  const auto range = [&](int t) {
    const std::size_t end = runs.size() * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
    for (std::size_t r = runs.size() * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads); r < end; ++r) place_run(r);
  };
  const std::vector<bool> failed = run_tasks(threads, range);
  // A range that failed (memory) is placed again here, where the failure is
  // reported.
  for (int t = 0; t < threads; ++t)
    if (failed[static_cast<std::size_t>(t)]) range(t);
  std::size_t next = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::size_t i = 0; i < places[r].carried; ++i) add_stretch(carried[next++], places[r].first_new - 1);
    runs[r] = document_run{};
  }
  return rankings;
}

// Ends every document's vector at its first feature above `num_features`.
void cut_features(const struct_sample& sample, long num_features) {
  for_each_document_words(sample, [num_features](word* words) {
    for (word* w = words; w->featnum; ++w) {
      if (w->featnum > num_features) {
        w->featnum = 0;
        w->value = 0;
        break;
      }
    }
  });
}

// Per-document factor 0.5 * (#documents ranked below - #documents ranked
// above by target), and the number of ordered pairs. The counts are those
// of the walk over all n^2 pairs: done directly for a short ranking, where
// it costs less than sorting, and through a sorted copy (n log n) otherwise.
double pair_factors(const double* targets, std::size_t n, std::vector<double>& sorted, double* factors) {
  constexpr std::size_t direct_limit = 64;
  std::fill(factors, factors + n, 0.0);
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
  for (std::size_t k = 0; k < n; ++k)
    if (!std::isnan(targets[k])) sorted.push_back(targets[k]);  // a NaN target is in no pair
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

// What weighing found of a ranking.
enum class ranking_fault : unsigned char { none, clipped, several_relevant, no_propensity };

// Gives every ranking its pair factors, weighted by its propensity (the
// cost of its one relevant document, capped at the clip), on threads. The
// sum of the pairs is taken in ranking order and the first faulty ranking
// is reported, as one pass in order does.
void weigh_rankings(struct_sample& sample, const ranking_read& how, double* total_pairs, long* clipped) {
  ranking_array& rankings = sample.examples;
  const bool flat = sample.flat_layout;
  // Given back by the flat grouping before this array is touched.
  if (flat) sample.flat.factors.resize(sample.flat.targets.size());
  // A fully labelled test file grades every document: any number of them
  // may be relevant, and no ranking carries a propensity.
  const bool graded = how.graded;
  const double clip = how.propensity_clip;
  const std::size_t n = rankings.size();
  std::vector<double> pairs(n);
  std::vector<ranking_fault> faults(n, ranking_fault::none);
  const int threads = worker_count(static_cast<long>(n), min_group_work / 16);
  const auto weigh = [&](int part) {
    std::vector<double> sorted;
    const std::size_t stop = n * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(threads);
    for (std::size_t i = n * static_cast<std::size_t>(part) / static_cast<std::size_t>(threads); i < stop; ++i) {
      struct_example& r = rankings[i];
      const auto count = static_cast<std::size_t>(r.x.doc_count);
      if (!flat) r.y.factors.assign(count, 0.0);
      double* const factors = flat ? sample.flat.factors.data() + r.x.first : r.y.factors.data();
      pairs[i] = pair_factors(targets_of(sample, r), count, sorted, factors);
      if (graded) {
        r.x.propensity = r.y.propensity = 1.0;
        continue;
      }
      int relevant = 0;
      if (flat) {
        // Every ranking was found to have one relevant document of a
        // positive cost as it was grouped (check_relevant), and its cost is
        // the propensity already.
        relevant = 1;
        r.y.propensity = r.x.propensity;
      } else {
        r.x.propensity = 0;
        for (int k = 0; k < r.x.doc_count; ++k) {
          if (!(r.y.values[static_cast<std::size_t>(k)] > 0)) continue;
          // Counted rather than inferred from a non-zero propensity, so that a
          // second relevant document is caught even when the first has cost 0.
          if (++relevant > 1) break;
          r.x.propensity = r.y.propensity = r.x.docs[static_cast<std::size_t>(k)]->cost;
        }
      }
      if (relevant > 1) {
        faults[i] = ranking_fault::several_relevant;
        continue;
      }
      if (!(r.x.propensity > 0)) {
        faults[i] = ranking_fault::no_propensity;
        continue;
      }
      // Capped before the weight enters the pair factors, so that training
      // sees exactly a file whose costs were capped.
      if (clip > 0 && r.x.propensity > clip) {
        r.x.propensity = r.y.propensity = clip;
        faults[i] = ranking_fault::clipped;
      }
      for (std::size_t k = 0; k < count; ++k) factors[k] *= r.x.propensity;
    }
  };
  const std::vector<bool> failed = run_tasks(threads, weigh);
  // A part that failed (memory) is weighed again here, where the failure is
  // reported; weighing twice gives what weighing once does.
  for (int k = 0; k < threads; ++k)
    if (failed[static_cast<std::size_t>(k)]) weigh(k);

  double sum = 0;
  long capped = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += pairs[i];
    const long qid = flat ? 0 : rankings[i].x.docs.front()->qid;  // a flat sample has no faults here
    if (faults[i] == ranking_fault::several_relevant) {
      fail(1,
           "Multiple relevant documents were found in qid %ld.\n"
           "ERROR: Only one relevant doc per qid allowed.\n",
           qid);
    }
    if (faults[i] == ranking_fault::no_propensity) {
      fail(1, "ERROR: Missing propensity weight in qid %ld\n", qid);
    }
    if (faults[i] == ranking_fault::clipped) ++capped;
  }
  *total_pairs = sum;
  *clipped = capped;
}

}  // namespace

struct_sample read_rankings(const char* file, const ranking_read& how, ranking_read_result* result,
                            word_store* words) {
  std::vector<document_run> runs;
  long max_feature = 0, count = 0;
  read_document_runs(file, &runs, &max_feature, &count, words, how.flat);
  if (count == 0) {
    fail(1, "ERROR: no examples in file %s\n", file);
  }
  return rank_documents(runs, max_feature, how, result);
}

struct_sample rank_documents(std::vector<document_run>& runs, long max_feature, const ranking_read& how,
                             ranking_read_result* result) {
  if (distributed()) {
    // Spread over several processes, each holds a share of whole rankings in
    // file order (common/example_reader.h); the checks meet the first fault of
    // the file, reported once (common/communicator.h).
    long held = 0, last_qid = -1;
    for (const document_run& run : runs) {
      held += static_cast<long>(run.size());
      if (!run.docs.empty()) last_qid = run.docs.back()->qid;
      else if (!run.stretches.empty()) last_qid = run.stretches.back().qid;
    }
    long first = 0, previous_qid = -1;
    const std::vector<int64_t> held_by = gather_from_processes(held);
    const std::vector<int64_t> last_by = gather_from_processes(last_qid);
    for (int r = 0; r < process_group().rank(); ++r) {
      first += held_by[static_cast<std::size_t>(r)];
      previous_qid = std::max<long>(previous_qid, last_by[static_cast<std::size_t>(r)]);
    }
    const auto check_ids = [&] { check_query_ids(runs, first, previous_qid); };
    run_agreed(check_ids, check_ids);
    // A ranking continued from the share before this one cannot be: the
    // shares start where the query id changes.
    const auto first_qid = [](const document_run& r) {
      return r.docs.empty() ? static_cast<long>(r.stretches.front().qid) : static_cast<long>(r.docs.front()->qid);
    };
    if (!runs.empty() && runs.front().size() > 0 && first_qid(runs.front()) == previous_qid)
      fail(1, "ERROR: A ranking was split between two processes!\n");
  }
  // Runs of records (documents read some other way) make records whatever was asked.
  const bool flat = how.flat && std::all_of(runs.begin(), runs.end(), [](const document_run& r) { return r.docs.empty(); });
  struct_sample sample;
  sample.flat_layout = flat;
  flat_grouping grouping;
  sample.examples = flat ? group_flat(runs, &sample.flat, &grouping) : group_rankings(runs);
  sample.count = static_cast<int>(sample.examples.size());
  // A fully labelled test file grades every document: any number of them
  // may be relevant, and no ranking carries a propensity.
  // One process meets the first faulty ranking as it weighs them (below);
  // several agree on the first of the file first. A flat sample's rankings
  // are checked here on one process too, so that what the grouping kept
  // for the checks is given back before the factors take their room.
  const auto check = [&] { check_relevant(sample.examples, flat ? &grouping : nullptr); };
  if (!how.graded && distributed()) run_agreed(check, check);
  else if (!how.graded && flat) check();
  grouping = flat_grouping{};
  if (distributed()) {
    const std::vector<int64_t> rankings_by = gather_from_processes(sample.count);
    for (int r = 0; r < process_group().size(); ++r) {
      if (r < process_group().rank()) sample.first += rankings_by[static_cast<std::size_t>(r)];
      sample.total += static_cast<int>(rankings_by[static_cast<std::size_t>(r)]);
    }
  }
  // No vector can reach past the bound when the file's highest feature stays within it.
  if (how.num_features > 0 && max_feature > how.num_features)
    cut_features(sample, how.num_features);
  else
    sample.highest_feature = max_feature;

  double total_pairs = 0;
  long clipped = 0;
  weigh_rankings(sample, how, &total_pairs, &clipped);
  // Pairs are whole numbers: their count is exact, whatever the split.
  result->total_pairs = distributed() ? static_cast<double>(sum_over_processes(static_cast<int64_t>(total_pairs)))
                                      : total_pairs;
  result->clipped = static_cast<long>(sum_over_processes(clipped));
  return sample;
}

double loss_function_epsilon(int loss_function, double epsilon, double total_pairs, int rankings) {
  if (loss_function == 1) return epsilon * (total_pairs / rankings);
  if (loss_function != 2) fail_as(error_kind::bad_parameter, 1, "Unknown loss function type: %d\n", loss_function);
  return epsilon;
}

struct_sample read_struct_examples(const char* file, struct_learning_parms* sparm) {
  ranking_read how;
  how.num_features = sparm->num_features;
  how.propensity_clip = sparm->propensity_clip;
  how.graded = sparm->full_eval_cutoff > 0;
  ranking_read_result found;
  struct_sample sample = read_rankings(file, how, &found);
  sparm->clipped_rankings = found.clipped;
  sparm->epsilon =
      loss_function_epsilon(sparm->loss_function, sparm->epsilon, found.total_pairs, ranking_total(sample));
  return sample;
}

namespace {
constexpr long renumber_above = 1L << 20;
}  // namespace

void compact_feature_numbers(struct_sample* sample) {
  long highest = sample->highest_feature;
  if (highest <= 0)
    for_each_document_words(*sample, [&highest](const word* words) {
      for (const word* w = words; w->featnum; ++w) highest = std::max<long>(highest, w->featnum);
    });
  // Dense buffers of up to 2^20 features cost at most 8 MB each: not worth
  // two more walks over every word.
  if (highest < renumber_above) return;
  // One bit per feature number, then each 64-bit block's count of the used
  // numbers below it: a feature's new number is a popcount away.
  const std::size_t blocks = static_cast<std::size_t>(highest / 64) + 1;
  std::vector<uint64_t> used(blocks, 0);
  for_each_document_words(*sample, [&used](const word* words) {
    for (const word* w = words; w->featnum; ++w)
      used[static_cast<std::size_t>(w->featnum) / 64] |= uint64_t{1} << (w->featnum % 64);
  });
  std::vector<int32_t> below(blocks, 0);
  int32_t count = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    below[b] = count;
    count += static_cast<int32_t>(std::popcount(used[b]));
  }
  if (count == highest) return;
  sample->highest_feature = count;
  sample->file_features.assign(static_cast<std::size_t>(count) + 1, 0);
  for (std::size_t b = 0; b < blocks; ++b)
    for (uint64_t bits = used[b]; bits; bits &= bits - 1) {
      const int bit = std::countr_zero(bits);
      const int32_t rank = below[b] + static_cast<int32_t>(std::popcount(used[b] & ((uint64_t{1} << bit) - 1)));
      sample->file_features[static_cast<std::size_t>(rank) + 1] = static_cast<int32_t>(b * 64 + static_cast<std::size_t>(bit));
    }
  for_each_document_words(*sample, [&](word* words) {
    for (word* w = words; w->featnum; ++w) {
      const auto f = static_cast<std::size_t>(w->featnum);
      w->featnum = below[f / 64] + static_cast<int32_t>(std::popcount(used[f / 64] & ((uint64_t{1} << (f % 64)) - 1))) + 1;
    }
  });
}

void restore_feature_numbers(const struct_sample& sample, struct_model* sm) {
  if (sample.file_features.empty() || !sm->inner_model) return;
  const std::vector<int32_t>& numbers = sample.file_features;
  const long count = static_cast<long>(numbers.size()) - 1;
  std::unique_ptr<model> m = set_inner_model(sm, nullptr);
  // A vector may be shared by several support vectors; each is renumbered once.
  std::unordered_set<const word*> done;
  for (long i = 1; i < m->sv_count; ++i) {
    const document* d = m->support_vectors[static_cast<std::size_t>(i)].get();
    if (!d) continue;
    for (const svector* v = d->vectors.get(); v; v = v->next.get()) {
      word* words = v->words.get();
      if (!words || !done.insert(words).second) continue;
      for (word* w = words; w->featnum; ++w)
        if (w->featnum <= count) w->featnum = numbers[static_cast<std::size_t>(w->featnum)];
    }
  }
  // The header counted from the highest internal number; it counts from the
  // highest number of the file now.
  if (m->highest_feature >= count) m->highest_feature += numbers.back() - count;
  m->linear_weights.clear();
  (void)set_inner_model(sm, std::move(m));
}

void init_struct_model(const struct_sample& sample, struct_model* sm, struct_learning_parms* sparm,
                       learning_parms*, kernel_parms*) {
  // The reader knows the highest feature; only a sample without that figure
  // (cut to -num_features, or built elsewhere) is walked for it.
  int highest = static_cast<int>(sample.highest_feature);
  long total_docs = document_count(sample);
  if (sample.highest_feature <= 0)
    for_each_document_words(sample, [&highest](const word* words) {
      const long n = word_count(words);
      if (n > 0) highest = std::max(highest, static_cast<int>(words[n - 1].featnum));
    });
  highest = static_cast<int>(max_over_processes(highest));
  total_docs = static_cast<long>(sum_over_processes(total_docs));
  sparm->num_features = highest;
  const auto in_file = [&sample](long f) {
    return sample.file_features.empty() || f <= 0 ? f : static_cast<long>(sample.file_features.back()) + (f - static_cast<long>(sample.file_features.size()) + 1);
  };
  if (struct_verbosity >= 0) {
    trace_printf("Training set properties: %ld features, %d rankings, %ld examples\n", in_file(highest),
                 ranking_total(sample), total_docs);
    if (sparm->loss_function == 1)
      trace_printf("NOTE: Adjusted stopping criterion relative to maximum loss: eps=%lf\n",
                  sparm->epsilon);
    if (sparm->propensity_clip > 0)
      trace_printf("NOTE: Propensity weights clipped at %g: %ld of %d rankings clipped\n",
                  sparm->propensity_clip, sparm->clipped_rankings, ranking_total(sample));
  }
  sm->size_psi = sparm->num_features;
  if (struct_verbosity >= 2) trace_printf("Size of Phi: %ld\n", in_file(sm->size_psi));
}

constraint_set init_struct_constraints(const struct_sample&, struct_model*, struct_learning_parms*) {
  return constraint_set{};
}

}  // namespace korvan
