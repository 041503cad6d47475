#include "api/app_hooks.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/fatal.h"
#include "common/run_context.h"

namespace korvan {

namespace {

// The ranking application has no options of its own, so any "--" option
// that reaches it is refused, naming the first one.
void reject_application_options(const struct_learning_parms* sparm) {
  if (sparm->app_arg_count > 0 && !sparm->app_args.empty() && sparm->app_args[0].starts_with('-')) {
    fail(1, "\nUnrecognized option %s!\n\n", sparm->app_args[0].c_str());
  }
}

}  // namespace

std::string application_option_refusal(std::size_t options_so_far, const char* option, const char* value) {
  if (options_so_far >= app_option_limit)
    return "\nToo many application options (at most 10 \"--\" options)!\n\n";
  if (std::strlen(option) > app_arg_text_limit)
    return "\nAn application option name is too long (at most 299 characters)!\n\n";
  if (std::strlen(value) > app_arg_text_limit)
    return "\nThe value of the application option " + std::string(option) +
           " is too long (at most 299 characters)!\n\n";
  return std::string();
}

bool add_application_option(struct_learning_parms* sparm, const char* option, const char* value) {
  const std::string refusal =
      application_option_refusal(static_cast<std::size_t>(sparm->app_arg_count) / 2, option, value);
  if (!refusal.empty()) {
    trace_write(refusal.data(), refusal.size());
    return false;
  }
  sparm->app_args.emplace_back(option);
  sparm->app_args.emplace_back(value);
  sparm->app_arg_count += 2;
  return true;
}

void korvan_learn_api_init(int /*argc*/, char** /*argv*/) {}
void korvan_learn_api_exit() {}
void korvan_classify_api_init(int /*argc*/, char** /*argv*/) {}
void korvan_classify_api_exit() {}

void parse_struct_parameters(struct_learning_parms* sparm) {
  // The highest feature number is taken from the training set later on.
  sparm->num_features = -1;
  reject_application_options(sparm);
}

void parse_struct_parameters_classify(struct_learning_parms* sparm) { reject_application_options(sparm); }

void print_struct_help() {
  trace_puts("\nThe following loss functions can be selected with the -l option:");
  trace_printf("    %2d  IPS-weighted rank of relevant documents.\n\n", 1);
  trace_puts("NOTE: All documents of one query id form one ranking, and query ids must");
  trace_puts("      rise through the file. Every ranking needs exactly one relevant");
  trace_puts("      document (target above 0); the cost of that document is the");
  trace_puts("      propensity weight by which the loss of the whole ranking counts.");
  trace_puts("");
  trace_puts("On learning rankings from biased click logs see, for example:");
  trace_puts("    - Propensity-weighted risk estimation for ranking from implicit feedback.");
  trace_puts("    - Estimating the position bias of clicks for unbiased learning to rank.");
}

void print_struct_help_classify() {}

}  // namespace korvan
