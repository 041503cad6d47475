#include "classify/driver.h"

#include <cstdio>
#include <functional>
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

// Below this many documents per thread, starting a thread costs more than
// scoring them.
constexpr long min_documents_per_thread = 32768;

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
    add_weight_vector_to_linear_model(m.get());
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

  output_file predictions(files.predictionsfile);
  const long n = sample.count;
  // A linear model scores a document with one product against weights that
  // nothing writes to, so the rankings are scored, and their predictions
  // formatted, in ranges on several threads; the kernels count their
  // evaluations in a process-wide counter, so other models stay on this
  // thread.
  long documents = 0;
  for (const struct_example& ex : sample.examples) documents += ex.x.doc_count;
  const int threads =
      sm.inner_model->kernel.kernel_type == LINEAR ? worker_count(documents, min_documents_per_thread) : 1;
  std::vector<long> bounds(static_cast<std::size_t>(threads) + 1);
  for (int k = 0; k <= threads; ++k) bounds[static_cast<std::size_t>(k)] = n * k / threads;
  const auto first = [&](int k) { return bounds[static_cast<std::size_t>(k)]; };
  const auto end = [&](int k) { return bounds[static_cast<std::size_t>(k) + 1]; };
  const auto for_each_range = [&](const std::function<void(int)>& task) {
    const std::vector<bool> failed = run_tasks(threads, task);
    for (int k = 0; k < threads; ++k)
      if (failed[static_cast<std::size_t>(k)]) task(k);  // reports the failure here
  };

  // All rankings are scored in one timed pass: reading the processor clock
  // around every ranking would cost more than scoring a linear model does.
  std::vector<label> predicted(static_cast<std::size_t>(n));
  const double t0 = get_runtime();
  for_each_range([&](int k) {
    for (long i = first(k); i < end(k); ++i)
      predicted[static_cast<std::size_t>(i)] =
          classify_struct_example(sample.examples[static_cast<std::size_t>(i)].x, &sm, &sparm);
  });
  const double runtime_sum = get_runtime() - t0;
  // Each range is formatted into a text of its own thread, handed over at
  // the end ("%.8f" of a score of a few units takes about 11 characters).
  std::vector<std::string> text(static_cast<std::size_t>(threads));
  const auto format = [&](int k) {
    std::string lines;
    lines.reserve(static_cast<std::size_t>(12 * documents / threads));
    for (long i = first(k); i < end(k); ++i) append_label_text(predicted[static_cast<std::size_t>(i)], &lines);
    text[static_cast<std::size_t>(k)] = std::move(lines);
  };
  // The statistics are summed on this thread in file order, as one thread
  // would sum them, while the others format.
  double loss_sum = 0;
  long correct = 0, incorrect = 0;
  bool no_accuracy = false;
  struct_testing_stats stats;
  const auto evaluate = [&] {
    loss_sum = 0;
    correct = incorrect = 0;
    no_accuracy = false;
    for (long i = 1; i <= n; ++i) {
      const struct_example& ex = sample.examples[static_cast<std::size_t>(i - 1)];
      const label& prediction = predicted[static_cast<std::size_t>(i - 1)];
      const double l = loss(ex.y, prediction, &sparm);
      loss_sum += l;
      if (l == 0) ++correct;
      else ++incorrect;
      eval_prediction(i - 1, ex, prediction, &sm, &sparm, &stats);
      if (empty_label(ex.y)) no_accuracy = true;
      if (struct_verbosity >= 2 && i % 100 == 0) {
        std::printf("%ld..", i);
        std::fflush(stdout);
      }
    }
  };
  if (threads == 1) {
    format(0);
    evaluate();
  } else {
    const std::vector<bool> failed = run_tasks(threads + 1, [&](int k) {
      if (k == 0) evaluate();
      else format(k - 1);
    });
    // Evaluating allocates nothing and cannot fail; formatting can run out
    // of memory, which is reported here.
    if (failed[0]) evaluate();
    for (int k = 0; k < threads; ++k)
      if (failed[static_cast<std::size_t>(k) + 1]) format(k);
  }
  for (std::string& lines : text) {
    if (std::fwrite(lines.data(), 1, lines.size(), predictions.stream()) != lines.size()) predictions.check();
    std::string().swap(lines);
  }
  predictions.commit();

  if (struct_verbosity >= 1) {
    std::printf("done\n");
    std::printf("Runtime (without IO) in cpu-seconds: %.2f\n", runtime_sum * 0.01);
  }
  if (!no_accuracy && struct_verbosity >= 1) {
    std::printf("Average loss on test set: %.4f\n", loss_sum / static_cast<double>(n));
    std::printf("Zero/one-error on test set: %.2f%% (%ld correct, %ld incorrect, %d total)\n",
                static_cast<double>(incorrect) * 100.0 / static_cast<double>(n), correct, incorrect,
                static_cast<int>(n));
  }
  print_struct_testing_stats(sample, &sm, &sparm, &stats);

  korvan_classify_api_exit();
  // The run is over: ending the process here lets the operating system take
  // back the test set at once instead of a million destructors handing it
  // back piece by piece.
  exit_process(0);
}

}  // namespace korvan
