#include "learn/driver.h"

#include <cstdio>
#include <string>
#include <utility>

#include "api/app_hooks.h"
#include "api/model_handoff.h"
#include "api/pair_counts.h"
#include "api/ranking_data.h"
#include "common/communicator.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "learn/command_line.h"
#include "struct/trainers.h"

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

// Without a single ordered pair every constraint is satisfied by w = 0 and
// the tolerance (relative to the pairs per ranking) is 0: there is nothing
// to learn, and the n-slack trainer would halve its precision until it
// underflowed.
void refuse_without_pairs(const struct_sample& sample) {
  int64_t found = 0;
  for (const struct_example& ex : sample.examples)
    if (count_pairs(ex.y.values.data(), ex.y.values.data(), ex.y.doc_count).pairs > 0) {
      found = 1;
      break;
    }
  if (sum_over_processes(found) > 0) return;
  fail(1, "ERROR: No ranking of the training set holds two documents with different targets:\n"
          "       there is nothing to learn. No model was written.\n");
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
  // Only the 1-slack trainers sum their rankings over several processes.
  if (distributed() && (alg_type < 2 || alg_type > 4))
    fail(1, "ERROR: Training on several processes needs a 1-slack algorithm (-w 2, 3 or 4)!\n");

  progress("Reading training examples...");
  struct_sample sample = read_struct_examples(trainfile.c_str(), &struct_parm);
  progress_done();
  refuse_without_pairs(sample);

  struct_model structmodel;
  switch (alg_type) {
    case 0:  // n-slack
    case 1:  // n-slack with shrinking
      svm_learn_struct(sample, &struct_parm, &learn_parm, &kernel_parm, &structmodel, alg_type);
      break;
    case 2:  // 1-slack, primal
    case 3:  // 1-slack, dual
    case 4:  // 1-slack, dual with constraint cache
      svm_learn_struct_joint(sample, &struct_parm, &learn_parm, &kernel_parm, &structmodel, alg_type);
      break;
    case 9:  // custom extension point
      if (!svm_learn_struct_joint_custom(sample, &struct_parm, &learn_parm, &kernel_parm, &structmodel)) {
        // Writing a model nobody trained would hand the classifier a file
        // that ranks nothing.
        fail(1, "No custom algorithm is built into this learner (-w 9): nothing was trained and\n"
                "no model was written.\n");
      }
      break;
    default:
      // The command line admits no other choice.
      exit_process(1);
  }

  progress("Writing learned model...");
  // Every process holds the same model; the first one writes it.
  if (process_group().rank() == 0) write_struct_model(modelfile.c_str(), &structmodel, &struct_parm);
  progress_done();

  free_struct_sample(std::move(sample));
  free_struct_model(std::move(structmodel));
  korvan_learn_api_exit();
  return 0;
}

}  // namespace korvan
