#include "struct/joint_sum.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/communicator.h"
#include "common/fatal.h"
#include "common/parallel.h"

namespace korvan {

namespace {

// Non-negative doubles and floats order as their bit patterns do, so their
// maximum over processes is an integer maximum.
int64_t bits_of(double v) { return std::bit_cast<int64_t>(v); }
double double_of(int64_t b) { return std::bit_cast<double>(b); }

// Below this many documents per thread, starting one costs more than it
// saves.
constexpr long min_documents_per_thread = 200000;

}  // namespace

std::vector<fixed_scale> joint_scales(const struct_sample& sample, long size_psi, joint_walk* walk) {
  const auto features = static_cast<std::size_t>(size_psi) + 1;
  // Per feature the bits of its largest magnitude; last, the largest
  // doc_count * propensity of a ranking. A maximum does not depend on the
  // order it is taken in, so the rankings are read in ranges on threads,
  // each into bounds of its own, while those stay small next to the
  // documents read (a wide feature space on few documents stays on one
  // thread, and takes no more memory).
  const long documents = document_count(sample);
  const int threads = std::min(worker_count(documents, min_documents_per_thread),
                               static_cast<int>(std::max<long>(1, documents / static_cast<long>(features))));
  std::vector<std::vector<int64_t>> bounds(static_cast<std::size_t>(threads));
  std::vector<std::vector<char>> present(static_cast<std::size_t>(threads));
  std::vector<long> highest(static_cast<std::size_t>(threads), 0);
  std::vector<char> out_of_order(static_cast<std::size_t>(threads), 0);
  std::vector<double> coefficients(static_cast<std::size_t>(threads), 0.0);
  const auto range = [&](int t) {
    std::vector<int64_t> largest(features + 1, 0);
    std::vector<char> seen(features, 0);
    double coefficient = 0;
    long top = 0;
    bool disordered = false;
    const std::size_t first = sample.examples.size() * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
    const std::size_t end = sample.examples.size() * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
    for (std::size_t i = first; i < end; ++i) {
      const struct_example& ex = sample.examples[i];
      coefficient = std::max(coefficient, std::fabs(ex.x.propensity) * ex.x.doc_count);
      for (int k = 0; k < ex.x.doc_count; ++k) {
        const word* w = words_of(sample, ex, k);
        for (; w->featnum && w->featnum <= size_psi; ++w) {
          const auto f = static_cast<std::size_t>(w->featnum);
          const double m = std::fabs(static_cast<double>(w->value));
          if (!(m <= double_of(largest[f]))) largest[f] = bits_of(std::isnan(m) ? HUGE_VAL : m);
          seen[f] = 1;
          top = std::max<long>(top, w->featnum);
        }
        // Words beyond size_psi; one within it after them would be out of
        // order, which a file never is.
        for (; w->featnum; ++w) {
          top = std::max<long>(top, w->featnum);
          if (w->featnum <= size_psi) disordered = true;
        }
      }
    }
    bounds[static_cast<std::size_t>(t)] = std::move(largest);
    present[static_cast<std::size_t>(t)] = std::move(seen);
    highest[static_cast<std::size_t>(t)] = top;
    out_of_order[static_cast<std::size_t>(t)] = disordered ? 1 : 0;
    coefficients[static_cast<std::size_t>(t)] = coefficient;
  };
  if (threads == 1) {
    range(0);
  } else {
    const std::vector<bool> failed = run_tasks(threads, range);
    for (int t = 0; t < threads; ++t)
      if (failed[static_cast<std::size_t>(t)]) range(t);
  }
  std::vector<int64_t> largest = std::move(bounds[0]);
  double coefficient = coefficients[0];
  for (int t = 1; t < threads; ++t) {
    const std::vector<int64_t>& other = bounds[static_cast<std::size_t>(t)];
    for (std::size_t f = 0; f < features; ++f) largest[f] = std::max(largest[f], other[f]);
    coefficient = std::max(coefficient, coefficients[static_cast<std::size_t>(t)]);
  }
  if (walk) {
    walk->present = std::move(present[0]);
    for (int t = 1; t < threads; ++t) {
      const std::vector<char>& other = present[static_cast<std::size_t>(t)];
      for (std::size_t f = 0; f < features; ++f) walk->present[f] |= other[f];
    }
    walk->highest = *std::max_element(highest.begin(), highest.end());
    walk->out_of_order = std::find(out_of_order.begin(), out_of_order.end(), 1) != out_of_order.end();
    walk->largest.assign(largest.begin(), largest.begin() + static_cast<std::ptrdiff_t>(features));
  }
  if (std::isnan(coefficient)) coefficient = HUGE_VAL;
  largest[features] = bits_of(coefficient);
  process_group().max(largest);
  const double c = double_of(largest[features]) / ranking_total(sample);
  std::vector<fixed_scale> scales(features);
  for (std::size_t f = 1; f < features; ++f) scales[f] = scale_for_terms(2.0 * double_of(largest[f]) * c);
  return scales;
}

void joint_sum::add(int32_t f, double term) {
  const double scaled = term * scales_[static_cast<std::size_t>(f)].up;
  if (in_range(scaled)) units_[static_cast<std::size_t>(f)] += to_units(scaled);
  else if (in_wide_range(scaled)) units_[static_cast<std::size_t>(f)] += to_units_wide(scaled);
  else add_special(f, term);
}

joint_sum::joint_sum(std::vector<fixed_scale> scales)
    : scales_(std::move(scales)), units_(scales_.size(), 0) {}

svector_list joint_sum::finish() {
  const std::size_t features = units_.size();
  communicator& group = process_group();
  if (group.size() > 1) {
    std::vector<int64_t> words(features * units_word_count + 1);
    for (std::size_t f = 0; f < features; ++f) store_units(units_[f], words.data() + f * units_word_count);
    words.back() = static_cast<int64_t>(special_.size());
    group.sum(words);
    for (std::size_t f = 0; f < features; ++f) units_[f] = load_units(words.data() + f * units_word_count);
    if (words.back() > 0) {
      // Rare: some process met a term that is no finite number. Their
      // counts per feature are added over the processes.
      std::vector<int64_t> counts(features * 3, 0);
      for (const auto& [f, t] : special_) {
        const auto k = static_cast<std::size_t>(f) * 3;
        if (std::isnan(t)) ++counts[k + 2];
        else if (t > 0) ++counts[k];
        else ++counts[k + 1];
      }
      group.sum(counts);
      special_.clear();
      for (std::size_t f = 0; f < features; ++f)
        for (int k = 0; k < 3; ++k)
          for (int64_t i = 0; i < counts[f * 3 + static_cast<std::size_t>(k)]; ++i)
            special_.emplace_back(static_cast<int32_t>(f),
                                  k == 2 ? NAN : (k == 0 ? HUGE_VAL : -HUGE_VAL));
    }
  }
  // By feature, then by the bits of the term: an order of the terms alone,
  // whatever thread or process met them.
  std::sort(special_.begin(), special_.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : bits_of(a.second) < bits_of(b.second);
  });
  std::vector<word> kept;
  std::size_t next_special = 0;
  for (std::size_t f = 1; f < features; ++f) {
    double v = from_units(units_[f], scales_[f]);
    units_[f] = 0;
    if (next_special < special_.size() && special_[next_special].first == static_cast<int32_t>(f)) {
      non_finite_terms t;
      double finite = 0;  // a finite term beyond the bound (never expected)
      for (; next_special < special_.size() && special_[next_special].first == static_cast<int32_t>(f);
           ++next_special) {
        const double term = special_[next_special].second;
        if (std::isfinite(term)) finite += term;
        else t.add(term);
      }
      v = t.any() ? t.value() : v + finite;
    }
    if (v > 1e-14 || v < -1e-14) kept.push_back(word{static_cast<int32_t>(f), static_cast<float>(v)});
  }
  special_.clear();
  auto words = my_malloc<word>(kept.size() + 1);
  std::copy(kept.begin(), kept.end(), words.get());
  words[kept.size()] = word{0, 0.0f};
  return create_svector_shallow(handle<word[]>(words.release()), nullptr, 1.0);
}

void sum_over_processes(exact_sum* s) {
  communicator& group = process_group();
  if (group.size() == 1) return;
  std::vector<int64_t> words(exact_sum::word_count);
  s->store(std::span<int64_t, exact_sum::word_count>(words.data(), exact_sum::word_count));
  group.sum(words);
  s->load(std::span<const int64_t, exact_sum::word_count>(words.data(), exact_sum::word_count));
}

}  // namespace korvan
