// The hooks by which both programs reach the ranking application at their
// start and end, for its options and for its part of the help texts.
#pragma once

#include <cstddef>
#include <string>

#include "common/parameters.h"

namespace korvan {

void korvan_learn_api_init(int argc, char** argv);
void korvan_learn_api_exit();
void korvan_classify_api_init(int argc, char** argv);
void korvan_classify_api_exit();

// Why a "--" option and its value cannot be added after `options_so_far`
// others (the message as the programs print it), or an empty text.
std::string application_option_refusal(std::size_t options_so_far, const char* option, const char* value);

// Appends a "--" option and its value to app_args. Returns false after
// writing why when they do not fit the limits (the caller shows its help).
bool add_application_option(struct_learning_parms* sparm, const char* option, const char* value);

// Sets num_features to -1, then rejects the "--" options (the application knows none).
void parse_struct_parameters(struct_learning_parms* sparm);
void parse_struct_parameters_classify(struct_learning_parms* sparm);

void print_struct_help();
void print_struct_help_classify();

// The notice block that both programs print in their help texts.
void print_notice();
// The first lines of both help texts: the banner of the named module
// ("learning" or "classification"), the versions it includes, the notice.
void print_help_banner(const char* module);

}  // namespace korvan
