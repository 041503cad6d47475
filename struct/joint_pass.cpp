#include "struct/joint_pass.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "api/joint_feature.h"
#include "api/joint_feature_sum.h"
#include "common/sparse_accumulator.h"
#include "api/most_violated.h"
#include "api/ranking_data.h"
#include "common/fatal.h"
#include "common/parallel.h"
#include "common/sparse_arith.h"

namespace korvan {

namespace {

// More chunks than the programs ever use threads (parallel.h caps them at
// 16), and few enough that the feature-by-feature merge stays cheap.
constexpr int max_chunks = 16;
// Feature ranges of the merge, also fixed.
constexpr int merge_blocks = 16;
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
      partial_(static_cast<std::size_t>(chunks_), std::vector<double>(static_cast<std::size_t>(size_psi) + 1, 0.0)),
      chunk_right_side_(static_cast<std::size_t>(chunks_), 0.0),
      dirty_(static_cast<std::size_t>(chunks_), 0) {
  for (const struct_example& ex : sample.examples) documents_ += ex.x.doc_count;
}

void linear_joint_pass::sum_chunk(int k, struct_model* sm, struct_learning_parms* sparm) {
  // The merge leaves every chunk's sum at 0; a chunk whose thread failed
  // half-way starts again from 0 (the refill costs one pass over the
  // features, on the rare path only).
  std::vector<double>& sum = partial_[static_cast<std::size_t>(k)];
  if (dirty_[static_cast<std::size_t>(k)]) std::fill(sum.begin(), sum.end(), 0.0);
  dirty_[static_cast<std::size_t>(k)] = 1;
  const long n = sample_.count;
  const long first = n * k / chunks_;
  const long end = n * (k + 1) / chunks_;
  const double scale = 1.0 / static_cast<double>(n);
  double right_side = 0.0;
  for (long i = first; i < end; ++i) {
    const struct_example& ex = sample_.examples[static_cast<std::size_t>(i)];
    label ybar = find_most_violated_constraint_marginrescaling(ex.x, ex.y, sm, sparm);
    right_side += loss(ex.y, ybar, sparm) / static_cast<double>(n);
    add_linear_psi_difference(ex.x, ex.y, ybar, scale, sum.data(), size_psi_);
  }
  chunk_right_side_[static_cast<std::size_t>(k)] = right_side;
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
  const int threads = worker_count(documents_, documents_per_thread);
  striped(chunks_, threads, [&](int k) { sum_chunk(k, sm, sparm); });

  double r = 0.0;
  for (double c : chunk_right_side_) r += c;
  *right_side = r;
  *argmax_count += sample_.count;

  // Feature by feature, the chunks in order; each entry read is cleared.
  std::vector<double*> parts;
  for (auto& p : partial_) parts.push_back(p.data());
  std::vector<std::vector<word>> kept(static_cast<std::size_t>(merge_blocks));
  striped(merge_blocks, threads, [&](int b) {
    const long first = 1 + size_psi_ * b / merge_blocks;
    const long end = 1 + size_psi_ * (b + 1) / merge_blocks;
    // Reserved before any entry is cleared, so that a block whose thread
    // runs out of memory can be merged again from the start.
    std::vector<word>& out = kept[static_cast<std::size_t>(b)];
    out.clear();
    out.reserve(static_cast<std::size_t>(end - first));
    for (long f = first; f < end; ++f) {
      double v = 0.0;
      for (double* p : parts) {
        v += p[f];
        p[f] = 0.0;
      }
      if (v > 1e-14 || v < -1e-14) out.push_back(word{static_cast<int32_t>(f), static_cast<float>(v)});
    }
  });
  std::fill(dirty_.begin(), dirty_.end(), 0);
  std::size_t total = 0;
  for (const auto& out : kept) total += out.size();
  auto words = my_malloc<word>(total + 1);
  std::size_t at = 0;
  for (const auto& out : kept)
    for (const word& w : out) words[at++] = w;
  words[at] = word{0, 0.0f};
  return create_svector_shallow(handle<word[]>(words.release()), nullptr, 1.0);
}

}  // namespace korvan
