#include "struct/joint_pass.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "api/joint_feature.h"
#include "struct/joint_sum.h"
#include "api/joint_feature_sum.h"
#include "common/sparse_accumulator.h"
#include "api/most_violated.h"
#include "api/ranking_data.h"
#include "common/communicator.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/parallel.h"
#include "common/sparse_arith.h"

namespace korvan {

namespace {

// Several chunks for each of the threads the programs use at most
// (parallel.h caps them at 16), so that the last thread to finish waits
// little, and few enough that the feature-by-feature merge of dense sums
// (chunks x features, at most 64 x 65536) stays cheap.
constexpr int max_chunks = 64;
// Feature ranges of the merge of dense sums, also fixed.
constexpr int merge_blocks = 16;
// Up to this many features a chunk sums into a dense array of its own; the
// merge then reads chunks x features entries, which beyond it would cost
// more than the pass itself, and the random additions into arrays that no
// longer fit the cache cost more than the scoring. Larger spaces sum each
// feature's column of the documents instead, over this many ranges.
constexpr long dense_limit = 1L << 16;
constexpr int column_blocks = 64;
// A thread is worth starting for this many documents of a pass.
constexpr long documents_per_thread = 5000;

// Runs work(0..count-1) over `threads` threads, thread t taking the items
// t, t + threads, ...; an item whose thread failed is done again here.
void striped(int count, int threads, const std::function<void(int)>& work) {
  threads = std::max(1, std::min(threads, count));
  const auto task = [&](int t) {
    for (int k = t; k < count; k += threads) work(k);
  };
  if (threads == 1) {
    task(0);
    return;
  }
  const std::vector<bool> failed = run_tasks(threads, task);
  for (int t = 0; t < threads; ++t)
    if (failed[static_cast<std::size_t>(t)]) task(t);
}

}  // namespace

linear_joint_pass::linear_joint_pass(const struct_sample& sample, long size_psi)
    : sample_(sample),
      size_psi_(size_psi),
      chunks_(std::clamp(sample.count, 1, max_chunks)),
      total_(joint_scales(sample, size_psi)),
      chunk_right_side_(static_cast<std::size_t>(chunks_)) {
  for (const struct_example& ex : sample.examples) documents_ += ex.x.doc_count;
  columns_ = size_psi > dense_limit;
  if (!columns_) return;  // the threads' sums are made by the first pass
  first_doc_.resize(static_cast<std::size_t>(sample.count));
  std::vector<const word*> words;  // of every document, in document order
  words.reserve(static_cast<std::size_t>(documents_));
  for (std::size_t i = 0; i < first_doc_.size(); ++i) {
    first_doc_[i] = static_cast<long>(words.size());
    for (const auto& d : sample.examples[i].x.docs) words.push_back(d->vectors->words.get());
  }
  // Each thread counts and places the words of a feature range of its own
  // while walking every document in order, so the columns come out the same
  // however the features are split. Every thread reads all the words, so a
  // few threads are worth it and more only add reading.
  const int threads = std::min(4, worker_count(documents_, documents_per_thread));
  column_start_.assign(static_cast<std::size_t>(size_psi) + 2, 0);
  const auto range = [&](int t, long* lo, long* hi) {
    *lo = 1 + size_psi * t / threads;
    *hi = 1 + size_psi * (t + 1) / threads;
  };
  striped(threads, threads, [&](int t) {
    long lo, hi;
    range(t, &lo, &hi);
    long* count = column_start_.data() + 1;
    for (const word* d : words)
      for (const word* w = d; w->featnum && w->featnum <= size_psi; ++w)
        if (w->featnum >= lo && w->featnum < hi) ++count[w->featnum];
  });
  for (std::size_t f = 1; f < column_start_.size(); ++f) column_start_[f] += column_start_[f - 1];
  column_.resize(static_cast<std::size_t>(column_start_.back()));
  striped(threads, threads, [&](int t) {
    long lo, hi;
    range(t, &lo, &hi);
    std::vector<long> next(column_start_.begin() + lo, column_start_.begin() + hi);
    for (std::size_t doc = 0; doc < words.size(); ++doc)
      for (const word* w = words[doc]; w->featnum && w->featnum <= size_psi; ++w)
        if (w->featnum >= lo && w->featnum < hi)
          column_[static_cast<std::size_t>(next[static_cast<std::size_t>(w->featnum - lo)]++)] =
              column_entry{static_cast<int32_t>(doc), w->value};
  });
  const long doc = static_cast<long>(words.size());
  coefficient_.assign(static_cast<std::size_t>(doc), 0.0);
}

void linear_joint_pass::sum_chunk(int k, int slot, struct_model* sm, struct_learning_parms* sparm) {
  const auto uk = static_cast<std::size_t>(k);
  const long n = ranking_total(sample_);
  const long first = static_cast<long>(sample_.count) * k / chunks_;
  const long end = static_cast<long>(sample_.count) * (k + 1) / chunks_;
  const double scale = 1.0 / static_cast<double>(n);
  exact_sum right_side;
  int128* dense = columns_ ? nullptr : partial_[static_cast<std::size_t>(slot)].data();
  const fixed_scale* scales = total_.scales();
  std::vector<std::pair<int32_t, double>>* special =
      columns_ ? nullptr : &special_[static_cast<std::size_t>(slot)];
  for (long i = first; i < end; ++i) {
    const struct_example& ex = sample_.examples[static_cast<std::size_t>(i)];
    label ybar = find_most_violated_constraint_marginrescaling(ex.x, ex.y, sm, sparm);
    right_side.add(loss(ex.y, ybar, sparm) / static_cast<double>(n));
    if (dense)
      for_each_linear_psi_difference(ex.x, ex.y, ybar, scale, size_psi_,
                                     [dense, scales, special](int32_t f, double v) {
                                       const double scaled = v * scales[f].up;
                                       if (in_range(scaled)) dense[f] += to_units(scaled);
                                       else special->emplace_back(f, v);
                                     });
    else
      linear_psi_difference_coefficients(ex.y, ybar, scale,
                                         coefficient_.data() + first_doc_[static_cast<std::size_t>(i)]);
  }
  chunk_right_side_[uk] = right_side;
}

std::vector<svector_list> build_linear_psi_cache(const struct_sample& sample, struct_model* sm,
                                                 struct_learning_parms* sparm) {
  const int n = sample.count;
  std::vector<svector_list> cache(static_cast<std::size_t>(n));
  long documents = 0;
  for (const struct_example& ex : sample.examples) documents += ex.x.doc_count;
  const int chunks = std::clamp(n, 1, max_chunks);
  striped(chunks, worker_count(documents, documents_per_thread), [&](int k) {
    sparse_accumulator scratch(sparm->num_features);
    for (long i = static_cast<long>(n) * k / chunks; i < static_cast<long>(n) * (k + 1) / chunks; ++i) {
      const struct_example& ex = sample.examples[static_cast<std::size_t>(i)];
      svector_list f = psi(ex.x, ex.y, sm, sparm, scratch);
      cache[static_cast<std::size_t>(i)] = add_list_sort_ss_r(f.get(), 1e-14);
    }
  });
  return cache;
}

svector_list linear_joint_pass::run(struct_model* sm, struct_learning_parms* sparm, double* right_side,
                                    long* argmax_count) {
  // The argmax trace of -v 3 prints a line per ranking: one thread then
  // takes the chunks, and with them the rankings, in order. The sums do not
  // depend on the threads, so the model stays the same.
  const int threads =
      std::max(1, std::min(chunks_, struct_verbosity >= 3 ? 1 : worker_count(documents_, documents_per_thread)));
  // The terms beyond the fixed point, per thread or per merge block.
  const auto slots = static_cast<std::size_t>(std::max(threads, column_blocks));
  if (special_.size() < slots) special_.resize(slots);
  if (!columns_ && partial_.size() < static_cast<std::size_t>(threads))
    partial_.resize(static_cast<std::size_t>(threads),
                    std::vector<int128>(static_cast<std::size_t>(size_psi_) + 1, 0));
  // Thread t sums the chunks t, t + threads, ... into sums of its own; one
  // whose thread failed starts again from 0 (the refill costs one pass over
  // the features, on that rare path only). Coefficients are simply rewritten.
  const auto task = [&](int t) {
    const auto ut = static_cast<std::size_t>(t);
    special_[ut].clear();
    for (int k = t; k < chunks_; k += threads) sum_chunk(k, t, sm, sparm);
  };
  if (threads == 1) {
    // The trace of -v 3 comes from every process, in file order.
    if (struct_verbosity >= 3) gathered_trace([&] { task(0); });
    else task(0);
  } else {
    const std::vector<bool> failed = run_tasks(threads, task);
    for (int t = 0; t < threads; ++t)
      if (failed[static_cast<std::size_t>(t)]) {
        if (!columns_) {
          std::vector<int128>& p = partial_[static_cast<std::size_t>(t)];
          std::fill(p.begin(), p.end(), 0);
        }
        task(t);
      }
  }

  exact_sum r;
  for (const exact_sum& c : chunk_right_side_) r.add(c);
  sum_over_processes(&r);
  *right_side = r.value();
  *argmax_count += sample_.count;

  // Feature by feature over fixed feature ranges: the threads' sums, or
  // each feature's column in document order.
  int128* out = total_.units();
  if (columns_) {
    striped(column_blocks, threads, [&](int b) {
      const long first = 1 + size_psi_ * b / column_blocks;
      const long end = 1 + size_psi_ * (b + 1) / column_blocks;
      std::vector<std::pair<int32_t, double>>& special = special_[static_cast<std::size_t>(b)];
      special.clear();
      const double* c = coefficient_.data();
      const fixed_scale* scales = total_.scales();
      for (long f = first; f < end; ++f) {
        int128 u = 0;
        const double up = scales[f].up;
        const column_entry* e = column_.data() + column_start_[static_cast<std::size_t>(f)];
        const column_entry* stop = column_.data() + column_start_[static_cast<std::size_t>(f) + 1];
        for (; e != stop; ++e) {
          const double v = c[e->doc] * e->value;
          const double scaled = v * up;
          if (in_range(scaled)) u += to_units(scaled);
          else special.emplace_back(static_cast<int32_t>(f), v);
        }
        out[f] = u;
      }
    });
    for (int b = 0; b < column_blocks; ++b) total_.add_specials(special_[static_cast<std::size_t>(b)]);
  } else {
    // Dense sums of a small feature space merge faster than threads start.
    const int parts = std::min(threads, static_cast<int>(partial_.size()));
    striped(merge_blocks, size_psi_ * parts > dense_limit ? threads : 1, [&](int b) {
      const long first = (size_psi_ + 1) * b / merge_blocks;
      const long end = (size_psi_ + 1) * (b + 1) / merge_blocks;
      for (long f = first; f < end; ++f) {
        int128 u = 0;
        for (int t = 0; t < parts; ++t) {
          int128& p = partial_[static_cast<std::size_t>(t)][static_cast<std::size_t>(f)];
          u += p;
          p = 0;
        }
        out[f] = u;
      }
    });
    for (int t = 0; t < threads; ++t) total_.add_specials(special_[static_cast<std::size_t>(t)]);
  }
  return total_.finish();
}

}  // namespace korvan
