// The pass over all rankings that every iteration of the 1-slack trainers
// makes under the linear kernel: each ranking's most violated label, its
// scaled difference psi(x, y)/n - psi(x, ybar)/n and right-hand side loss/n,
// summed into one joint constraint. Also the parallel building of the psi
// cache.
//
// Every sum is exact (struct/joint_sum.h): each thread adds its rankings'
// terms into integers of its own, which are added feature by feature, and
// the processes' sums are added the same way. Every figure is therefore the
// same on one processor and on many, and on any number of processes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "api/ranking.h"
#include "common/exact_sum.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"
#include "struct/joint_sum.h"

namespace korvan {

class linear_joint_pass {
 public:
  linear_joint_pass(const struct_sample& sample, long size_psi);

  // One pass under the current model of `sm`: the joint constraint's vector
  // (the features whose magnitude exceeds 1e-14) and, in *right_side, its
  // right-hand side, both over the rankings of every process. Counts one
  // argmax call per ranking held here. `progress` takes the -v 3 dots.
  svector_list run(struct_model* sm, struct_learning_parms* sparm, double* right_side, long* argmax_count,
                   long* progress = nullptr);

  // The same pass with the documents' scores given (one per document, the
  // rankings' documents in sample order) instead of the model's.
  svector_list run_at(const double* scores, struct_model* sm, struct_learning_parms* sparm, double* right_side,
                      long* argmax_count);

  // Every document's score under m, in that order.
  long document_count() const { return documents_; }
  void score(const model* m, double* scores);

  // The joint violation (the sum over rankings of each one's most violated
  // constraint, divided by n) along the scores base + t * step for t in
  // [lo, hi]. It is a sum of pair hinges: set_segment() sums those that are
  // linear over the whole range once and keeps the others apart, narrow()
  // moves the ones that became linear in a smaller range to the sums, so a
  // line search that narrows its range visits fewer pairs at each probe.
  // These sums run over the rankings held here, in chunk order: the same on
  // any number of threads, but of one process only (the trainer refuses the
  // line search on several).
  void set_segment(const double* base, const double* step, double lo, double hi);
  void narrow(double lo, double hi);
  // The violation at t (within the range) and its derivative in t from the
  // right in *slope.
  double violation_on_segment(double t, double* slope);

  // Rankings per chunk are about n / chunk_count.
  int chunk_count() const { return chunks_; }

  // Drops what the passes so far have summed: the next pass adds every
  // ranking's terms anew, as the first one does. The constraint is the same
  // either way.
  void forget() { have_previous_ = false; }

 private:
  // The pass itself (under the scores, when given) and the sum of its parts;
  // `progress` takes the -v 3 dots of a pass on one thread.
  int pass(struct_model* sm, struct_learning_parms* sparm, const double* scores, double* right_side,
           long* progress);
  void sum_chunk(int k, int slot, struct_model* sm, struct_learning_parms* sparm, const double* scores,
                 long* progress);
  // The path of unscaled one-vector documents, without the -v 3 trace and
  // under the plain slack norm, scored from the scores given or the dense
  // weights of a linear model.
  bool flat_path(const struct_model* sm, const struct_learning_parms* sparm, const double* scores) const;
  svector_list collect(int threads);

  const struct_sample& sample_;
  long size_psi_;
  int chunks_;
  long documents_ = 0;
  // What the scales' walk over every word found, until the set-up has used it.
  joint_walk walk_;
  joint_sum total_;
  // Small feature spaces: each thread's dense sum of its differences
  // (features 0..size_psi) in fixed-point units; the merge reads every entry
  // and sets it back to 0.
  std::vector<std::vector<int128>> partial_;
  // Their 64-bit parts, which the pass adds into (half the memory traffic of
  // 128-bit sums) and moves to the 128-bit ones when an addition would
  // overflow; the merge adds both.
  std::vector<std::vector<int64_t>> partial_low_;
  // The terms beyond the fixed point, per thread or per feature block.
  std::vector<std::vector<std::pair<int32_t, double>>> special_;
  // Large ones: each document's coefficient in this pass, summed after the
  // pass, feature range by feature range, from the documents whose
  // coefficient is not 0; no chunk needs a sum of its own.
  bool by_document_ = false;
  std::vector<long> first_doc_;         // of each ranking, in the numbering of all documents (a sample of records)
  long first_doc(long i) const {
    return sample_.flat_layout ? sample_.examples[static_cast<std::size_t>(i)].x.first
                               : first_doc_[static_cast<std::size_t>(i)];
  }
  std::vector<const word*> words_;      // of every document, in that numbering (a sample of records)
  const word* const* doc_words_ = nullptr;  // words_, or a flat sample's own array
  // Every document is one unscaled vector: the pass reads words_ alone.
  bool flat_ = true;
  int largest_ranking_ = 0;  // documents of the largest ranking
  bool within_range_ = true;  // no term of a pass can leave the fixed point's range
  long highest_ = 0;         // the highest feature of any document
  bool unscored_ = false;    // this pass's weights are all 0: every score is -threshold
  // Each thread's scores and factors of the ranking at hand and the next.
  std::vector<std::vector<double>> scratch_;
  std::vector<std::vector<const word*>> added_words_;  // the words of its documents whose factor is not 0
  std::vector<double> coefficient_;     // of each document in this pass
  // Each feature's fixed-point shift (its scale is 2^shift): the sum by
  // documents reads it for every word, at random, where the scales
  // themselves would take eight times the cache.
  std::vector<int16_t> shift_;
  std::vector<int64_t> low_;  // the sum by documents' 64-bit part (see collect)
  std::vector<exact_sum> chunk_right_side_;
  // Integer sums are associative: a pass's sum is the last pass's plus, for
  // every document whose coefficient changed, its new terms less its old
  // ones, bit for bit the terms a full pass would add and the last one did
  // add. As the training converges fewer and fewer rankings change their
  // label from one iteration to the next, and only their documents are
  // read a second time. The
  // last label of each ranking is kept as its pairs' decisions, one bit a
  // pair, from which its old factors come back exactly; a ranking whose bits
  // are the same adds nothing. Only on the flat path into dense sums whose
  // terms need no check, and while the pairs are few next to the documents
  // (otherwise every pass is a full one).
  bool tracks_ = false;         // the sample allows it
  bool tracking_ = false;       // this pass records its decisions
  bool have_previous_ = false;  // decisions_[1 - current_] and held_ are the last recording pass's
  bool against_ = false;        // this pass adds the changes since that one
  long last_changed_ = 0;       // rankings whose decisions changed in it
  std::vector<long> changed_;   // in this pass, of each chunk
  bool in_pass_ = false;        // a pass began whose sum was not collected
  int current_ = 0;             // decisions_[current_] takes this pass's
  // Two sets of bits, so that a chunk whose thread failed is done again
  // against the same last decisions; each chunk's bits begin at a word.
  std::vector<uint64_t> decisions_[2];
  std::vector<long> first_decision_;  // of each chunk
  // Of each ranking: its one document above all others, which share the
  // lowest target (its pairs are that document's with each other one), or -1.
  std::vector<int8_t> top_;
  std::vector<int128> held_;          // this process's sum of that pass, per feature
  std::vector<exact_sum> held_right_side_;  // and each chunk's right-hand side
  // For the segments, built by the first: every document's target, in the
  // numbering of all documents, and each ranking's lowest target.
  std::vector<double> targets_;
  std::vector<double> lowest_;
  struct hinge {
    double margin, rate, weight;  // weight * max(0, 1 - (margin + t * rate))
  };
  // Of each chunk: the hinges not linear over the range, and the sums
  // sum weight * (1 - margin) and sum weight * rate of those active on all of it.
  std::vector<std::vector<hinge>> open_;
  std::vector<double> active_value_, active_rate_;
};

// The passes (run, run_at) made so far in this process and their
// wall-clock seconds: what the passes of a training cost, for the
// benchmarks.
struct pass_totals {
  long passes = 0;
  double seconds = 0;
};
pass_totals passes_so_far();

// Called at the end of every pass with its wall-clock seconds and the
// context given, while set (null, the default, calls nothing): lets
// train_bench time a contiguous product right after each pass of a
// training, on a machine whose speed moves from one second to the next.
using pass_observer = void (*)(double seconds, void* context) noexcept;
void observe_passes(pass_observer f, void* context);

// psi(x_i, y_i) of every ranking under the linear kernel, each summed and
// sorted into one vector (threshold 1e-14), computed on the threads.
std::vector<svector_list> build_linear_psi_cache(const struct_sample& sample, struct_model* sm,
                                                 struct_learning_parms* sparm);

}  // namespace korvan
