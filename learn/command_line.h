// The learner's command line: options into the three parameter records and
// the two file names, their validation, and the help text.
#pragma once

#include <string>

#include "common/parameters.h"
#include "korvan/korvan.h"

namespace korvan {

// Name of the model file when the command line gives none.
inline constexpr const char* default_model_file = "korvan_model";

// Reads the arguments (parse_learn_command_line). Shows the help or the
// version and ends the process with status 0; shows a usage error's message
// and what follows it (a pause, the help) and ends with status 1. Returns
// valid parameters; an error without a usage hint is thrown on.
learn_command read_command_line(int argc, char** argv);

// The same into the records of the layers below, as the learner's tests and
// benchmarks take them.
void read_input_parameters(int argc, char** argv, std::string* trainfile, std::string* modelfile,
                           int* verbosity, int* struct_verbosity, struct_learning_parms* sparm,
                           learning_parms* lparm, kernel_parms* kparm, int* alg_type);

void print_help();

// Prompts with "(more)" and waits for one character on standard input.
void wait_any_key();

}  // namespace korvan
