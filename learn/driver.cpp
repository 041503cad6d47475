#include "learn/driver.h"

#include <cstdio>
#include <string>
#include <utility>

#include "api/app_hooks.h"
#include "api/model_handoff.h"
#include "api/ranking_data.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "learn/command_line.h"

namespace korvan {

namespace {

void progress(const char* text) {
  if (struct_verbosity >= 1) {
    std::printf("%s", text);
    std::fflush(stdout);
  }
}

void progress_done() {
  if (struct_verbosity >= 1) {
    std::printf("done\n");
    std::fflush(stdout);
  }
}

// Until the trainers are built in, a run reports what it read and stops
// without a model file, rather than writing a model nobody trained.
[[noreturn]] void training_unavailable(struct_sample sample, struct_model sm, struct_learning_parms* sparm,
                                       learning_parms* lparm, kernel_parms* kparm) {
  init_struct_model(sample, &sm, sparm, lparm, kparm);
  std::printf("\nTraining is not available in this build yet: no model was written.\n");
  free_struct_sample(std::move(sample));
  free_struct_model(std::move(sm));
  korvan_learn_api_exit();
  exit_process(1);
}

}  // namespace

int korvan_learn_main(int argc, char** argv) {
  std::string trainfile;
  std::string modelfile;
  struct_learning_parms struct_parm;
  learning_parms learn_parm;
  kernel_parms kernel_parm;
  int alg_type = 3;

  korvan_learn_api_init(argc, argv);
  read_input_parameters(argc, argv, &trainfile, &modelfile, &verbosity, &struct_verbosity, &struct_parm,
                        &learn_parm, &kernel_parm, &alg_type);

  progress("Reading training examples...");
  struct_sample sample = read_struct_examples(trainfile.c_str(), &struct_parm);
  progress_done();

  struct_model structmodel;
  switch (alg_type) {
    case 0:  // n-slack
    case 1:  // n-slack with shrinking
    case 2:  // 1-slack, primal
    case 3:  // 1-slack, dual
    case 4:  // 1-slack, dual with constraint cache
    case 9:  // custom extension point
      training_unavailable(std::move(sample), std::move(structmodel), &struct_parm, &learn_parm,
                           &kernel_parm);
    default:
      // The command line admits no other choice.
      exit_process(1);
  }

  progress("Writing learned model...");
  write_struct_model(modelfile.c_str(), &structmodel, &struct_parm);
  progress_done();

  free_struct_sample(std::move(sample));
  free_struct_model(std::move(structmodel));
  korvan_learn_api_exit();
  return 0;
}

}  // namespace korvan
