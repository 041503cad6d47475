// The classifier's command line.
#pragma once

#include <string>

#include "common/parameters.h"

namespace korvan {

struct classify_files {
  std::string testfile;
  std::string modelfile;
  std::string predictionsfile = "svm_predictions";
};

// Parses the arguments; returns only when they are complete and valid.
void read_input_parameters(int argc, char** argv, classify_files* files,
                           struct_learning_parms* sparm, int* verbosity_out,
                           int* struct_verbosity_out);

void print_classify_help();

}  // namespace korvan
