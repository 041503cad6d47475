#include "classify/driver.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/app_hooks.h"
#include "api/evaluation.h"
#include "api/joint_feature.h"
#include "api/model_handoff.h"
#include "api/ranking_data.h"
#include "classify/command_line.h"
#include "common/dense.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/output_file.h"
#include "common/parallel.h"

namespace korvan {

namespace {

// Below this much work per thread (documents times the products that score
// one), starting a thread costs more than the scoring.
constexpr long min_work_per_thread = 32768;

// The rankings cut into consecutive ranges, one per thread. The cut depends
// on the thread count; nothing computed from it does.
class ranking_ranges {
 public:
  ranking_ranges(long rankings, int count) : bounds_(static_cast<std::size_t>(count) + 1) {
    for (int k = 0; k <= count; ++k) bounds_[static_cast<std::size_t>(k)] = rankings * k / count;
  }
  int count() const { return static_cast<int>(bounds_.size()) - 1; }
  long first(int k) const { return bounds_[static_cast<std::size_t>(k)]; }
  long end(int k) const { return bounds_[static_cast<std::size_t>(k) + 1]; }

  // Runs task(k) for every range on threads of their own; a range that
  // failed is done again on this thread, where its failure is reported.
  void for_each(const std::function<void(int)>& task) const {
    const std::vector<bool> failed = run_tasks(count(), task);
    for (int k = 0; k < count(); ++k)
      if (failed[static_cast<std::size_t>(k)]) task(k);
  }

 private:
  std::vector<long> bounds_;
};

long document_count(const struct_sample& sample) {
  long documents = 0;
  for (const struct_example& ex : sample.examples) documents += ex.x.doc_count;
  return documents;
}

// The threads worth scoring on: a linear model scores a document with one
// product against its dense weights, a kernel model with one kernel per
// support vector. Scoring only reads the model.
int scoring_threads(const model& m, long documents) {
  const long products = m.kernel.kernel_type == LINEAR ? 1 : std::max(1L, m.sv_count - 1);
  return worker_count(documents * products, min_work_per_thread);
}

// Scores every ranking in one timed pass (reading the processor clock
// around every ranking would cost more than scoring a linear model does).
// Each range counts its kernel evaluations on its own, added in range order.
std::vector<label> score_rankings(const struct_sample& sample, const struct_model& sm,
                                  const struct_learning_parms& sparm, const ranking_ranges& ranges,
                                  double* runtime) {
  std::vector<label> predicted(static_cast<std::size_t>(sample.count));
  std::vector<long> evaluations(static_cast<std::size_t>(ranges.count()), 0);
  const double t0 = get_runtime();
  ranges.for_each([&](int k) {
    kernel_count_scope counted;
    for (long i = ranges.first(k); i < ranges.end(k); ++i)
      predicted[static_cast<std::size_t>(i)] =
          classify_struct_example(sample.examples[static_cast<std::size_t>(i)].x, &sm, &sparm);
    evaluations[static_cast<std::size_t>(k)] = counted.count();
  });
  *runtime = get_runtime() - t0;
  for (long c : evaluations) kernel_cache_statistic += c;
  return predicted;
}

// The "%.8f" lines of one range's predictions ("%.8f" of a score of a few
// units takes about 11 characters).
std::string format_range(const std::vector<label>& predicted, const ranking_ranges& ranges, int k,
                         long documents) {
  std::string lines;
  lines.reserve(static_cast<std::size_t>(12 * documents / ranges.count()));
  for (long i = ranges.first(k); i < ranges.end(k); ++i)
    append_label_text(predicted[static_cast<std::size_t>(i)], &lines);
  return lines;
}

struct test_statistics {
  double loss_sum = 0;
  long correct = 0;
  long incorrect = 0;
  bool no_accuracy = false;
  struct_testing_stats stats;
  full_information_stats full;  // --eval full
};

// Sums the statistics in file order, as one thread would, with the progress
// counts at -v 2. Allocates nothing but the full-information report's
// scratch (a failure there is met again on the calling thread).
test_statistics evaluate_predictions(const struct_sample& sample, const std::vector<label>& predicted,
                                     struct_model* sm, struct_learning_parms* sparm) {
  test_statistics t;
  const long n = sample.count;
  const int cutoff = sparm->full_eval_cutoff;
  std::vector<int> order;
  for (long i = 1; i <= n; ++i) {
    const struct_example& ex = sample.examples[static_cast<std::size_t>(i - 1)];
    const label& prediction = predicted[static_cast<std::size_t>(i - 1)];
    const double l = loss(ex.y, prediction, sparm);
    t.loss_sum += l;
    if (l == 0) ++t.correct;
    else ++t.incorrect;
    if (cutoff > 0)
      add_full_information(evaluate_full_information(ex.y, prediction, cutoff, &order), &t.full);
    else
      eval_prediction(i - 1, ex, prediction, sm, sparm, &t.stats);
    if (empty_label(ex.y)) t.no_accuracy = true;
    if (struct_verbosity >= 2 && i % 100 == 0) {
      std::printf("%ld..", i);
      std::fflush(stdout);
    }
  }
  return t;
}

// Formats the ranges' predictions on threads of their own while this thread
// sums the statistics. A piece that failed (formatting can run out of
// memory) is done again here, where the failure is reported.
test_statistics format_and_evaluate(const struct_sample& sample, const std::vector<label>& predicted,
                                    const ranking_ranges& ranges, struct_model* sm,
                                    struct_learning_parms* sparm, std::vector<std::string>* text) {
  const long documents = document_count(sample);
  text->assign(static_cast<std::size_t>(ranges.count()), std::string());
  const auto format = [&](int k) { (*text)[static_cast<std::size_t>(k)] = format_range(predicted, ranges, k, documents); };
  test_statistics t;
  if (ranges.count() == 1) {
    format(0);
    return evaluate_predictions(sample, predicted, sm, sparm);
  }
  const std::vector<bool> failed = run_tasks(ranges.count() + 1, [&](int k) {
    if (k == 0) t = evaluate_predictions(sample, predicted, sm, sparm);
    else format(k - 1);
  });
  if (failed[0]) t = evaluate_predictions(sample, predicted, sm, sparm);
  for (int k = 0; k < ranges.count(); ++k)
    if (failed[static_cast<std::size_t>(k) + 1]) format(k);
  return t;
}

// Writes the ranges' lines in order, releasing each once written.
void write_predictions(output_file* predictions, std::vector<std::string>* text) {
  for (std::string& lines : *text) {
    if (std::fwrite(lines.data(), 1, lines.size(), predictions->stream()) != lines.size()) predictions->check();
    std::string().swap(lines);
  }
  predictions->commit();
}

void print_statistics(const struct_sample& sample, test_statistics* t, double runtime, struct_model* sm,
                      struct_learning_parms* sparm) {
  const long n = sample.count;
  if (struct_verbosity >= 1) {
    std::printf("done\n");
    std::printf("Runtime (without IO) in cpu-seconds: %.2f\n", runtime * 0.01);
  }
  if (!t->no_accuracy && struct_verbosity >= 1) {
    std::printf("Average loss on test set: %.4f\n", t->loss_sum / static_cast<double>(n));
    std::printf("Zero/one-error on test set: %.2f%% (%ld correct, %ld incorrect, %d total)\n",
                static_cast<double>(t->incorrect) * 100.0 / static_cast<double>(n), t->correct,
                t->incorrect, static_cast<int>(n));
  }
  if (sparm->full_eval_cutoff > 0)
    print_full_information_stats(t->full, sparm->full_eval_cutoff);
  else
    print_struct_testing_stats(sample, sm, sparm, &t->stats);
}

}  // namespace

int korvan_classify_main(int argc, char** argv) {
  korvan_classify_api_init(argc, argv);
  classify_files files;
  struct_learning_parms sparm;
  read_input_parameters(argc, argv, &files, &sparm, &verbosity, &struct_verbosity);

  if (struct_verbosity >= 1) {
    std::printf("Reading model...");
    std::fflush(stdout);
  }
  struct_model sm = read_struct_model(files.modelfile.c_str(), &sparm);
  if (struct_verbosity >= 1) std::printf("done.\n");

  if (sm.inner_model->kernel.kernel_type == LINEAR) {
    std::unique_ptr<model> m = std::move(sm.inner_model);
    add_weight_vector_to_loaded_model(m.get());
    (void)set_inner_model(&sm, std::move(m));
  }

  if (struct_verbosity >= 1) {
    std::printf("Reading test examples...");
    std::fflush(stdout);
  }
  struct_sample sample = read_struct_examples(files.testfile.c_str(), &sparm);
  if (struct_verbosity >= 1) {
    std::printf("done.\n");
    std::fflush(stdout);
    std::printf("Classifying test examples...");
    std::fflush(stdout);
  }

  // The predictions file is opened (or refused) before the scoring starts.
  output_file predictions(files.predictionsfile);
  const ranking_ranges ranges(sample.count, scoring_threads(*sm.inner_model, document_count(sample)));
  double runtime = 0;
  const std::vector<label> predicted = score_rankings(sample, sm, sparm, ranges, &runtime);
  std::vector<std::string> text;
  test_statistics t = format_and_evaluate(sample, predicted, ranges, &sm, &sparm, &text);
  write_predictions(&predictions, &text);
  print_statistics(sample, &t, runtime, &sm, &sparm);

  korvan_classify_api_exit();
  // The run is over: ending the process here lets the operating system take
  // back the test set at once instead of a million destructors handing it
  // back piece by piece.
  exit_process(0);
}

}  // namespace korvan
