// Korvan as a library: train a ranking function from logged clicks, score
// and evaluate rankings, read and write model files.
//
// The two programs (korvan_learn, korvan_classify) are thin drivers over
// this header; everything they print and write comes from here, so a
// program built on it gets the same models, scores and figures.
//
//   korvan::training_set set = korvan::read_training_set("train.dat");
//   korvan::learn_parameters p;
//   p.c = 0.1;
//   korvan::ranking_model m = korvan::train(set, p, korvan::silent_sink());
//   korvan::write_ranking_model("model", m);
//
// Errors: every failure is a korvan::error (common/error.h) carrying the
// programs' message, its kind and their exit status; a failed allocation is
// std::bad_alloc. Nothing here ends the process or prints an error.
//
// Threads: the records below are plain values. A training set and a model
// are read-only once made and may be used by several threads at once; two
// trainings (or scorings) may run at the same time, each with its own
// parameters and sink.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"
#include "common/output_sink.h"

namespace korvan {

struct struct_sample;
struct struct_model;
struct model;

// ---------------------------------------------------------------------------
// Training and test sets

// How an example file (or arrays) becomes a set.
struct read_options {
  // Features above this number are dropped from every document (the
  // classifier passes the model's highest feature); 0 or less keeps all.
  long max_feature = 0;
  // The reader's progress lines (the learner's -y): 1 or more prints them.
  int verbosity = 0;
  // Threads for reading a large file: 0 takes every processor the process
  // may use. The set never depends on it.
  int threads = 0;
  // Each ranking's propensity weight is capped at this value (the learner's
  // --clip); 0 or less caps nothing.
  double propensity_clip = 0;
  // A fully labelled test set (the classifier's --eval full): targets are
  // graded relevance, any number of documents of a query may be relevant,
  // and no ranking carries a propensity.
  bool graded = false;
  // For a set that is only trained on: the features the documents use are
  // renumbered 1..k internally when their numbers reach 2^20 with gaps, so
  // that the dense buffers of training follow the features used, not the
  // highest number (the model is written in the file's numbers). Such a set
  // cannot be scored.
  bool compact_features = false;
  // For a set that is only trained on, and only by a training that
  // flat_training() accepts: the documents are kept as ranges of sample-wide
  // arrays, without a record per document (about a third less memory at ten
  // documents of twenty non-zeros). Such a set cannot be scored, and other
  // trainings refuse it. For read_training_set; make_training_set builds
  // records whatever it says.
  bool flat = false;
  // For arrays (make_training_set): the number their first feature has.
  // 1 reads them as the example file numbers features; 0 takes zero-based
  // column indices (SciPy's), feature number = index + 1. Messages quote
  // the documents in the file's numbering either way.
  int feature_base = 1;
};

// Rankings grouped by query id: all documents of one query form a ranking,
// exactly one of them is relevant (target above 0) and its cost is the
// propensity weight of the ranking. Read-only once made; move-only.
class training_set {
 public:
  training_set();
  ~training_set();
  training_set(training_set&&) noexcept;
  training_set& operator=(training_set&&) noexcept;
  training_set(const training_set&) = delete;
  training_set& operator=(const training_set&) = delete;

  long ranking_count() const;
  long document_count() const;
  // The highest feature number any document uses.
  long highest_feature() const;
  // The number of ordered pairs of documents (different targets) over all
  // rankings: the learner's default loss function scales epsilon by it.
  double pair_count() const;
  // The cap the set was read with (0: none) and the rankings it capped.
  double propensity_clip() const;
  long clipped_rankings() const;

  // The rankings as the trainers and the scorer use them.
  // (For the programs and the layers below; embedders need not use it.)
  const struct_sample& sample() const;

  struct impl;
  explicit training_set(std::unique_ptr<impl> p);

 private:
  std::unique_ptr<impl> impl_;
};

// Reads an example file ("target qid:n feature:value ... # comment" lines).
// The reader's progress lines go to `sink`. Errors are those the programs
// report for the same file (kind bad_input or io).
training_set read_training_set(const std::string& path, const read_options& options = {},
                               output_sink& sink = silent_sink());

// Builds a set from arrays in compressed sparse row form: document i has the
// features indices[indptr[i] .. indptr[i+1]) with values[...], target
// targets[i], query id query_ids[i] and cost costs[i]. Feature numbers are
// those of the example file (1 and up, rising within a document). The set
// is the one an example file of the same content gives (its numbers written
// so that they read back as the same doubles): the documents' words are
// filled straight from the arrays (values stored as floats, as the reader
// stores them), grouped, weighed and cut as the reader's. Content that
// such a file would not give a set for is refused with the reader's message
// for it; the message for a document that does not read as a line quotes it
// as that line, and "line" in the query-id order message counts documents
// from 0, as it counts the file's examples. The arrays are only read, and
// may be released once the call returns. Large arrays are built on
// options.threads threads; the set does not depend on their number.
training_set make_training_set(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                               std::span<const double> values, std::span<const double> targets,
                               std::span<const std::int64_t> query_ids, std::span<const double> costs,
                               const read_options& options = {});

// The array types make_training_set also takes as they are, without a
// conversion: offsets and feature numbers of 32 or 64 bits, values of
// float or double (as SciPy and NumPy hold them).
template <class Offset, class Index, class Value>
concept csr_types = (std::same_as<Offset, std::int32_t> || std::same_as<Offset, std::int64_t>) &&
                    (std::same_as<Index, std::int32_t> || std::same_as<Index, std::int64_t>) &&
                    (std::same_as<Value, float> || std::same_as<Value, double>);

// As above, for the other array types (spans of const elements, given as
// such: the types are deduced from them).
template <class Offset, class Index, class Value>
  requires csr_types<Offset, Index, Value>
training_set make_training_set(std::span<const Offset> indptr, std::span<const Index> indices,
                               std::span<const Value> values, std::span<const double> targets,
                               std::span<const std::int64_t> query_ids, std::span<const double> costs,
                               const read_options& options = {});

// ---------------------------------------------------------------------------
// Learning parameters: every option of the learner, with its defaults.

struct kernel_parameters {
  int type = 0;            // -t: 0 linear, 1 polynomial, 2 rbf, 3 sigmoid, 4 user defined
  int degree = 3;          // -d
  double gamma = 1.0;      // -g
  double coef_lin = 1.0;   // -s
  double coef_const = 1.0; // -r
  std::string custom = "empty";  // -u
};

struct learn_parameters {
  // General
  int struct_verbosity = 1;  // -v: trainer and driver trace
  int verbosity = 0;         // -y: optimizer, solver and reader trace
  // Learning
  double c = -0.01;          // -c: must be set above 0
  int slack_norm = 1;        // -p
  int loss_type = 2;         // -o: 1 slack rescaling, 2 margin rescaling
  int loss_function = 1;     // -l
  // Optimization
  int algorithm = 3;         // -w: 0, 1 (n-slack), 2, 3, 4 (1-slack), 9 (custom)
  double epsilon = 0.001;    // -e
  long new_constraint_batch = 100;  // -k
  int constraint_cache_size = 5;    // -f
  double batch_size = 100.0;        // -b
  // Decomposition optimizer
  int new_vars_in_qp = 0;       // -n (0: as many as -q)
  int max_qp_size = 10;         // -q
  int kernel_cache_mb = 40;     // -m
  int iter_to_shrink = 100;     // -h
  int max_iterations = 100000;  // -#
  kernel_parameters kernel;
  // Output
  std::string alpha_file;       // -a: empty writes none
  // "--name value" options, in order, for the ranking application.
  std::vector<std::pair<std::string, std::string>> app_options;
  // Threads of the passes that run on several: 0 takes every processor the
  // process may use. No result depends on it.
  int threads = 0;
  // The caller's token to stop the training: when it is requested, train
  // ends within a fraction of a second by throwing korvan::cancelled. Null
  // runs to the end.
  const cancel_token* cancel = nullptr;

  // Throws korvan::error (kind bad_parameter) with the learner's message
  // for the first parameter it refuses, as the learner checks them.
  void validate() const;
};

// Whether a training with `p` can take a set read with read_options::flat:
// the linear kernel, a 1-slack trainer without a constraint cache (-w 2 or
// 3), margin rescaling, the plain slack norm and a trace below -v 3.
bool flat_training(const learn_parameters& p);

// The learner's command line: "korvan_learn [options] example_file [model_file]".
struct learn_command {
  enum class action { train, help, version };
  action what = action::train;
  learn_parameters parameters;  // validated when `what` is train
  std::string example_file;
  std::string model_file = "korvan_model";
  // --clip: the set is read with this cap (read_options::propensity_clip).
  double propensity_clip = 0;
};

// Reads the arguments as korvan_learn does (argv[0] is the program). A usage
// error is a korvan::error of kind bad_parameter whose usage() says what
// the program shows after the message. Help and version are returned, not
// printed.
learn_command parse_learn_command_line(int argc, const char* const* argv);

// ---------------------------------------------------------------------------
// Models

// A trained or loaded model. Read-only and cheap to copy (copies share it).
class ranking_model {
 public:
  ranking_model();
  ~ranking_model();
  ranking_model(const ranking_model&);
  ranking_model& operator=(const ranking_model&);
  ranking_model(ranking_model&&) noexcept;
  ranking_model& operator=(ranking_model&&) noexcept;

  int kernel_type() const;
  bool is_linear() const { return kernel_type() == 0; }
  // The highest feature number the model knows.
  long highest_feature() const;
  // A linear model's weights: entry f is the weight of feature f (entry 0
  // is unused and 0), up to the highest feature its support vectors hold
  // (features beyond have weight 0). Throws korvan::error
  // (bad_parameter) for a kernel model.
  std::vector<double> linear_weights() const;
  // Support vectors plus 1, as the model file counts them.
  long support_vector_count() const;

  // The model as the layers below hold it, as a program that reads the
  // model file holds it (for the programs).
  const struct_model& inner() const;
  // A trained model as the trainer made it (null for a model read from a
  // file): what the model file is written from.
  const model* trained_model() const;

  struct impl;
  explicit ranking_model(std::shared_ptr<const impl> p);

 private:
  friend void write_ranking_alphas(const ranking_model& model, output_sink& sink, int verbosity);
  friend void write_ranking_model(const std::string& path, const ranking_model& model, output_sink& sink,
                                  int verbosity);
  // inner() without the dense weights, which it sums on first use.
  const struct_model& held() const;
  std::shared_ptr<const impl> impl_;
};

// Trains a model on `set` with `parameters` (validated first), writing the
// trainer's trace to `sink` exactly as korvan_learn prints it. The same set
// and parameters give the same model, byte for byte, in any process, on any
// thread, beside any other training.
ranking_model train(const training_set& set, const learn_parameters& parameters, output_sink& sink);

// Reads a model file as korvan_classify does; errors are its messages.
ranking_model read_ranking_model(const std::string& path, output_sink& sink = silent_sink(),
                                 int verbosity = 0);
// Writes the very bytes korvan_learn writes for the model. The file is
// replaced only once it is complete.
void write_ranking_model(const std::string& path, const ranking_model& model,
                         output_sink& sink = silent_sink(), int verbosity = 0);
// Writes the dual values of the training's last QP to the alpha file its
// parameters named (learn_parameters::alpha_file), as korvan_learn does
// after its model; nothing for a model that names none. A training that
// fails writes no alpha file, so an earlier one stays as it was.
void write_ranking_alphas(const ranking_model& model, output_sink& sink = silent_sink(), int verbosity = 0);

// ---------------------------------------------------------------------------
// Scoring and evaluation

// One score per document, in the set's order (file order). `threads` as in
// read_options; the scores never depend on it.
std::vector<double> score(const ranking_model& model, const training_set& set, int threads = 0);

// The figures korvan_classify prints for predictions of a test set.
struct evaluation_report {
  double average_loss = 0;        // "Average loss on test set"
  double zero_one_error = 0;      // percent of rankings with loss > 0
  long correct = 0;               // rankings with loss 0
  long incorrect = 0;
  long total = 0;                 // rankings
  double swapped_pairs = 0;       // "Total Num Swappedpairs"
  double swapped_pairs_percent = 0;  // "Avg Swappedpairs Percent"
  double average_rank = 0;        // "Avg Rank of Positive Examples" (SNIPS)
  bool has_accuracy = true;       // false when a ranking carries no targets
};

// Evaluates `scores` (one per document of `set`, as score() gives them).
evaluation_report evaluate(const training_set& set, std::span<const double> scores);
// Scores and evaluates in one call.
evaluation_report evaluate(const ranking_model& model, const training_set& set, int threads = 0);

// The library's version, as `korvan_learn --version` prints it ("V1.00").
const char* version();

}  // namespace korvan
