#include "korvan/korvan.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "api/app_hooks.h"
#include "api/model_handoff.h"
#include "api/pair_counts.h"
#include "api/ranking.h"
#include "api/ranking_data.h"
#include "common/cancel.h"
#include "common/fatal.h"
#include "common/kernel.h"
#include "common/model.h"
#include "common/parallel.h"
#include "common/run_context.h"
#include "common/word_store.h"
#include "korvan/records.h"
#include "korvan/scoring.h"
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

const struct_sample& training_set::sample() const {
  static const struct_sample empty;
  return impl_ ? impl_->sample : empty;
}

namespace {

run_settings settings_of(const read_options& options, output_sink& sink) {
  return run_settings{options.verbosity, 1, options.threads, &sink};
}

training_set read_set(const char* path, const read_options& options) {
  auto p = std::make_unique<training_set::impl>();
  p->sample = read_rankings(path, options.max_feature, &p->total_pairs, p->words.get());
  for (const struct_example& ex : p->sample.examples) {
    p->documents += ex.x.doc_count;
    for (const auto& d : ex.x.docs) {
      const svector* v = d->vectors.get();
      if (!v || !v->words) continue;
      const long n = word_count(v->words.get());
      if (n > 0) p->highest_feature = std::max<long>(p->highest_feature, v->words[n - 1].featnum);
    }
  }
  return training_set(std::move(p));
}

// An anonymous file in memory, closed when it goes.
class memory_file {
 public:
  memory_file() : fd_(::memfd_create("korvan-arrays", MFD_CLOEXEC)) {
    if (fd_ < 0) fail_perror("korvan-arrays", errno);
  }
  ~memory_file() { ::close(fd_); }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;
  void write(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail_perror("korvan-arrays", errno);
      done += static_cast<std::size_t>(n);
    }
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

void append_number(std::string* text, double v) {
  char buf[32];
  // The shortest text that reads back as the same double.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  text->append(buf, r.ptr);
}

template <class Int>
void append_integer(std::string* text, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  text->append(buf, r.ptr);
}

// Below this many numbers per thread, a thread costs more than it formats.
constexpr long min_format_work = 1 << 18;

[[noreturn]] void bad_arrays(const char* why) {
  throw error(error_kind::bad_input, std::string("The arrays of the training set do not fit: ") + why + "\n");
}

}  // namespace

training_set read_training_set(const std::string& path, const read_options& options, output_sink& sink) {
  const run_scope run(settings_of(options, sink));
  return read_set(path.c_str(), options);
}

training_set make_training_set(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                               std::span<const double> values, std::span<const double> targets,
                               std::span<const std::int64_t> query_ids, std::span<const double> costs,
                               const read_options& options) {
  const std::size_t n = targets.size();
  if (indptr.size() != n + 1) bad_arrays("indptr needs one entry more than there are targets");
  if (query_ids.size() != n || costs.size() != n) bad_arrays("query_ids and costs need one entry per target");
  if (indices.size() != values.size()) bad_arrays("indices and values differ in length");
  if (indptr[0] != 0) bad_arrays("indptr must start at 0");
  for (std::size_t i = 0; i < n; ++i)
    if (indptr[i + 1] < indptr[i] || static_cast<std::uint64_t>(indptr[i + 1]) > indices.size())
      bad_arrays("indptr must rise and stay within indices");
  // The reader's words for an empty file, without the name of a file.
  if (n == 0) throw error(error_kind::bad_input, "ERROR: no examples in the arrays\n");
  // The documents are written as the lines of an example file and read by
  // the reader, so that every rule of the file and every message for its
  // breach (line numbers are the documents', from 1) hold for arrays alike.
  // The lines are formatted in ranges on several threads and written in
  // order; a range whose thread failed is formatted again here.
  const run_scope run(settings_of(options, silent_sink()));
  const auto format = [&](std::size_t first, std::size_t end) {
    std::string text;
    text.reserve(static_cast<std::size_t>(indptr[end] - indptr[first]) * 16 + (end - first) * 32);
    for (std::size_t i = first; i < end; ++i) {
      append_number(&text, targets[i]);
      text += " qid:";
      append_integer(&text, query_ids[i]);
      text += " cost:";
      append_number(&text, costs[i]);
      for (auto k = static_cast<std::size_t>(indptr[i]); k < static_cast<std::size_t>(indptr[i + 1]); ++k) {
        text += ' ';
        append_integer(&text, indices[k]);
        text += ':';
        append_number(&text, values[k]);
      }
      text += '\n';
    }
    return text;
  };
  const int ranges = worker_count(static_cast<long>(indices.size() + n), min_format_work);
  std::vector<std::string> texts(static_cast<std::size_t>(ranges));
  const auto bound = [&](int k) { return n * static_cast<std::size_t>(k) / static_cast<std::size_t>(ranges); };
  const auto task = [&](int k) { texts[static_cast<std::size_t>(k)] = format(bound(k), bound(k + 1)); };
  const std::vector<bool> failed = run_tasks(ranges, task);
  memory_file file;
  for (int k = 0; k < ranges; ++k) {
    if (failed[static_cast<std::size_t>(k)]) task(k);
    file.write(texts[static_cast<std::size_t>(k)]);
    std::string().swap(texts[static_cast<std::size_t>(k)]);
  }
  return read_set(file.path().c_str(), options);
}

// ---------------------------------------------------------------------------
// Models

struct ranking_model::impl {
  // The model as a program that reads its file holds it (with the dense
  // weights of a linear model): what scoring and evaluation read.
  struct_model sm;
  // A trained model as the trainer made it, which is what its file is
  // written from (null for a model read from a file).
  std::unique_ptr<model> trained;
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
ranking_model make_model(struct_model sm, bool trained) {
  auto p = std::make_shared<ranking_model::impl>();
  if (trained) {
    p->trained = set_inner_model(&sm, model_as_read_back(sm.inner_model.get()));
  }
  if (sm.inner_model->kernel.kernel_type == LINEAR) {
    std::unique_ptr<model> m = set_inner_model(&sm, nullptr);
    add_weight_vector_to_linear_model(m.get());
    (void)set_inner_model(&sm, std::move(m));
  }
  sm.size_psi = sm.inner_model->highest_feature;
  p->sm = std::move(sm);
  return ranking_model(std::move(p));
}

}  // namespace

const struct_model& ranking_model::inner() const {
  if (!impl_ || !impl_->sm.inner_model) no_model();
  return impl_->sm;
}
const model* ranking_model::trained_model() const { return impl_ ? impl_->trained.get() : nullptr; }
int ranking_model::kernel_type() const { return inner().inner_model->kernel.kernel_type; }
long ranking_model::highest_feature() const { return inner().inner_model->highest_feature; }
long ranking_model::support_vector_count() const { return inner().inner_model->sv_count; }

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
  const struct_model& held = m.inner();
  const model* trained = m.trained_model();
  write_model(path.c_str(), trained ? trained : held.inner_model.get());
}

// ---------------------------------------------------------------------------
// Training

namespace {

// Without a single ordered pair every constraint is satisfied by w = 0 and
// the tolerance (relative to the pairs per ranking) is 0: there is nothing
// to learn, and the n-slack trainer would halve its precision until it
// underflowed.
void refuse_without_pairs(const struct_sample& sample) {
  for (const struct_example& ex : sample.examples)
    if (count_pairs(ex.y.values.data(), ex.y.values.data(), ex.y.doc_count).pairs > 0) return;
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
  if (sample.count == 0) throw error(error_kind::bad_input, "The training set holds no rankings.\n");
  learn_records r = to_records(parameters);
  r.sparm.epsilon =
      loss_function_epsilon(parameters.loss_function, parameters.epsilon, set.pair_count(), sample.count);
  refuse_without_pairs(sample);

  struct_model sm;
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
  return make_model(std::move(sm), true);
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

const char* version() { return "V1.00"; }

}  // namespace korvan
