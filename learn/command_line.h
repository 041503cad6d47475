// The learner's command line: options into the three parameter records and
// the two file names, their validation, and the help text.
#pragma once

#include <string>

#include "common/parameters.h"

namespace korvan {

// Name of the model file when the command line gives none.
inline constexpr const char* default_model_file = "korvan_model";

// Fills every record from its initial values and the arguments, validates
// them and hands the application its options. Returns only with valid
// parameters; every error (and the help) ends the process.
void read_input_parameters(int argc, char** argv, std::string* trainfile, std::string* modelfile,
                           int* verbosity, int* struct_verbosity, struct_learning_parms* sparm,
                           learning_parms* lparm, kernel_parms* kparm, int* alg_type);

void print_help();

// Prompts with "(more)" and waits for one character on standard input.
void wait_any_key();

}  // namespace korvan
