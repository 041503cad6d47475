#include "struct/joint_pass.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "api/joint_feature.h"
#include "api/joint_feature_sum.h"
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
constexpr long documents_per_thread = 20000;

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

linear_joint_pass::linear_joint_pass(const struct_sample& sample, const std::vector<svector_list>& psi_cache,
                                     long size_psi)
    : sample_(sample),
      size_psi_(size_psi),
      chunks_(std::clamp(sample.count, 1, max_chunks)),
      partial_(static_cast<std::size_t>(chunks_)),
      chunk_right_side_(static_cast<std::size_t>(chunks_), 0.0),
      truth_(static_cast<std::size_t>(size_psi) + 1, 0.0) {
  for (auto& p : partial_) p.resize(size_psi);
  const double scale = 1.0 / sample.count;
  for (std::size_t i = 0; i < psi_cache.size(); ++i)
    add_list_n_ns(truth_.data(), psi_cache[i].get(), scale);
  for (const struct_example& ex : sample.examples) documents_ += ex.x.doc_count;
}

void linear_joint_pass::sum_chunk(int k, struct_model* sm, struct_learning_parms* sparm) {
  // A chunk may be summed again after its thread failed: it starts clean.
  sparse_accumulator& sum = partial_[static_cast<std::size_t>(k)];
  sum.clear();
  const long n = sample_.count;
  const long first = n * k / chunks_;
  const long end = n * (k + 1) / chunks_;
  const double scale = 1.0 / static_cast<double>(n);
  double right_side = 0.0;
  for (long i = first; i < end; ++i) {
    const struct_example& ex = sample_.examples[static_cast<std::size_t>(i)];
    label ybar = find_most_violated_constraint_marginrescaling(ex.x, ex.y, sm, sparm);
    right_side += loss(ex.y, ybar, sparm) / static_cast<double>(n);
    add_linear_psi(ex.x, ybar.factors.data(), ybar.doc_count, -scale, sum);
  }
  chunk_right_side_[static_cast<std::size_t>(k)] = right_side;
}

svector_list linear_joint_pass::run(struct_model* sm, struct_learning_parms* sparm, double* right_side,
                                    long* argmax_count) {
  const int threads = worker_count(documents_, documents_per_thread);
  striped(chunks_, threads, [&](int k) { sum_chunk(k, sm, sparm); });

  double r = 0.0;
  for (double c : chunk_right_side_) r += c;
  *right_side = r;
  *argmax_count += sample_.count;

  // Feature by feature: the correct labels' part, then the chunks in order.
  std::vector<const double*> parts;
  for (const auto& p : partial_) parts.push_back(p.dense());
  std::vector<std::vector<word>> kept(static_cast<std::size_t>(merge_blocks));
  striped(merge_blocks, threads, [&](int b) {
    const long first = 1 + size_psi_ * b / merge_blocks;
    const long end = 1 + size_psi_ * (b + 1) / merge_blocks;
    std::vector<word>& out = kept[static_cast<std::size_t>(b)];
    out.clear();
    for (long f = first; f < end; ++f) {
      double v = truth_[static_cast<std::size_t>(f)];
      for (const double* p : parts) v += p[f];
      if (v > 1e-14 || v < -1e-14) out.push_back(word{static_cast<int32_t>(f), static_cast<float>(v)});
    }
  });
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
