#include "learn/driver.h"

#include <cstdio>

#include "api/app_hooks.h"
#include "api/ranking_data.h"
#include "common/communicator.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "korvan/korvan.h"
#include "learn/command_line.h"

namespace korvan {

namespace {

void progress(const char* text) {
  if (struct_verbosity >= 1) {
    std::printf("%s", text);
    std::fflush(stdout);
  }
}

void progress_done() { progress("done\n"); }

}  // namespace

int korvan_learn_main(int argc, char** argv) {
  korvan_learn_api_init(argc, argv);
  const learn_command cmd = read_command_line(argc, argv);
  const learn_parameters& p = cmd.parameters;
  verbosity = p.verbosity;
  struct_verbosity = p.struct_verbosity;
  output_sink& out = standard_output_sink();
  // Only the 1-slack trainers sum their rankings over several processes.
  if (distributed() && (p.algorithm < 2 || p.algorithm > 4))
    fail(1, "ERROR: Training on several processes needs a 1-slack algorithm (-w 2, 3 or 4)!\n");

  progress("Reading training examples...");
  read_options reading;
  reading.verbosity = p.verbosity;
  reading.threads = p.threads;
  reading.propensity_clip = cmd.propensity_clip;
  // The learner never scores its training set; the weight dump of -v 4
  // lists the features by their numbers in the file.
  reading.compact_features = p.struct_verbosity < 4;
  // A training whose passes read only the words and targets is spared the
  // documents' records.
  reading.flat = flat_training(p);
  const training_set set = read_training_set(cmd.example_file, reading, out);
  // An unknown loss function is refused as the set is read.
  (void)loss_function_epsilon(p.loss_function, p.epsilon, set.pair_count(), ranking_total(set.sample()));
  progress_done();

  const ranking_model model = train(set, p, out);

  progress("Writing learned model...");
  // Every process holds the same model; the first one writes it.
  if (process_group().rank() == 0) write_ranking_model(cmd.model_file, model, out, p.verbosity);
  progress_done();
  // Only a run that succeeded replaces an earlier alpha file.
  write_ranking_alphas(model, out, p.verbosity);
  korvan_learn_api_exit();
  return 0;
}

}  // namespace korvan
