#include "korvan/korvan.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "api/app_hooks.h"
#include "api/model_handoff.h"
#include "api/pair_counts.h"
#include "api/ranking.h"
#include "api/ranking_data.h"
#include "common/cancel.h"
#include "common/communicator.h"
#include "common/fatal.h"
#include "common/kernel.h"
#include "common/model.h"
#include "common/parallel.h"
#include "common/run_context.h"
#include "common/word_store.h"
#include "korvan/arrays.h"
#include "korvan/records.h"
#include "korvan/scoring.h"
#include "optimizer/alpha_file.h"
#include "struct/trainers.h"

namespace korvan {

// ---------------------------------------------------------------------------
// Training sets

struct training_set::impl {
  // The words the documents borrow: the set's own, given back with it (and
  // after the documents, which go first).
  std::unique_ptr<word_store> words = std::make_unique<word_store>();
  struct_sample sample;
  long documents = 0;
  long highest_feature = 0;
  double total_pairs = 0;
  double propensity_clip = 0;
  long clipped = 0;
};

training_set::training_set() : impl_(std::make_unique<impl>()) {}
training_set::~training_set() = default;
training_set::training_set(training_set&&) noexcept = default;
training_set& training_set::operator=(training_set&&) noexcept = default;
training_set::training_set(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

long training_set::ranking_count() const { return impl_ ? impl_->sample.count : 0; }
long training_set::document_count() const { return impl_ ? impl_->documents : 0; }
long training_set::highest_feature() const { return impl_ ? impl_->highest_feature : 0; }
double training_set::pair_count() const { return impl_ ? impl_->total_pairs : 0; }
double training_set::propensity_clip() const { return impl_ ? impl_->propensity_clip : 0; }
long training_set::clipped_rankings() const { return impl_ ? impl_->clipped : 0; }

const struct_sample& training_set::sample() const {
  static const struct_sample empty;
  return impl_ ? impl_->sample : empty;
}

namespace {

run_settings settings_of(const read_options& options, output_sink& sink) {
  return run_settings{options.verbosity, 1, options.threads, &sink};
}

ranking_read how_to_read(const read_options& options) {
  ranking_read how;
  how.num_features = options.max_feature;
  how.propensity_clip = options.propensity_clip > 0 ? options.propensity_clip : 0;
  how.graded = options.graded;
  how.flat = options.flat;
  return how;
}

// The figures of a set once its rankings are made; `highest`, the highest
// feature, is found from the words when not known (below 0).
void finish_set(training_set::impl* p, const ranking_read_result& found, const ranking_read& how, bool compact,
                long highest = -1) {
  p->total_pairs = found.total_pairs;
  p->propensity_clip = how.propensity_clip;
  p->clipped = found.clipped;
  p->documents = document_count(p->sample);
  // The reader knows the highest feature unless features were cut.
  if (highest < 0 && p->sample.highest_feature > 0) highest = p->sample.highest_feature;
  if (highest >= 0) {
    p->highest_feature = highest;
  } else {
    for_each_document_words(p->sample, [p](const word* words) {
      const long n = word_count(words);
      if (n > 0) p->highest_feature = std::max<long>(p->highest_feature, words[n - 1].featnum);
    });
  }
  p->highest_feature = max_over_processes(p->highest_feature);
  // Each process of a group holds a share of the documents, whose features
  // would be renumbered by what that share carries: the numbers, and with
  // them the model's sums, would depend on the split. A set read on
  // several processes keeps the file's numbers.
  if (compact && !distributed()) compact_feature_numbers(&p->sample);
}

training_set read_set(const char* path, const read_options& options) {
  auto p = std::make_unique<training_set::impl>();
  const ranking_read how = how_to_read(options);
  ranking_read_result found;
  p->sample = read_rankings(path, how, &found, p->words.get());
  finish_set(p.get(), found, how, options.compact_features);
  return training_set(std::move(p));
}

[[noreturn]] void bad_arrays(const char* why) {
  throw error(error_kind::bad_input, std::string("The arrays of the training set do not fit: ") + why + "\n");
}

}  // namespace

training_set read_training_set(const std::string& path, const read_options& options, output_sink& sink) {
  const run_scope run(settings_of(options, sink));
  return read_set(path.c_str(), options);
}

namespace {

// The set of documents built from arrays, as read_set makes one of a file's.
template <class Offset, class Index, class Value>
training_set make_set(const csr_view<Offset, Index, Value>& a, const read_options& options) {
  const std::size_t n = a.targets.size();
  if (a.indptr.size() != n + 1) bad_arrays("indptr needs one entry more than there are targets");
  if (a.query_ids.size() != n || a.costs.size() != n) bad_arrays("query_ids and costs need one entry per target");
  if (a.indices.size() != a.values.size()) bad_arrays("indices and values differ in length");
  if (options.feature_base != 0 && options.feature_base != 1) bad_arrays("feature_base must be 0 or 1");
  if (a.indptr[0] != 0) bad_arrays("indptr must start at 0");
  for (std::size_t i = 0; i < n; ++i)
    if (a.indptr[i + 1] < a.indptr[i] || static_cast<std::uint64_t>(a.indptr[i + 1]) > a.indices.size())
      bad_arrays("indptr must rise and stay within indices");
  // The reader's words for an empty file, without the name of a file.
  if (n == 0) throw error(error_kind::bad_input, "ERROR: no examples in the arrays\n");
  const run_scope run(settings_of(options, silent_sink()));
  auto p = std::make_unique<training_set::impl>();
  ranking_read how = how_to_read(options);
  how.flat = false;  // the arrays' documents are records
  array_documents docs = documents_of_arrays(a, options.feature_base == 0 ? 1 : 0, options.max_feature, *p->words);
  ranking_read_result found;
  // The features beyond the bound are left out already.
  p->sample = rank_documents(docs.runs, docs.highest, how, &found);
  finish_set(p.get(), found, how, options.compact_features, docs.highest);
  return training_set(std::move(p));
}

}  // namespace

template <class Offset, class Index, class Value>
  requires csr_types<Offset, Index, Value>
training_set make_training_set(std::span<const Offset> indptr, std::span<const Index> indices,
                               std::span<const Value> values, std::span<const double> targets,
                               std::span<const std::int64_t> query_ids, std::span<const double> costs,
                               const read_options& options) {
  return make_set(csr_view<Offset, Index, Value>{indptr, indices, values, targets, query_ids, costs}, options);
}

training_set make_training_set(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                               std::span<const double> values, std::span<const double> targets,
                               std::span<const std::int64_t> query_ids, std::span<const double> costs,
                               const read_options& options) {
  return make_set(csr_view<std::int64_t, std::int32_t, double>{indptr, indices, values, targets, query_ids, costs},
                  options);
}

#define KORVAN_ARRAYS(Offset, Index, Value)                                                              \
  template training_set make_training_set(std::span<const Offset>, std::span<const Index>,                \
                                          std::span<const Value>, std::span<const double>,                \
                                          std::span<const std::int64_t>, std::span<const double>,         \
                                          const read_options&);
KORVAN_FOR_EACH_CSR_TYPE(KORVAN_ARRAYS)
#undef KORVAN_ARRAYS

// ---------------------------------------------------------------------------
// Models

struct ranking_model::impl {
  // The model as a program that reads its file holds it (with the dense
  // weights of a linear model): what scoring and evaluation read. The
  // weights span the highest feature the support vectors hold, which may
  // be far beyond the features they use (feature 99999999 alone takes
  // 800 MB): they are summed on first use, under `dense_once`, so that a
  // training that only writes its model never holds them.
  mutable struct_model sm;
  mutable std::once_flag dense_once;
  // A trained model as the trainer made it, which is what its file is
  // written from (null for a model read from a file).
  std::unique_ptr<model> trained;
  // The -a file the training named and the values of its last QP.
  std::string alpha_file;
  std::vector<double> alphas;
};

ranking_model::ranking_model() = default;
ranking_model::~ranking_model() = default;
ranking_model::ranking_model(const ranking_model&) = default;
ranking_model& ranking_model::operator=(const ranking_model&) = default;
ranking_model::ranking_model(ranking_model&&) noexcept = default;
ranking_model& ranking_model::operator=(ranking_model&&) noexcept = default;
ranking_model::ranking_model(std::shared_ptr<const impl> p) : impl_(std::move(p)) {}

namespace {

[[noreturn]] void no_model() { throw error(error_kind::bad_parameter, "The model holds no trained model.\n"); }

// A model as the classifier holds it once read: a linear model scores with
// dense weights summed from its support vectors, which the model file does
// not carry. A trained model scores as the same model read back from its
// file does (the file keeps some numbers to fewer digits).
ranking_model make_model(struct_model sm, bool trained, kept_alpha_file* kept = nullptr) {
  auto p = std::make_shared<ranking_model::impl>();
  if (kept) {
    p->alpha_file = kept->name();
    p->alphas = kept->take_values();
  }
  if (trained) {
    p->trained = set_inner_model(&sm, model_as_read_back(sm.inner_model.get()));
  }
  sm.size_psi = sm.inner_model->highest_feature;
  p->sm = std::move(sm);
  return ranking_model(std::move(p));
}

// The dense weights of a linear model (see ranking_model::impl). Summed in
// place rather than by taking the model out and putting it back: another
// thread may read the model's other fields (held()) meanwhile, and must
// never find it gone. Only w and the weights change.
void add_dense_weights(struct_model& sm) {
  model* m = sm.inner_model.get();
  if (m->kernel.kernel_type != LINEAR) return;
  add_weight_vector_to_loaded_model(m);
  sm.w = m->linear_weights.empty() ? nullptr : m->linear_weights.data();
}

}  // namespace

const struct_model& ranking_model::inner() const {
  if (!impl_ || !impl_->sm.inner_model) no_model();
  std::call_once(impl_->dense_once, [this] { add_dense_weights(impl_->sm); });
  return impl_->sm;
}

const struct_model& ranking_model::held() const {
  if (!impl_ || !impl_->sm.inner_model) no_model();
  return impl_->sm;
}
const model* ranking_model::trained_model() const { return impl_ ? impl_->trained.get() : nullptr; }
int ranking_model::kernel_type() const { return held().inner_model->kernel.kernel_type; }
long ranking_model::highest_feature() const { return held().inner_model->highest_feature; }
long ranking_model::support_vector_count() const { return held().inner_model->sv_count; }

std::vector<double> ranking_model::linear_weights() const {
  const model& m = *inner().inner_model;
  if (m.kernel.kernel_type != LINEAR)
    throw error(error_kind::bad_parameter, "Only a linear model has a weight vector.\n");
  return m.linear_weights;
}

ranking_model read_ranking_model(const std::string& path, output_sink& sink, int verbosity_level) {
  const run_scope run(run_settings{verbosity_level, 1, 0, &sink});
  struct_learning_parms sparm;
  return make_model(read_struct_model(path.c_str(), &sparm), false);
}

void write_ranking_model(const std::string& path, const ranking_model& m, output_sink& sink, int verbosity_level) {
  const run_scope run(run_settings{verbosity_level, 1, 0, &sink});
  const model* trained = m.trained_model();
  write_model(path.c_str(), trained ? trained : m.held().inner_model.get());
}

void write_ranking_alphas(const ranking_model& m, output_sink& sink, int verbosity_level) {
  if (!m.impl_ || m.impl_->alpha_file.empty()) return;
  const run_scope run(run_settings{verbosity_level, 1, 0, &sink});
  write_alpha_values(m.impl_->alpha_file, m.impl_->alphas);
}

// ---------------------------------------------------------------------------
// Training

namespace {

// Without a single ordered pair every constraint is satisfied by w = 0 and
// the tolerance (relative to the pairs per ranking) is 0: there is nothing
// to learn, and the n-slack trainer would halve its precision until it
// underflowed.
void refuse_without_pairs(const struct_sample& sample) {
  int64_t found = 0;
  for (const struct_example& ex : sample.examples)
    if (count_pairs(targets_of(sample, ex), targets_of(sample, ex), ex.y.doc_count).pairs > 0) {
      found = 1;
      break;
    }
  // A set spread over several processes (common/communicator.h) counts all.
  if (sum_over_processes(found) > 0) return;
  fail(1, "ERROR: No ranking of the training set holds two documents with different targets:\n"
          "       there is nothing to learn. No model was written.\n");
}

}  // namespace

ranking_model train(const training_set& set, const learn_parameters& parameters, output_sink& sink) {
  parameters.validate();
  const run_scope run(
      run_settings{parameters.verbosity, parameters.struct_verbosity, parameters.threads, &sink});
  const cancel_scope cancellable(parameters.cancel);
  const struct_sample& sample = set.sample();
  if (ranking_total(sample) == 0) throw error(error_kind::bad_input, "The training set holds no rankings.\n");
  if (sample.flat_layout && !flat_training(parameters))
    throw error(error_kind::bad_parameter,
                "A set read flat is for the linear 1-slack trainers (-t 0, -w 2 or 3, -o 2, -p 1, -v below 3) only.\n");
  learn_records r = to_records(parameters);
  r.sparm.epsilon =
      loss_function_epsilon(parameters.loss_function, parameters.epsilon, set.pair_count(), ranking_total(sample));
  refuse_without_pairs(sample);
  r.sparm.propensity_clip = set.propensity_clip();
  r.sparm.clipped_rankings = set.clipped_rankings();

  struct_model sm;
  kept_alpha_file kept;
  switch (r.alg_type) {
    case 0:  // n-slack
    case 1:  // n-slack with shrinking
      svm_learn_struct(sample, &r.sparm, &r.lparm, &r.kparm, &sm, r.alg_type);
      break;
    case 2:  // 1-slack, primal
    case 3:  // 1-slack, dual
    case 4:  // 1-slack, dual with constraint cache
      svm_learn_struct_joint(sample, &r.sparm, &r.lparm, &r.kparm, &sm, r.alg_type);
      break;
    case 9:  // custom extension point
      if (!svm_learn_struct_joint_custom(sample, &r.sparm, &r.lparm, &r.kparm, &sm)) {
        // Writing a model nobody trained would hand the classifier a file
        // that ranks nothing.
        fail(1, "No custom algorithm is built into this learner (-w 9): nothing was trained and\n"
                "no model was written.\n");
      }
      break;
    default:  // validate() admits no other choice
      throw error(error_kind::bad_parameter, "Algorithm type must be either '0', '1', '2', '3', '4', or '9'!\n");
  }
  restore_feature_numbers(sample, &sm);
  return make_model(std::move(sm), true, &kept);
}

// ---------------------------------------------------------------------------
// Scoring and evaluation

namespace {

void check_scores(const training_set& set, std::span<const double> scores) {
  if (scores.size() != static_cast<std::size_t>(set.document_count()))
    throw error(error_kind::bad_parameter, "There must be one score for each document of the set.\n");
}

std::vector<label> labels_of(const training_set& set, std::span<const double> scores) {
  std::vector<label> predicted(static_cast<std::size_t>(set.ranking_count()));
  std::size_t at = 0;
  for (std::size_t i = 0; i < predicted.size(); ++i) {
    const int n = set.sample().examples[i].x.doc_count;
    label& y = predicted[i];
    y.values.assign(scores.begin() + static_cast<std::ptrdiff_t>(at),
                    scores.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(n)));
    y.doc_count = n;
    y.loss = -1;
    y.propensity = -1;
    at += static_cast<std::size_t>(n);
  }
  return predicted;
}

std::vector<label> predict(const ranking_model& m, const training_set& set, int threads) {
  // Its documents carry other numbers than the model's features.
  if (!set.sample().file_features.empty())
    throw error(error_kind::bad_parameter, "A set read with compact feature numbers is for training only.\n");
  if (set.sample().flat_layout) throw error(error_kind::bad_parameter, "A set read flat is for training only.\n");
  const run_scope run(run_settings{0, 0, threads, &silent_sink()});
  const struct_model& sm = m.inner();
  const ranking_ranges ranges(set.ranking_count(), scoring_threads(*sm.inner_model, set.document_count()));
  double runtime = 0;
  struct_learning_parms sparm;
  sparm.loss_function = 2;
  sparm.num_features = static_cast<int>(sm.inner_model->highest_feature);
  return score_rankings(set.sample(), sm, sparm, ranges, &runtime);
}

evaluation_report evaluate_labels(const training_set& set, const std::vector<label>& predicted) {
  const run_scope run(run_settings{0, 0, 0, &silent_sink()});
  struct_model none;
  struct_learning_parms sparm;
  sparm.loss_function = 2;
  return report_of(set.sample(), evaluate_predictions(set.sample(), predicted, none, sparm));
}

}  // namespace

std::vector<double> score(const ranking_model& m, const training_set& set, int threads) {
  const std::vector<label> predicted = predict(m, set, threads);
  std::vector<double> scores;
  scores.reserve(static_cast<std::size_t>(set.document_count()));
  for (const label& y : predicted) scores.insert(scores.end(), y.values.begin(), y.values.end());
  return scores;
}

evaluation_report evaluate(const training_set& set, std::span<const double> scores) {
  check_scores(set, scores);
  return evaluate_labels(set, labels_of(set, scores));
}

evaluation_report evaluate(const ranking_model& m, const training_set& set, int threads) {
  return evaluate_labels(set, predict(m, set, threads));
}

bool flat_training(const learn_parameters& p) {
  return p.kernel.type == 0 && (p.algorithm == 2 || p.algorithm == 3) && p.loss_type == 2 && p.slack_norm == 1 &&
         p.struct_verbosity < 3;
}

const char* version() { return "V1.00"; }

}  // namespace korvan
