#include "struct/joint_pass.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

#include "api/joint_feature.h"
#include "struct/joint_sum.h"
#include "api/joint_feature_sum.h"
#include "common/sparse_accumulator.h"
#include "api/most_violated.h"
#include "api/pair_counts.h"
#include "api/ranking_data.h"
#include "common/dense.h"
#include "common/communicator.h"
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
// And for this many rankings of a walk over their records and targets.
constexpr long rankings_per_thread = 1000;
// Beyond this many pairs a document on average the bits of the last
// decisions cost more memory than they are worth: every pass is a full one.
constexpr long max_pairs_per_document = 8;

// The bits [at, at + count) of `words` (count below 64) as one number.
inline uint64_t bits_at(const uint64_t* words, long at, int count) {
  const auto w = static_cast<std::size_t>(at >> 6);
  const int b = static_cast<int>(at & 63);
  uint64_t v = words[w] >> b;
  if (b + count > 64) v |= words[w + 1] << (64 - b);
  return v & ((uint64_t{1} << count) - 1);
}

// Writes the count (below 64) bits of v there, as most_violated_factors
// writes its decisions: in sequence, those of the word beyond them cleared.
inline void put_bits(uint64_t* words, long at, uint64_t v, int count) {
  const auto w = static_cast<std::size_t>(at >> 6);
  const int b = static_cast<int>(at & 63);
  const uint64_t before = b ? words[w] & ((uint64_t{1} << b) - 1) : 0;
  words[w] = before | (v << b);
  if (b + count > 64) words[w + 1] = v >> (64 - b);
}

// Whether the bits [from, to) of a and b are the same.
inline bool same_bits(const uint64_t* a, const uint64_t* b, long from, long to) {
  while (from < to) {
    const auto at = static_cast<std::size_t>(from >> 6);
    const int bit = static_cast<int>(from & 63);
    const long count = std::min<long>(64 - bit, to - from);
    const uint64_t mask = (count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1) << bit;
    if ((a[at] ^ b[at]) & mask) return false;
    from += count;
  }
  return true;
}

// A document's score under a linear model's dense weights (features up to
// `last`) as classify_example computes it for a document of one unscaled
// vector, the same operations in the same order.
inline double finish_score(double product, double threshold) {
  double sum = 0.0;
  sum += 1.0 * product;
  return sum - threshold;
}
inline double linear_score(const double* w, long last, double threshold, const word* words) {
  double product = 0.0;
  for (const word* x = words; x->featnum && x->featnum <= last; ++x) product += static_cast<double>(x->value) * w[x->featnum];
  return finish_score(product, threshold);
}

// Scores the `scored` documents of `next` into out and adds the words of
// the `adds` documents of `added` with add(word, factor, taken), factor and
// taken of the document's entries in `factor` and `taken` (0 where taken is
// null), word for word in one loop: a score is one chain of dependent
// additions, which leaves the processor room for the independent work of
// the sums. `scoring` and `adding` tell the words within the weights' and
// the sum's bounds from the end of a document.
template <class Add, class Scoring, class Adding>
void score_and_add(const word* const* next, int scored, const double* w, double threshold, double* out,
                   const word* const* added, const double* factor, const double* taken, int adds, Add add,
                   Scoring scoring, Adding adding) {
  int d = 0, e = 0;
  const word* a = scored ? next[0] : nullptr;
  const word* b = adds ? added[0] : nullptr;
  double product = 0.0;
  while (d < scored && e < adds) {
    const double f = factor[e];
    const double g = taken ? taken[e] : 0.0;
    for (; scoring(a) && adding(b); ++a, ++b) {
      product += static_cast<double>(a->value) * w[a->featnum];
      add(b, f, g);
    }
    if (!scoring(a)) {
      out[d] = finish_score(product, threshold);
      product = 0.0;
      if (++d < scored) a = next[d];
    }
    if (!adding(b) && ++e < adds) b = added[e];
  }
  for (; d < scored; ++d) {
    for (; scoring(a); ++a) product += static_cast<double>(a->value) * w[a->featnum];
    out[d] = finish_score(product, threshold);
    product = 0.0;
    if (d + 1 < scored) a = next[d + 1];
  }
  // The document under way goes on from where the loop left it.
  for (; e < adds; ++e) {
    const double f = factor[e];
    const double g = taken ? taken[e] : 0.0;
    for (; adding(b); ++b) add(b, f, g);
    if (e + 1 < adds) b = added[e + 1];
  }
}

// A ranking of a flat sample as records (documents borrowing its words,
// the true label's targets and factors), made in *out.
const struct_example& record_ranking(const struct_sample& sample, const struct_example& ex, struct_example* out) {
  out->x.docs.clear();
  for (int k = 0; k < ex.x.doc_count; ++k) {
    svector_list v = create_svector_shallow(borrow<word[]>(words_of(sample, ex, k)), handle<char[]>(), 1.0);
    out->x.docs.push_back(create_example(ex.x.first + k, 0, 0, 1.0, std::move(v)));
  }
  out->x.doc_count = ex.x.doc_count;
  out->x.propensity = ex.x.propensity;
  out->y = ex.y;
  out->y.values.assign(targets_of(sample, ex), targets_of(sample, ex) + ex.x.doc_count);
  out->y.factors.assign(factors_of(sample, ex), factors_of(sample, ex) + ex.x.doc_count);
  return *out;
}

// Adds units to a feature's sum kept in two parts: a 64-bit one that takes
// the additions (half the memory traffic of 128 bits) and the 128-bit one
// that takes the 64-bit sum whenever an addition would overflow it. Their
// total is exact.
inline void add_spilling(int64_t& low, int128& wide, int64_t units) {
  int64_t next;
  if (__builtin_add_overflow(low, units, &next)) {
    wide += int128{low} + units;
    next = 0;
  }
  low = next;
}

// 2^e for the shifts of the fixed point (|e| <= 1000), from the bits.
inline double power_of_two(int e) { return std::bit_cast<double>(static_cast<uint64_t>(e + 1023) << 52); }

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

std::atomic<long> pass_count{0};
std::atomic<int64_t> pass_nanoseconds{0};
std::atomic<pass_observer> observer{nullptr};
std::atomic<void*> observer_context{nullptr};

// Counts a pass and its time from construction to destruction.
class pass_timer {
 public:
  pass_timer() : start_(std::chrono::steady_clock::now()) {}
  ~pass_timer() {
    const auto spent = std::chrono::steady_clock::now() - start_;
    pass_nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
    ++pass_count;
    if (const pass_observer f = observer.load()) f(std::chrono::duration<double>(spent).count(), observer_context.load());
  }
  pass_timer(const pass_timer&) = delete;
  pass_timer& operator=(const pass_timer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

void observe_passes(pass_observer f, void* context) {
  observer_context = context;
  observer = f;
}

pass_totals passes_so_far() {
  pass_totals t;
  t.passes = pass_count.load();
  t.seconds = static_cast<double>(pass_nanoseconds.load()) * 1e-9;
  return t;
}

linear_joint_pass::linear_joint_pass(const struct_sample& sample, long size_psi)
    : sample_(sample),
      size_psi_(size_psi),
      chunks_(std::clamp(sample.count, 1, max_chunks)),
      total_(joint_scales(sample, size_psi, &walk_)),
      chunk_right_side_(static_cast<std::size_t>(chunks_)) {
  // What the pass needs of each chunk's rankings, on threads: these walks
  // read every ranking's record and targets, a sizeable share of a pass
  // over a large sample on several processors. Counts and largest values
  // only, so the split does not show in them.
  struct chunk_figures {
    long documents = 0;
    long pairs = 0;
    int largest = 0;
    double coefficient = 0;
    bool weighted = true;
  };
  std::vector<chunk_figures> figures(static_cast<std::size_t>(chunks_));
  // Decided on the feature space of the file, so that renumbering the
  // features used (see compact_feature_numbers) changes no path.
  by_document_ = (sample.file_features.empty() ? size_psi : static_cast<long>(sample.file_features.back())) > dense_limit;
  const long n = sample.count;
  const int threads = worker_count(n, rankings_per_thread);
  striped(chunks_, threads, [&](int k) {
    chunk_figures f;
    for (long i = n * k / chunks_; i < n * (k + 1) / chunks_; ++i) {
      const struct_example& ex = sample.examples[static_cast<std::size_t>(i)];
      f.documents += ex.x.doc_count;
      f.largest = std::max(f.largest, ex.x.doc_count);
      f.coefficient = std::max(f.coefficient, std::fabs(ex.x.propensity) * ex.x.doc_count);
      f.weighted = f.weighted && ex.x.propensity >= 0;
      // Only the dense sums keep decisions, one bit a pair.
      if (!by_document_) for_each_pair(targets_of(sample, ex), ex.x.doc_count, [&f](int, int) { ++f.pairs; });
    }
    figures[static_cast<std::size_t>(k)] = f;
  });
  double coefficient = 0;
  bool weighted = true;
  for (const chunk_figures& f : figures) {
    documents_ += f.documents;
    largest_ranking_ = std::max(largest_ranking_, f.largest);
    coefficient = std::max(coefficient, f.coefficient);
    weighted = weighted && f.weighted;
  }
  // A flat sample's rankings know where they begin.
  if (!sample.flat_layout) {
    first_doc_.resize(static_cast<std::size_t>(n));
    long at = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      first_doc_[i] = at;
      at += sample.examples[i].x.doc_count;
    }
  }
  // The pass reads every document's words once or twice per iteration: one
  // array of their addresses in ranking order saves it the two records per
  // document in between. A document of several vectors (or one scaled)
  // keeps the general path.
  // A flat sample is that array already.
  if (!sample.flat_layout) {
    words_.reserve(static_cast<std::size_t>(documents_));
    for (const struct_example& ex : sample.examples) {
      for (const auto& d : ex.x.docs) {
        const svector* v = d->vectors.get();
        if (v->next || v->factor != 1.0) flat_ = false;
        words_.push_back(v->words.get());
      }
    }
  }
  doc_words_ = sample.flat_layout ? sample.flat.words.data() : words_.data();
  // A term of the pass is a document's coefficient, below |propensity| x
  // documents / n, times a value times its feature's scale: when every
  // such bound lies within the fixed point's range (as the scales were
  // chosen: it fails only for values or weights too large for the scale's
  // reach, or not finite), no term can leave it and the pass adds every
  // term without the check.
  coefficient /= static_cast<double>(std::max(1, ranking_total(sample)));
  // The bound of a feature's terms is that of its largest magnitude (the
  // products round monotonically, and a NaN counts as an infinity), so the
  // scales' walk answers for every word.
  const fixed_scale* scales = total_.scales();
  highest_ = walk_.highest;
  within_range_ = !walk_.out_of_order;
  for (std::size_t f = 1; f < walk_.present.size(); ++f)
    if (walk_.present[f] && !(std::bit_cast<double>(walk_.largest[f]) * coefficient * scales[f].up <= 0x1p61))
      within_range_ = false;
  walk_ = joint_walk{};
  if (!by_document_) {
    // The threads' sums are made by the first pass. The decisions take one
    // bit a pair in each of two sets: a set of ten documents with one of
    // them clicked has 9 pairs a ranking, 2 bits a document.
    if (!within_range_ || !flat_) return;
    first_decision_.resize(static_cast<std::size_t>(chunks_));
    long bits = 0, pairs = 0;
    for (int k = 0; k < chunks_; ++k) {
      first_decision_[static_cast<std::size_t>(k)] = bits;
      const long in_chunk = figures[static_cast<std::size_t>(k)].pairs;
      pairs += in_chunk;
      bits += (in_chunk + 63) / 64 * 64;
    }
    // A ranking's loss is then its swapped pairs' weight, which its
    // decisions tell alone.
    tracks_ = weighted && pairs <= max_pairs_per_document * documents_;
    if (!tracks_) {
      first_decision_.clear();
      return;
    }
    for (std::vector<uint64_t>& d : decisions_) d.assign(static_cast<std::size_t>(bits / 64), 0);
    // The usual ranking: one document above all the others, which share the
    // lowest target.
    top_.assign(static_cast<std::size_t>(n), -1);
    striped(chunks_, threads, [&](int k) {
      for (long i = n * k / chunks_; i < n * (k + 1) / chunks_; ++i) {
        const struct_example& ex = sample.examples[static_cast<std::size_t>(i)];
        const double* t = targets_of(sample, ex);
        const int count = ex.x.doc_count;
        if (count > 63) continue;
        const double lowest = lowest_target(t, count);
        int above = 0, top = -1;
        for (int d = 0; d < count; ++d) {
          if (t[d] > lowest) {
            ++above;
            top = d;
          } else if (!(t[d] == lowest)) {
            above = 2;  // a NaN target
          }
        }
        if (above == 1) top_[static_cast<std::size_t>(i)] = static_cast<int8_t>(top);
      }
    });
    held_.assign(static_cast<std::size_t>(size_psi) + 1, 0);
    held_right_side_.resize(static_cast<std::size_t>(chunks_));
    changed_.assign(static_cast<std::size_t>(chunks_), 0);
    last_changed_ = sample.count;
    return;
  }
  coefficient_.assign(static_cast<std::size_t>(documents_), 0.0);
  shift_.resize(static_cast<std::size_t>(size_psi) + 1);
  low_.assign(static_cast<std::size_t>(size_psi) + 1, 0);
  for (std::size_t f = 0; f < shift_.size(); ++f) shift_[f] = static_cast<int16_t>(std::ilogb(total_.scales()[f].up));
}

void linear_joint_pass::sum_chunk(int k, int slot, struct_model* sm, struct_learning_parms* sparm,
                                  const double* scores, long* progress) {
  const auto uk = static_cast<std::size_t>(k);
  const long n = ranking_total(sample_);
  const long first = static_cast<long>(sample_.count) * k / chunks_;
  const long end = static_cast<long>(sample_.count) * (k + 1) / chunks_;
  const double scale = 1.0 / static_cast<double>(n);
  // A pass against the last decisions goes on from the last right-hand side.
  exact_sum right_side = against_ ? held_right_side_[uk] : exact_sum();
  int128* dense = by_document_ ? nullptr : partial_[static_cast<std::size_t>(slot)].data();
  int64_t* low = by_document_ ? nullptr : partial_low_[static_cast<std::size_t>(slot)].data();
  const auto add_units = [dense, low](int32_t f, int64_t units) { add_spilling(low[f], dense[f], units); };
  const fixed_scale* scales = total_.scales();
  std::vector<std::pair<int32_t, double>>* special =
      by_document_ ? nullptr : &special_[static_cast<std::size_t>(slot)];
  // Without the -v 3 trace and under the plain slack norm the rankings are
  // scored and their labels found in this thread's arrays: nothing is
  // allocated per ranking.
  const model* m = sm->inner_model.get();
  if (flat_path(sm, sparm, scores)) {
    std::vector<double>& room = scratch_[static_cast<std::size_t>(slot)];
    const auto largest = static_cast<std::size_t>(largest_ranking_);
    room.resize(6 * largest);
    double* own_scores = room.data();
    double* next_scores = own_scores + largest;
    double* const factors = next_scores + largest;
    double* const last_factors = factors + largest;
    // A changed ranking adds the new terms of each document whose factor
    // changed and takes away its old ones (its old factor in `taken`).
    double* const added_factor = last_factors + largest;
    double* const taken = added_factor + largest;
    std::vector<const word*>& added = added_words_[static_cast<std::size_t>(slot)];
    added.resize(largest);
    uint64_t* const decided = tracking_ ? decisions_[current_].data() : nullptr;
    const uint64_t* const previous = tracking_ && have_previous_ ? decisions_[1 - current_].data() : nullptr;
    const uint64_t* const last_decided = against_ ? previous : nullptr;
    long position = tracking_ ? first_decision_[uk] : 0;
    long changed = 0;  // rankings whose decisions changed
    const double* const w = m->linear_weights.data();
    const long last = static_cast<long>(m->linear_weights.size()) - 1;
    const long size = size_psi_;
    const double threshold = m->threshold;
    const word* const* const doc_words = doc_words_;
    const auto add_word = [dense, scales, special](const word* x, double f) {
      const double v = f * x->value;
      const double scaled = v * scales[x->featnum].up;
      if (in_range(scaled)) dense[x->featnum] += to_units(scaled);
      else special->emplace_back(x->featnum, v);
    };
    const auto ranking_words = [&](long i) { return doc_words + first_doc(i); };
    const auto ranking_size = [&](long i) { return sample_.examples[static_cast<std::size_t>(i)].x.doc_count; };
    const double unscored = finish_score(0.0, threshold);
    const auto score_ranking = [&](long i, double* out) {
      for (int d = 0; d < ranking_size(i); ++d)
        out[d] = unscored_ ? unscored : linear_score(w, last, threshold, ranking_words(i)[d]);
    };
    if (!scores && first < end) score_ranking(first, own_scores);
    for (long i = first; i < end; ++i) {
      const struct_example& ex = sample_.examples[static_cast<std::size_t>(i)];
      if (progress) print_percent_progress(progress, n, 10, ".");
      const int count = ex.x.doc_count;
      const long at = first_doc(i);
      const word* const* const words = doc_words + at;
      const double* s = scores ? scores + at : own_scores;
      const double* const targets = targets_of(sample_, ex);
      const double* truth = factors_of(sample_, ex);
      int adds = 0;
      // The usual ranking's decisions and factors come without a walk over
      // its targets (api/most_violated.h).
      const int top = tracking_ ? top_[static_cast<std::size_t>(i)] : -1;
      if (last_decided) {
        // The pairs' decisions first: a ranking whose decisions stay adds
        // nothing, neither terms nor loss. One that changed adds its new
        // terms and loss and takes away the old ones; the units of a term
        // are cut towards 0, so those of -f are those of f negated.
        const long from = position;
        bool same;
        uint64_t v = 0, last_v = 0;
        if (top >= 0) {
          v = usual_decisions(top, count, s);
          put_bits(decided, position, v, count - 1);
          last_v = bits_at(last_decided, position, count - 1);
          same = last_v == v;
          position += count - 1;
        } else {
          most_violated_decisions(targets, count, s, decided, &position);
          same = same_bits(last_decided, decided, from, position);
        }
        if (!same) {
          ++changed;
          const double p = ex.x.propensity;
          const double now = top >= 0 ? usual_factors(top, count, p, v, factors)
                                      : factors_of_decisions(targets, count, p, decided, from, factors);
          const double then = top >= 0 ? usual_factors(top, count, p, last_v, last_factors)
                                       : factors_of_decisions(targets, count, p, last_decided, from, last_factors);
          right_side.add(loss_of(targets, s, count, now, sparm) / static_cast<double>(n));
          right_side.add(-(loss_of(targets, s, count, then, sparm) / static_cast<double>(n)));
          // Without a branch, whose direction no processor could predict:
          // each entry is written, and counted only when it is one.
          for (int d = 0; d < count; ++d) {
            const double f = scale * (truth[d] - factors[d]);
            const double last_f = scale * (truth[d] - last_factors[d]);
            added[static_cast<std::size_t>(adds)] = words[d];
            added_factor[adds] = f;
            taken[adds] = last_f;
            adds += f != last_f;
          }
        }
      } else {
        const long from = position;
        double violated;
        if (top >= 0) {
          const uint64_t v = usual_decisions(top, count, s);
          put_bits(decided, position, v, count - 1);
          if (previous) changed += bits_at(previous, position, count - 1) != v;
          position += count - 1;
          violated = usual_factors(top, count, ex.x.propensity, v, factors);
        } else {
          violated = decided ? most_violated_factors(targets, count, ex.x.propensity, s, factors, decided, &position)
                             : most_violated_factors(targets, count, ex.x.propensity, s, factors);
          if (previous) changed += !same_bits(previous, decided, from, position);
        }
        right_side.add(loss_of(targets, s, count, violated, sparm) / static_cast<double>(n));
        if (!dense) {
          double* c = coefficient_.data() + at;
          for (int d = 0; d < count; ++d) c[d] = scale * (truth[d] - factors[d]);
          if (!scores && i + 1 < end) score_ranking(i + 1, own_scores);
          continue;
        }
        for (int d = 0; d < count; ++d) {
          const double f = scale * (truth[d] - factors[d]);
          if (f == 0.0) continue;
          added[static_cast<std::size_t>(adds)] = words[d];
          added_factor[adds++] = f;
        }
      }
      // This ranking's words go into the sums while the next one's documents
      // are scored, word for word in one loop: a score is one chain of
      // dependent additions, which leaves the processor room for the
      // independent work of the sums.
      const int scored = !scores && !unscored_ && i + 1 < end ? ranking_size(i + 1) : 0;
      const word* const* const next = scored ? ranking_words(i + 1) : nullptr;
      // Every word lies within both bounds unless the data go beyond them:
      // then each word is checked against them.
      const auto score_and_sum = [&](auto add, const double* old_factor) {
        if (highest_ <= last && highest_ <= size)
          score_and_add(next, scored, w, threshold, next_scores, added.data(), added_factor, old_factor, adds, add,
                        [](const word* x) { return x->featnum != 0; }, [](const word* x) { return x->featnum != 0; });
        else
          score_and_add(next, scored, w, threshold, next_scores, added.data(), added_factor, old_factor, adds, add,
                        [last](const word* x) { return x->featnum && x->featnum <= last; },
                        [size](const word* x) { return x->featnum && x->featnum <= size; });
      };
      if (last_decided)
        // Passes against the last decisions are kept only while every term
        // is below 2^61 in magnitude: the difference of two is an int64,
        // the new term less the old in one read of the words.
        score_and_sum(
            [&add_units, scales](const word* x, double f, double g) {
              const double v = x->value;
              const double up = scales[x->featnum].up;
              add_units(x->featnum, static_cast<int64_t>(f * v * up) - static_cast<int64_t>(g * v * up));
            },
            taken);
      else if (within_range_)
        score_and_sum([&add_units, scales](const word* x, double f, double) {
          add_units(x->featnum, static_cast<int64_t>(f * x->value * scales[x->featnum].up));
        }, nullptr);
      else
        score_and_sum([&add_word](const word* x, double f, double) { add_word(x, f); }, nullptr);
      if (unscored_ && !scores && i + 1 < end) score_ranking(i + 1, next_scores);
      std::swap(own_scores, next_scores);
    }
    chunk_right_side_[uk] = right_side;
    if (tracking_) changed_[uk] = changed;
    return;
  }
  struct_example held;
  for (long i = first; i < end; ++i) {
    // A ranking of a flat sample (which the learner reads only for the path
    // above) gets records for the while, borrowing its words.
    const struct_example& ex = sample_.flat_layout ? record_ranking(sample_, sample_.examples[static_cast<std::size_t>(i)], &held)
                                                   : sample_.examples[static_cast<std::size_t>(i)];
    if (progress) print_percent_progress(progress, n, 10, ".");
    label ybar = scores ? most_violated_from_scores(ex.x, ex.y, scores + first_doc(i), sparm)
                        : find_most_violated_constraint_marginrescaling(ex.x, ex.y, sm, sparm);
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
                                         coefficient_.data() + first_doc(i));
  }
  chunk_right_side_[uk] = right_side;
}

std::vector<svector_list> build_linear_psi_cache(const struct_sample& sample, struct_model* sm,
                                                 struct_learning_parms* sparm) {
  const int n = sample.count;
  std::vector<svector_list> cache(static_cast<std::size_t>(n));
  const long documents = document_count(sample);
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
  // dots go between the lines (counted from this process's first ranking,
  // so that the gathered trace is that of one process). The sums do not
  // depend on the threads, so the model stays the same.
  const pass_timer timer;
  if (progress) *progress += sample_.first;
  const int threads = pass(sm, sparm, nullptr, right_side, progress);
  *argmax_count += sample_.count;
  return collect(threads);
}

bool linear_joint_pass::flat_path(const struct_model* sm, const struct_learning_parms* sparm,
                                  const double* scores) const {
  const model* m = sm->inner_model.get();
  return flat_ && sparm->slack_norm != 2 && struct_verbosity < 3 &&
         (scores || (m->kernel.kernel_type == LINEAR && !m->linear_weights.empty()));
}

int linear_joint_pass::pass(struct_model* sm, struct_learning_parms* sparm, const double* scores,
                            double* right_side, long* progress) {
  const int threads =
      std::max(1, std::min(chunks_, struct_verbosity >= 3 ? 1 : worker_count(documents_, documents_per_thread)));
  if (in_pass_) {
    // The last pass ended in a failure before its sum was collected: what
    // its threads had summed goes, and this pass starts from nothing.
    for (std::vector<int128>& p : partial_) std::fill(p.begin(), p.end(), 0);
    for (std::vector<int64_t>& p : partial_low_) std::fill(p.begin(), p.end(), 0);
    have_previous_ = false;
  }
  in_pass_ = true;
  // The first pass of a training is at w = 0, where every finite value
  // gives a product of exactly +0: the scores need no reading of the words.
  const model* m = sm->inner_model.get();
  unscored_ = within_range_ && m->kernel.kernel_type == LINEAR &&
              std::all_of(m->linear_weights.begin(), m->linear_weights.end(), [](double v) { return v == 0.0; });
  // A pass of another path records no decisions and leaves the last
  // recorded ones and their sum as they are: the next pass that records
  // adds the changes since then.
  tracking_ = tracks_ && flat_path(sm, sparm, scores);
  // When nearly all rankings changed their decisions in the last pass, most
  // will in this one: a full pass then costs less than taking away old
  // terms and adding new ones (at 10 x 20, above some 85% changed). A count
  // of rankings, the same on any number of threads.
  against_ = tracking_ && have_previous_ && 8 * last_changed_ <= 7 * static_cast<long>(sample_.count);
  if (special_.size() < static_cast<std::size_t>(threads)) special_.resize(static_cast<std::size_t>(threads));
  if (scratch_.size() < static_cast<std::size_t>(threads)) scratch_.resize(static_cast<std::size_t>(threads));
  if (added_words_.size() < static_cast<std::size_t>(threads)) added_words_.resize(static_cast<std::size_t>(threads));
  if (!by_document_ && partial_low_.size() < static_cast<std::size_t>(threads))
    partial_low_.resize(static_cast<std::size_t>(threads), std::vector<int64_t>(static_cast<std::size_t>(size_psi_) + 1, 0));
  if (!by_document_ && partial_.size() < static_cast<std::size_t>(threads))
    partial_.resize(static_cast<std::size_t>(threads),
                    std::vector<int128>(static_cast<std::size_t>(size_psi_) + 1, 0));
  // The threads take the chunks in turn as they come free (how fast a
  // thread gets through its words varies), each summing into sums of its
  // own: the sums are exact, so which thread took which chunk changes no
  // bit. A thread that failed leaves the chunks it took, and those no
  // thread reached, to be summed again from 0 (the refill costs one pass
  // over the features, on that rare path only); coefficients are simply
  // rewritten.
  std::atomic<int> next_chunk{0};
  std::vector<int> summed_by(static_cast<std::size_t>(chunks_), -1);  // one writer per entry
  const auto task = [&](int t) {
    special_[static_cast<std::size_t>(t)].clear();
    for (int k; (k = next_chunk.fetch_add(1, std::memory_order_relaxed)) < chunks_;) {
      sum_chunk(k, t, sm, sparm, scores, threads == 1 ? progress : nullptr);
      summed_by[static_cast<std::size_t>(k)] = t;
    }
  };
  if (threads == 1) {
    // The trace of -v 3 comes from every process, in file order.
    if (struct_verbosity >= 3) gathered_trace([&] { task(0); });
    else task(0);
  } else {
    const std::vector<bool> failed = run_tasks(threads, task);
    if (std::find(failed.begin(), failed.end(), true) != failed.end()) {
      // The chunks of the threads that failed, and those no thread
      // finished, go to the sums of the first thread that failed, started
      // again from 0.
      const int redo = static_cast<int>(std::find(failed.begin(), failed.end(), true) - failed.begin());
      for (int t = 0; t < threads; ++t) {
        if (!failed[static_cast<std::size_t>(t)]) continue;
        special_[static_cast<std::size_t>(t)].clear();
        if (!by_document_) {
          std::vector<int128>& p = partial_[static_cast<std::size_t>(t)];
          std::fill(p.begin(), p.end(), 0);
          std::vector<int64_t>& l = partial_low_[static_cast<std::size_t>(t)];
          std::fill(l.begin(), l.end(), 0);
        }
      }
      for (int k = 0; k < chunks_; ++k) {
        const int t = summed_by[static_cast<std::size_t>(k)];
        if (t < 0 || failed[static_cast<std::size_t>(t)]) sum_chunk(k, redo, sm, sparm, scores, nullptr);
      }
    }
  }
  exact_sum r;
  for (const exact_sum& c : chunk_right_side_) r.add(c);
  sum_over_processes(&r);
  *right_side = r.value();
  return threads;
}

svector_list linear_joint_pass::run_at(const double* scores, struct_model* sm, struct_learning_parms* sparm,
                                       double* right_side, long* argmax_count) {
  const pass_timer timer;
  const int threads = pass(sm, sparm, scores, right_side, nullptr);
  *argmax_count += sample_.count;
  return collect(threads);
}

void linear_joint_pass::score(const model* m, double* scores) {
  striped(chunks_, worker_count(documents_, documents_per_thread), [&](int k) {
    const long n = sample_.count;
    for (long i = n * k / chunks_; i < n * (k + 1) / chunks_; ++i) {
      const struct_example& ex = sample_.examples[static_cast<std::size_t>(i)];
      const long at = first_doc(i);
      double* out = scores + at;
      if (flat_ && m->kernel.kernel_type == LINEAR && !m->linear_weights.empty()) {
        const long last = static_cast<long>(m->linear_weights.size()) - 1;
        for (int d = 0; d < ex.x.doc_count; ++d)
          out[d] = linear_score(m->linear_weights.data(), last, m->threshold, doc_words_[at + d]);
      } else if (sample_.flat_layout) {
        // A model without dense weights scores a document of its words
        // alone, as the reader would have made it.
        for (int d = 0; d < ex.x.doc_count; ++d) {
          svector_list v = create_svector_shallow(borrow<word[]>(sample_.flat.words[static_cast<std::size_t>(at + d)]), handle<char[]>(), 1.0);
          const std::unique_ptr<document> doc = borrow_example(at + d, 0, 0, 1.0, v.get());
          out[d] = classify_example(m, doc.get());
        }
      } else {
        for (int d = 0; d < ex.x.doc_count; ++d) out[d] = classify_example(m, ex.x.docs[static_cast<std::size_t>(d)].get());
      }
    }
  });
}

void linear_joint_pass::set_segment(const double* base, const double* step, double lo, double hi) {
  if (lowest_.empty()) {
    // A flat sample holds the targets in this order already.
    if (!sample_.flat_layout) targets_.reserve(static_cast<std::size_t>(documents_));
    lowest_.reserve(static_cast<std::size_t>(sample_.count));
    for (const struct_example& ex : sample_.examples) {
      const double* t = targets_of(sample_, ex);
      if (!sample_.flat_layout) targets_.insert(targets_.end(), t, t + ex.x.doc_count);
      lowest_.push_back(lowest_target(t, ex.x.doc_count));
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
      const long at = first_doc(static_cast<long>(ui));
      for_each_pair_hinge((sample_.flat_layout ? sample_.flat.targets.data() : targets_.data()) + at, lowest_[ui], x.doc_count, x.propensity, base + at, step + at,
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
  // Feature by feature over fixed feature ranges, in fixed-point units
  // (struct/joint_sum.h), so that no order matters: the threads' dense sums,
  // or, for a large space, the words of the documents whose coefficient is
  // not 0 (most are 0 once the model ranks well), each thread adding those
  // of a feature range of its own. Every thread of the sum by documents
  // reads all their words: beyond a few threads the reading, not the
  // adding, bounds it.
  int128* out = total_.units();
  if (by_document_) {
    const int16_t* shift = shift_.data();
    int64_t* low = low_.data();
    const int blocks = std::min(threads, max_document_sum_threads);
    if (special_.size() < static_cast<std::size_t>(blocks)) special_.resize(static_cast<std::size_t>(blocks));
    striped(blocks, blocks, [&](int b) {
      const long first = 1 + size_psi_ * b / blocks;
      const long end = 1 + size_psi_ * (b + 1) / blocks;
      // From 0, so that a block whose thread failed is summed again whole.
      // Each feature adds into 64 bits, which its random accesses keep in
      // half the cache 128 would take; when they would overflow, the sum so
      // far moves to the feature's 128-bit units (rarely but for the most
      // frequent features, whose entries stay cached). Exact either way.
      std::fill(out + first, out + end, int128{0});
      std::fill(low + first, low + end, int64_t{0});
      std::vector<std::pair<int32_t, double>>& special = special_[static_cast<std::size_t>(b)];
      special.clear();
      const double* c = coefficient_.data();
      const auto limit = static_cast<int32_t>(end);
      const auto lowest = static_cast<int32_t>(first);
      for (std::size_t doc = 0; doc < static_cast<std::size_t>(documents_); ++doc) {
        const double factor = c[doc];
        if (factor == 0.0) continue;
        const word* w = doc_words_[doc];
        while (w->featnum && w->featnum < lowest) ++w;
        for (; w->featnum && w->featnum < limit; ++w) {
          const double v = factor * w->value;
          const double scaled = v * power_of_two(shift[w->featnum]);
          if (in_range(scaled)) {
            add_spilling(low[w->featnum], out[w->featnum], static_cast<int64_t>(scaled));
          } else {
            special.emplace_back(w->featnum, v);
          }
        }
      }
      for (long f = first; f < end; ++f) out[f] += low[f];
    });
    for (int b = 0; b < blocks; ++b) total_.add_specials(special_[static_cast<std::size_t>(b)]);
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
          int64_t& l = partial_low_[static_cast<std::size_t>(t)][static_cast<std::size_t>(f)];
          u += p + l;
          p = 0;
          l = 0;
        }
        if (tracking_) {
          // Against the last decisions this pass's terms are the changes
          // since then; a full pass's are the whole sum.
          int128& held = held_[static_cast<std::size_t>(f)];
          held = (against_ ? held : 0) + u;
          u = held;
        }
        out[f] = u;
      }
    });
    for (int t = 0; t < threads; ++t) total_.add_specials(special_[static_cast<std::size_t>(t)]);
  }
  if (tracking_) {
    held_right_side_ = chunk_right_side_;
    last_changed_ = sample_.count;  // unknown after a first pass
    if (have_previous_) {
      last_changed_ = 0;
      for (long c : changed_) last_changed_ += c;
    }
    current_ = 1 - current_;
    have_previous_ = true;
  }
  in_pass_ = false;
  return total_.finish();
}

}  // namespace korvan
