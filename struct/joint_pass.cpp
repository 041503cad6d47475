#include "struct/joint_pass.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "api/joint_feature.h"
#include "api/joint_feature_sum.h"
#include "common/sparse_accumulator.h"
#include "api/most_violated.h"
#include "api/pair_counts.h"
#include "api/ranking_data.h"
#include "common/dense.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/kernel.h"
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
// longer fit the cache cost more than the scoring. Larger spaces keep one
// coefficient per document and sum the documents afterwards.
constexpr long dense_limit = 1L << 16;
constexpr int max_document_sum_threads = 4;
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
      chunk_right_side_(static_cast<std::size_t>(chunks_), 0.0),
      chunk_slope_(static_cast<std::size_t>(chunks_), 0.0),
      dirty_(static_cast<std::size_t>(chunks_), 0) {
  first_doc_.resize(static_cast<std::size_t>(sample.count));
  for (std::size_t i = 0; i < first_doc_.size(); ++i) {
    first_doc_[i] = documents_;
    documents_ += sample.examples[i].x.doc_count;
  }
  // Decided on the feature space of the file, so that renumbering the
  // features used (see compact_feature_numbers) changes no sum.
  by_document_ = (sample.file_features.empty() ? size_psi : static_cast<long>(sample.file_features.back())) > dense_limit;
  if (!by_document_) {
    partial_.assign(static_cast<std::size_t>(chunks_), std::vector<double>(static_cast<std::size_t>(size_psi) + 1, 0.0));
    return;
  }
  words_.reserve(static_cast<std::size_t>(documents_));
  for (const struct_example& ex : sample.examples)
    for (const auto& d : ex.x.docs) words_.push_back(d->vectors->words.get());
  coefficient_.assign(words_.size(), 0.0);
  sum_.assign(static_cast<std::size_t>(size_psi) + 1, 0.0);
}

void linear_joint_pass::sum_chunk(int k, struct_model* sm, struct_learning_parms* sparm, const double* scores,
                                  long* progress) {
  const auto uk = static_cast<std::size_t>(k);
  // The merge leaves every chunk's dense sum at 0; a chunk whose thread
  // failed half-way starts again from 0 (the refill costs one pass over the
  // features, on that rare path only). Coefficients are simply rewritten.
  if (!by_document_ && dirty_[uk]) std::fill(partial_[uk].begin(), partial_[uk].end(), 0.0);
  dirty_[uk] = 1;
  const long n = sample_.count;
  const long first = n * k / chunks_;
  const long end = n * (k + 1) / chunks_;
  const double scale = 1.0 / static_cast<double>(n);
  double right_side = 0.0;
  double* dense = by_document_ ? nullptr : partial_[uk].data();
  for (long i = first; i < end; ++i) {
    const struct_example& ex = sample_.examples[static_cast<std::size_t>(i)];
    if (progress) print_percent_progress(progress, n, 10, ".");
    label ybar = scores ? most_violated_from_scores(ex.x, ex.y, scores + first_doc_[static_cast<std::size_t>(i)], sparm)
                        : find_most_violated_constraint_marginrescaling(ex.x, ex.y, sm, sparm);
    right_side += loss(ex.y, ybar, sparm) / static_cast<double>(n);
    if (dense)
      for_each_linear_psi_difference(ex.x, ex.y, ybar, scale, size_psi_,
                                     [dense](int32_t f, double v) { dense[f] += v; });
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
                                    long* argmax_count, long* progress) {
  // The argmax trace of -v 3 prints a line per ranking: one thread then
  // takes the chunks, and with them the rankings, in order, and the progress
  // dots go between the lines. The sums do not depend on the threads, so the
  // model stays the same.
  const int threads = struct_verbosity >= 3 ? 1 : worker_count(documents_, documents_per_thread);
  if (threads != 1) progress = nullptr;
  striped(chunks_, threads, [&](int k) { sum_chunk(k, sm, sparm, nullptr, progress); });

  double r = 0.0;
  for (double c : chunk_right_side_) r += c;
  *right_side = r;
  *argmax_count += sample_.count;
  return collect(threads);
}

svector_list linear_joint_pass::run_at(const double* scores, struct_model* sm, struct_learning_parms* sparm,
                                       double* right_side, long* argmax_count) {
  const int threads = worker_count(documents_, documents_per_thread);
  striped(chunks_, threads, [&](int k) { sum_chunk(k, sm, sparm, scores, nullptr); });
  double r = 0.0;
  for (double c : chunk_right_side_) r += c;
  *right_side = r;
  *argmax_count += sample_.count;
  return collect(threads);
}

void linear_joint_pass::score(const model* m, double* scores) {
  striped(chunks_, worker_count(documents_, documents_per_thread), [&](int k) {
    const long n = sample_.count;
    for (long i = n * k / chunks_; i < n * (k + 1) / chunks_; ++i) {
      const struct_example& ex = sample_.examples[static_cast<std::size_t>(i)];
      double* out = scores + first_doc_[static_cast<std::size_t>(i)];
      for (int d = 0; d < ex.x.doc_count; ++d) out[d] = classify_example(m, ex.x.docs[static_cast<std::size_t>(d)].get());
    }
  });
}

void linear_joint_pass::set_segment(const double* base, const double* step, double lo, double hi) {
  if (targets_.empty()) {
    targets_.reserve(static_cast<std::size_t>(documents_));
    lowest_.reserve(static_cast<std::size_t>(sample_.count));
    for (const struct_example& ex : sample_.examples) {
      targets_.insert(targets_.end(), ex.y.values.begin(), ex.y.values.begin() + ex.x.doc_count);
      lowest_.push_back(lowest_target(ex.y.values.data(), ex.x.doc_count));
    }
    open_.resize(static_cast<std::size_t>(chunks_));
    active_value_.assign(static_cast<std::size_t>(chunks_), 0.0);
    active_rate_.assign(static_cast<std::size_t>(chunks_), 0.0);
  }
  striped(chunks_, worker_count(documents_, documents_per_thread), [&](int k) {
    const auto uk = static_cast<std::size_t>(k);
    std::vector<hinge>& open = open_[uk];
    open.clear();
    double value = 0, rate = 0;
    const long n = sample_.count;
    for (long i = n * k / chunks_; i < n * (k + 1) / chunks_; ++i) {
      const auto ui = static_cast<std::size_t>(i);
      const pattern& x = sample_.examples[ui].x;
      const long at = first_doc_[ui];
      for_each_pair_hinge(targets_.data() + at, lowest_[ui], x.doc_count, x.propensity, base + at, step + at,
                          [&](double weight, double margin, double r) {
                            const double first = margin + lo * r, last = margin + hi * r;
                            if (first < 1 && last < 1) {
                              value += weight * (1 - margin);
                              rate += weight * r;
                            } else if (!(first >= 1 && last >= 1)) {
                              open.push_back(hinge{margin, r, weight});
                            }
                          });
    }
    active_value_[uk] = value;
    active_rate_[uk] = rate;
  });
}

void linear_joint_pass::narrow(double lo, double hi) {
  for (int k = 0; k < chunks_; ++k) {
    const auto uk = static_cast<std::size_t>(k);
    std::vector<hinge>& open = open_[uk];
    std::size_t kept = 0;
    for (const hinge& h : open) {
      const double first = h.margin + lo * h.rate, last = h.margin + hi * h.rate;
      if (first < 1 && last < 1) {
        active_value_[uk] += h.weight * (1 - h.margin);
        active_rate_[uk] += h.weight * h.rate;
      } else if (!(first >= 1 && last >= 1)) {
        open[kept++] = h;
      }
    }
    open.resize(kept);
  }
}

double linear_joint_pass::violation_on_segment(double t, double* slope) {
  // Chunk by chunk, in chunk order: the same sums on any number of threads.
  double value = 0, rate = 0;
  for (int k = 0; k < chunks_; ++k) {
    const auto uk = static_cast<std::size_t>(k);
    double v = active_value_[uk] - t * active_rate_[uk];
    double r = -active_rate_[uk];
    for (const hinge& h : open_[uk]) {
      const double margin = h.margin + t * h.rate;
      if (margin < 1) {
        v += h.weight * (1 - margin);
        r -= h.weight * h.rate;
      }
    }
    value += v;
    rate += r;
  }
  const double n = static_cast<double>(sample_.count);
  *slope = rate / n;
  return value / n;
}

svector_list linear_joint_pass::collect(int threads) {
  // Feature by feature over fixed feature ranges: the chunks' dense sums in
  // chunk order. A large space is summed document by document instead, in
  // document order, from the documents whose coefficient is not 0 (most are
  // 0 once the model ranks well); each thread adds the words of a feature
  // range of its own, so every feature's sum runs over the same documents in
  // the same order however many threads share the work.
  // Every thread of the sum by documents reads all their words: beyond a few
  // threads the reading, not the adding, bounds it.
  const int blocks = by_document_ ? std::min(threads, max_document_sum_threads) : merge_blocks;
  std::vector<std::vector<word>> kept(static_cast<std::size_t>(blocks));
  const auto keep = [](std::vector<word>& out, long f, double v) {
    if (v > 1e-14 || v < -1e-14) out.push_back(word{static_cast<int32_t>(f), static_cast<float>(v)});
  };
  std::vector<double*> parts;
  for (auto& p : partial_) parts.push_back(p.data());
  // Dense sums of a small feature space merge faster than threads start.
  striped(blocks, by_document_ ? blocks : size_psi_ * chunks_ > dense_limit ? threads : 1, [&](int b) {
    const long first = 1 + size_psi_ * b / blocks;
    const long end = 1 + size_psi_ * (b + 1) / blocks;
    // Reserved before any entry is summed or cleared, so that a block whose
    // thread runs out of memory can be summed again from the start.
    std::vector<word>& out = kept[static_cast<std::size_t>(b)];
    out.clear();
    out.reserve(static_cast<std::size_t>(end - first));
    if (by_document_) {
      double* sum = sum_.data();
      const double* c = coefficient_.data();
      const auto limit = static_cast<int32_t>(std::min(end, size_psi_ + 1));
      const auto lowest = static_cast<int32_t>(first);
      for (std::size_t doc = 0; doc < words_.size(); ++doc) {
        const double factor = c[doc];
        if (factor == 0.0) continue;
        const word* w = words_[doc];
        while (w->featnum && w->featnum < lowest) ++w;
        for (; w->featnum && w->featnum < limit; ++w) sum[w->featnum] += factor * w->value;
      }
      for (long f = first; f < end; ++f) {
        keep(out, f, sum[f]);
        sum[f] = 0.0;
      }
    } else {
      for (long f = first; f < end; ++f) {
        double v = 0.0;
        for (double* p : parts) {
          v += p[f];
          p[f] = 0.0;
        }
        keep(out, f, v);
      }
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
