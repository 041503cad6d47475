#include "learn/driver.h"

#include <cstdio>

#include "api/app_hooks.h"
#include "api/ranking_data.h"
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

  progress("Reading training examples...");
  read_options reading;
  reading.verbosity = p.verbosity;
  reading.threads = p.threads;
  const training_set set = read_training_set(cmd.example_file, reading, out);
  // An unknown loss function is refused as the set is read.
  (void)loss_function_epsilon(p.loss_function, p.epsilon, set.pair_count(), static_cast<int>(set.ranking_count()));
  progress_done();

  const ranking_model model = train(set, p, out);

  progress("Writing learned model...");
  write_ranking_model(cmd.model_file, model, out, p.verbosity);
  progress_done();
  korvan_learn_api_exit();
  return 0;
}

}  // namespace korvan
