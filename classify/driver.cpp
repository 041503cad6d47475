#include "classify/driver.h"

#include <cstdio>
#include <string>
#include <vector>

#include "api/app_hooks.h"
#include "api/ranking.h"
#include "classify/command_line.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/model.h"
#include "common/output_file.h"
#include "common/parallel.h"
#include "korvan/korvan.h"
#include "korvan/scoring.h"

namespace korvan {

namespace {

// Writes the ranges' lines in order, releasing each once written.
void write_predictions(output_file* predictions, std::vector<std::string>* text) {
  for (std::string& lines : *text) {
    if (std::fwrite(lines.data(), 1, lines.size(), predictions->stream()) != lines.size()) predictions->check();
    std::string().swap(lines);
  }
  predictions->commit();
}

void print_statistics(const evaluation_report& r, double runtime) {
  if (struct_verbosity >= 1) {
    std::printf("done\n");
    std::printf("Runtime (without IO) in cpu-seconds: %.2f\n", runtime * 0.01);
  }
  if (r.has_accuracy && struct_verbosity >= 1) {
    std::printf("Average loss on test set: %.4f\n", r.average_loss);
    std::printf("Zero/one-error on test set: %.2f%% (%ld correct, %ld incorrect, %d total)\n", r.zero_one_error,
                r.correct, r.incorrect, static_cast<int>(r.total));
  }
  std::printf("NOTE: The loss reported above is the fraction of swapped pairs averaged over\n");
  std::printf("      all rankings. The zero/one-error is fraction of perfectly correct\n");
  std::printf("      rankings!\n");
  std::printf("Total Num Swappedpairs  : %6.0f\n", r.swapped_pairs);
  std::printf("Avg Swappedpairs Percent: %6.2f\n", r.swapped_pairs_percent);
  std::printf("Avg Rank of Positive Examples: %6.2f (via SNIPS Estimator "
              "[self-normalized inverse propensity scoring, see the references of korvan_learn -?])\n",
              r.average_rank);
}

}  // namespace

int korvan_classify_main(int argc, char** argv) {
  korvan_classify_api_init(argc, argv);
  classify_files files;
  struct_learning_parms sparm;
  read_input_parameters(argc, argv, &files, &sparm, &verbosity, &struct_verbosity);
  output_sink& out = standard_output_sink();

  if (struct_verbosity >= 1) {
    std::printf("Reading model...");
    std::fflush(stdout);
  }
  const ranking_model m = read_ranking_model(files.modelfile, out, verbosity);
  if (struct_verbosity >= 1) std::printf("done.\n");

  if (struct_verbosity >= 1) {
    std::printf("Reading test examples...");
    std::fflush(stdout);
  }
  read_options reading;
  reading.max_feature = m.highest_feature();
  reading.verbosity = verbosity;
  reading.threads = worker_threads;
  const training_set set = read_training_set(files.testfile, reading, out);
  if (struct_verbosity >= 1) {
    std::printf("done.\n");
    std::fflush(stdout);
    std::printf("Classifying test examples...");
    std::fflush(stdout);
  }

  // The predictions file is opened (or refused) before the scoring starts.
  output_file predictions(files.predictionsfile);
  const struct_sample& sample = set.sample();
  const struct_model& sm = m.inner();
  sparm.loss_function = 2;
  sparm.num_features = static_cast<int>(m.highest_feature());
  const ranking_ranges ranges(sample.count, scoring_threads(*sm.inner_model, document_count(sample)));
  double runtime = 0;
  const std::vector<label> predicted = score_rankings(sample, sm, sparm, ranges, &runtime);
  std::vector<std::string> text;
  const test_statistics t = format_and_evaluate(sample, predicted, ranges, sm, sparm, &text);
  write_predictions(&predictions, &text);
  print_statistics(report_of(sample, t), runtime);

  korvan_classify_api_exit();
  // The run is over: ending the process here lets the operating system take
  // back the test set at once instead of a million destructors handing it
  // back piece by piece.
  exit_process(0);
}

}  // namespace korvan
